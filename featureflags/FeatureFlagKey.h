#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaFeatureFlag {

// The known flags. A key carries no type or default of its own: the value's
// kind comes from the data. As a coding key it has only a string value.
enum class FeatureFlagKey {
  autoBackupFolderName,
  autoBackupConcurrentUploads,
  autoBackupMaxMediaPerGallery,
  autoBackupMinBatteryLevel,
  autoBackupShowDebugLog,
  autoBackupShowSettings,
  autoBackupSummaryDeliveryFrequencyType,
  autoBackupVideoDisabled,
  pushNotificationsEnabled,
  autoBackupVideoEnabled,
  autoBackupVideoEnabledBackground,
  autoBackupVideoMaxFileSize,
  discoverAutoBackupPrompt,
  discoverAutoBackupPromptAllowDisable,
  discoverAutoBackupPromptFrequency,
  experimentMonthlyPricingIAP,
  forceShowWelcomeCard,
  forceShowWhatsNew,
  logSystemEnabled,
  machineLearningEnabled,
  photosSectionEnabled,
  showBuyButton,
  showSDCardImportButton,
  uploadHEIC,
  enableIAP,
  show2022HolidayPromo,
  macAutoUploadShowSetting,
  macCopyLogsOnExit,
  macMachineLearningEnabled,
  testBoolean,
  testDouble,
  testInt,
  testString,
};

inline constexpr std::size_t kFeatureFlagKeyCount = 33;

// Every key, in declaration order.
const std::array<FeatureFlagKey, kFeatureFlagKeyCount>& allFeatureFlagKeys();

std::string_view rawValue(FeatureFlagKey key);
inline std::string_view stringValue(FeatureFlagKey key) {
  return rawValue(key);
}
// The key whose raw value is exactly text (case-sensitive), or nothing.
std::optional<FeatureFlagKey> featureFlagKey(std::string_view text);
// The coding-key description: FeatureFlagKey(stringValue: "<raw>", intValue: nil).
std::string description(FeatureFlagKey key);

struct FeatureFlagKeyError {
  enum class Case { decoding };
  Case kind = Case::decoding;
  std::string message;

  static FeatureFlagKeyError decoding(std::string message) {
    return {Case::decoding, std::move(message)};
  }
  bool operator==(const FeatureFlagKeyError&) const = default;
};

// A key coded as a single string value.
OrvantaPlatform::Value encodeFeatureFlagKey(FeatureFlagKey key);
OrvantaPlatform::Result<FeatureFlagKey> decodeFeatureFlagKey(const OrvantaPlatform::Value& value);

}  // namespace OrvantaFeatureFlag

template <>
struct std::hash<OrvantaFeatureFlag::FeatureFlagKey> {
  std::size_t operator()(OrvantaFeatureFlag::FeatureFlagKey key) const noexcept {
    return std::hash<std::string_view>{}(OrvantaFeatureFlag::rawValue(key));
  }
};

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaFeatureFlag::FeatureFlagKeyError> {
  static constexpr std::string_view domain() {
    return "OrvantaFeatureFlag.FeatureFlagKey.FeatureFlagKeyError";
  }
  static long code(const OrvantaFeatureFlag::FeatureFlagKeyError& e) {
    return static_cast<long>(e.kind);
  }
  static std::optional<std::string> description(const OrvantaFeatureFlag::FeatureFlagKeyError& e) {
    return e.message;
  }
};
