#include "orvanta/featureflags/FeatureFlagKey.h"

#include <utility>

namespace OrvantaFeatureFlag {

namespace {

// The text can't be derived from the enumerator's name: autoBackupVideoMaxFileSize, for one, is
// "apps.ios.auto-backup.video-max-size". These strings are also what coded flag sets use as names,
// so changing one makes data stored or sent under the old text unrecognised. A new key needs an
// enumerator, a row at the same position and a higher kFeatureFlagKeyCount.
constexpr std::array<std::pair<FeatureFlagKey, std::string_view>, kFeatureFlagKeyCount> kKeys{{
    {FeatureFlagKey::autoBackupFolderName, "apps.ios.auto-backup-folder-name"},
    {FeatureFlagKey::autoBackupConcurrentUploads, "apps.ios.auto-backup-concurrent-uploads"},
    {FeatureFlagKey::autoBackupMaxMediaPerGallery, "apps.ios.auto-backup-max-media-per-gallery"},
    {FeatureFlagKey::autoBackupMinBatteryLevel, "apps.ios.auto-backup-min-battery-level"},
    {FeatureFlagKey::autoBackupShowDebugLog, "apps.ios.auto-backup-show-debug-log"},
    {FeatureFlagKey::autoBackupShowSettings, "apps.ios.auto-backup-show-settings"},
    {FeatureFlagKey::autoBackupSummaryDeliveryFrequencyType,
     "apps.ios.notification.auto-backup-summary.delivery-frequency-type"},
    {FeatureFlagKey::autoBackupVideoDisabled, "apps.ios.auto-backup-video-disabled"},
    {FeatureFlagKey::pushNotificationsEnabled, "apps.ios.push-notifications.enable"},
    {FeatureFlagKey::autoBackupVideoEnabled, "apps.ios.auto-backup-video-enabled"},
    {FeatureFlagKey::autoBackupVideoEnabledBackground,
     "apps.ios.auto-backup-video-enabled-background"},
    {FeatureFlagKey::autoBackupVideoMaxFileSize, "apps.ios.auto-backup.video-max-size"},
    {FeatureFlagKey::discoverAutoBackupPrompt, "apps.ios.auto-backup-discovery-prompt"},
    {FeatureFlagKey::discoverAutoBackupPromptAllowDisable,
     "apps.ios.auto-backup-discovery-prompt.disable"},
    {FeatureFlagKey::discoverAutoBackupPromptFrequency,
     "apps.ios.auto-backup-discovery-prompt.frequency"},
    {FeatureFlagKey::experimentMonthlyPricingIAP, "apps.ios.experiment.monthly-pricing"},
    {FeatureFlagKey::forceShowWelcomeCard, "apps.ios.welcome.display-override"},
    {FeatureFlagKey::forceShowWhatsNew, "apps.ios.whats-new.always-show"},
    {FeatureFlagKey::logSystemEnabled, "apps.ios.logsystem-enabled"},
    {FeatureFlagKey::machineLearningEnabled, "apps.ios.machine-learning.enable"},
    {FeatureFlagKey::photosSectionEnabled, "apps.ios.photos-section.enabled"},
    {FeatureFlagKey::showBuyButton, "apps.ios.show-buy-button"},
    {FeatureFlagKey::showSDCardImportButton, "apps.ios.sdcardimport.enable"},
    {FeatureFlagKey::uploadHEIC, "apps.ios.heic-upload-enabled"},
    {FeatureFlagKey::enableIAP, "apps.ios.iap.enable"},
    {FeatureFlagKey::show2022HolidayPromo,
     "apps.ios.experiment.free-pro-holiday-promo-2022-participant"},
    {FeatureFlagKey::macAutoUploadShowSetting, "apps.mac.auto-upload-show-settings"},
    {FeatureFlagKey::macCopyLogsOnExit, "apps.mac.copy-logs-to-clipboard-on-exit"},
    {FeatureFlagKey::macMachineLearningEnabled, "apps.mac.machine-learning.enable"},
    {FeatureFlagKey::testBoolean, "apps.ios.test-boolean"},
    {FeatureFlagKey::testDouble, "apps.ios.test-double"},
    {FeatureFlagKey::testInt, "apps.ios.test-int"},
    {FeatureFlagKey::testString, "apps.ios.test-string"},
}};

// Checks that row i holds the enumerator numbered i. With the first two rows swapped, row 0 would
// hold key 1 and the build would stop. A row left out is caught too: the array's unfilled last
// element holds key 0, which doesn't match its index 32.
constexpr bool inDeclarationOrder() {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i].first != static_cast<FeatureFlagKey>(i)) return false;
  }
  return true;
}
static_assert(inDeclarationOrder());

// Wraps a message as the decoding case, so both failures of decodeFeatureFlagKey have the same
// error type and code and differ just in their text.
OrvantaPlatform::ErrorPtr keyError(std::string message) {
  return OrvantaPlatform::toError(FeatureFlagKeyError::decoding(std::move(message)));
}

}  // namespace

const std::array<FeatureFlagKey, kFeatureFlagKeyCount>& allFeatureFlagKeys() {
  // Filled once, on the first call, and kept for the rest of the program, so the returned
  // reference stays valid.
  static const auto keys = [] {
    std::array<FeatureFlagKey, kFeatureFlagKeyCount> out{};
    for (std::size_t i = 0; i < kKeys.size(); ++i) out[i] = kKeys[i].first;
    return out;
  }();
  return keys;
}

// The key must be a declared enumerator, as the index isn't range-checked. The view points into a
// string literal and therefore never dangles.
std::string_view rawValue(FeatureFlagKey key) {
  return kKeys[static_cast<std::size_t>(key)].second;
}

// A linear scan, which is enough for 33 rows. No two rows share a text, so at most one can match.
std::optional<FeatureFlagKey> featureFlagKey(std::string_view text) {
  for (const auto& [key, raw] : kKeys) {
    if (raw == text) return key;
  }
  return std::nullopt;
}

// For testInt this gives FeatureFlagKey(stringValue: "apps.ios.test-int", intValue: nil).
std::string description(FeatureFlagKey key) {
  return "FeatureFlagKey(stringValue: \"" + std::string(rawValue(key)) + "\", intValue: nil)";
}

OrvantaPlatform::Value encodeFeatureFlagKey(FeatureFlagKey key) {
  return OrvantaPlatform::Value(rawValue(key));
}

// Fails in two distinct ways: the value isn't a string at all, or it is a string that no row has,
// which the message then quotes.
OrvantaPlatform::Result<FeatureFlagKey> decodeFeatureFlagKey(const OrvantaPlatform::Value& value) {
  const std::string* text = value.asString();
  if (!text) return keyError("Feature flag key must be a String.");
  if (auto key = featureFlagKey(*text)) return *key;
  return keyError("Unexpected feature flag key: " + *text);
}

}  // namespace OrvantaFeatureFlag
