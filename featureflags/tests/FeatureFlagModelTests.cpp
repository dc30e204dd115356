/*
 * Pins the observable behaviour of the flag model: keys, values, single flags, dated sets and
 * errors. Expected strings, codes and domains are written out as literals instead of being
 * computed from the code under test, so a changed raw key or error code fails here. Each test
 * builds its own data, and none touches a store, a queue or the network.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "orvanta/featureflags/FeatureFlag.h"
#include "orvanta/featureflags/FeatureFlagErrors.h"
#include "orvanta/featureflags/FeatureFlagKey.h"
#include "orvanta/featureflags/FeatureFlagValue.h"
#include "orvanta/featureflags/FeatureFlags.h"
#include "orvanta/platform/data/Value.h"

using namespace OrvantaFeatureFlag;
using OrvantaPlatform::Date;
using OrvantaPlatform::Value;

namespace {

// Ties each key to its exact coded string and to its place in allFeatureFlagKeys. A new key needs
// a row at the same position as in that list, and a changed string would no longer match sets
// already coded with the old one.
TEST(FeatureFlagKey, RawValuesAreExactAndInDeclarationOrder) {
  const std::vector<std::pair<FeatureFlagKey, std::string>> table = {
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
  };
  // Stops the test on a mismatch, because the loop uses the table's index to read
  // allFeatureFlagKeys.
  ASSERT_EQ(table.size(), kFeatureFlagKeyCount);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [key, raw] = table[i];
    // Names the raw key in any failure inside the loop, where the line alone would not tell the
    // rows apart.
    SCOPED_TRACE(raw);
    EXPECT_EQ(allFeatureFlagKeys()[i], key);
    EXPECT_EQ(rawValue(key), raw);
    EXPECT_EQ(stringValue(key), raw);
    // The look-up must be the inverse of rawValue, and the coded form must survive a round trip as
    // well.
    EXPECT_EQ(featureFlagKey(raw), key);
    EXPECT_EQ(decodeFeatureFlagKey(encodeFeatureFlagKey(key)).value(), key);
  }
}

TEST(FeatureFlagKey, BuildsOnlyFromAnExactKnownString) {
  // Matching is case-sensitive: the same text in lower case is a known key.
  EXPECT_FALSE(featureFlagKey("APPS.IOS.TEST-INT"));
  // A near miss: the known key has a dot, not a hyphen, before video-max-size.
  EXPECT_FALSE(featureFlagKey("apps.ios.auto-backup-video-max-size"));
  EXPECT_FALSE(featureFlagKey(""));
  EXPECT_EQ(description(FeatureFlagKey::testInt),
            "FeatureFlagKey(stringValue: \"apps.ios.test-int\", intValue: nil)");

  // The two failures have different texts: a value that is not a string is refused for its type,
  // an unknown string is quoted in the message.
  auto notText = decodeFeatureFlagKey(Value(7));
  // Must be an ASSERT, since the next lines dereference the error.
  ASSERT_FALSE(notText.ok());
  EXPECT_EQ(notText.error()->domain, "OrvantaFeatureFlag.FeatureFlagKey.FeatureFlagKeyError");
  EXPECT_EQ(notText.error()->localizedDescription(), "Feature flag key must be a String.");
  auto unknown = decodeFeatureFlagKey(Value("apps.ios.nope"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error()->localizedDescription(), "Unexpected feature flag key: apps.ios.nope");
}

TEST(FeatureFlagValue, TextOfEachKind) {
  // Whole doubles keep a ".0", so the double 1.0 does not read like the int 1. Plain notation
  // holds from 0.0001 up to 1e15 in these rows, while 1.5e-5 and 1e16 switch to an exponent of at
  // least two digits. 0.1 prints without the trailing digits of its binary approximation, and
  // negative zero keeps its sign.
  const std::vector<std::pair<FeatureFlagValue, std::string>> table = {
      {FeatureFlagValue::boolean(true), "true"},
      {FeatureFlagValue::boolean(false), "false"},
      {FeatureFlagValue::int_(3), "3"},
      {FeatureFlagValue::int_(-42), "-42"},
      {FeatureFlagValue::double_(1.0), "1.0"},
      {FeatureFlagValue::double_(-2.0), "-2.0"},
      {FeatureFlagValue::double_(2.5), "2.5"},
      {FeatureFlagValue::double_(0.1), "0.1"},
      {FeatureFlagValue::double_(1.0 / 3), "0.3333333333333333"},
      {FeatureFlagValue::double_(100000.0), "100000.0"},
      {FeatureFlagValue::double_(3221225472.0), "3221225472.0"},
      {FeatureFlagValue::double_(1e15), "1000000000000000.0"},
      {FeatureFlagValue::double_(-0.0), "-0.0"},
      {FeatureFlagValue::double_(0.0001), "0.0001"},
      {FeatureFlagValue::double_(1.5e-5), "1.5e-05"},
      {FeatureFlagValue::double_(1e16), "1e+16"},
      {FeatureFlagValue::double_(std::numeric_limits<double>::infinity()), "inf"},
      {FeatureFlagValue::string("x"), "x"},
      {FeatureFlagValue::string(""), ""},
  };
  for (const auto& [value, text] : table) {
    EXPECT_EQ(value.stringValue(), text);
    // The description adds no quotes, even for a string value; those appear only in the
    // description of a whole set.
    EXPECT_EQ(value.description(), text);
  }
}

TEST(FeatureFlagValue, EqualityAndHashFollowCaseAndPayload) {
  std::hash<FeatureFlagValue> hash;
  EXPECT_EQ(FeatureFlagValue::int_(1), FeatureFlagValue::int_(1));
  EXPECT_EQ(hash(FeatureFlagValue::int_(1)), hash(FeatureFlagValue::int_(1)));
  // The case takes part in equality, so int 1, double 1.0, true and the string "1" do not compare
  // equal across cases even though they look alike.
  EXPECT_NE(FeatureFlagValue::int_(1), FeatureFlagValue::double_(1.0));
  EXPECT_NE(FeatureFlagValue::boolean(true), FeatureFlagValue::int_(1));
  EXPECT_NE(FeatureFlagValue::string("1"), FeatureFlagValue::int_(1));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN follows the usual floating-point rule and is unequal even to itself.
  EXPECT_NE(FeatureFlagValue::double_(nan), FeatureFlagValue::double_(nan));
  // The payload must be held as int64_t: getValueSync picks it out of the variant by exact type.
  EXPECT_EQ(std::get<std::int64_t>(FeatureFlagValue::int_(9).associatedValue()), 9);
  EXPECT_EQ(FeatureFlagValue::double_(2.5).kind(), FeatureFlagValue::Case::double_);
}

TEST(FeatureFlag, HashesByKeyAloneAndTheLastOfARepeatedKeyWins) {
  FeatureFlag one{FeatureFlagKey::testInt, FeatureFlagValue::int_(1)};
  FeatureFlag two{FeatureFlagKey::testInt, FeatureFlagValue::int_(2)};
  // Equality looks at the value too, although the hash below does not. Equal hashes for unequal
  // flags are allowed, as they only lead to a comparison.
  EXPECT_NE(one, two);
  EXPECT_EQ(std::hash<FeatureFlag>{}(one), std::hash<FeatureFlag>{}(two));
  // The hash is that of the raw key's text, here checked against the standard hash of a
  // string_view.
  EXPECT_EQ(std::hash<FeatureFlag>{}(one), std::hash<std::string_view>{}("apps.ios.test-int"));
  std::unordered_set<FeatureFlag> set{one, two};
  // Both flags stay, because the set separates colliding entries by equality.
  EXPECT_EQ(set.size(), 2u);

  // Three flags go in and two entries come out: testInt is given first as 1 and last as 2, and the
  // 2 remains.
  auto dictionary = makeFeatureFlagDictionary(
      {one, {FeatureFlagKey::testString, FeatureFlagValue::string("s")}, two});
  ASSERT_EQ(dictionary.size(), 2u);
  EXPECT_EQ(dictionary.at(FeatureFlagKey::testInt), FeatureFlagValue::int_(2));
}

TEST(FeatureFlags, MembersFreshnessAndWholeMicroseconds) {
  const Date now = Date::now();
  // The date carries an extra 0.4 microseconds, a fraction the constructor has to remove. Doubles
  // of present-day size in seconds lie about 0.24 microseconds apart, so the addition is not lost
  // to rounding beforehand.
  FeatureFlags flags(
      makeFeatureFlagDictionary({{FeatureFlagKey::testInt, FeatureFlagValue::int_(7)},
                                 {FeatureFlagKey::testBoolean, FeatureFlagValue::boolean(true)}}),
      Date{now.secondsSince1970 + 0.0000004});
  EXPECT_EQ(flags.count(), 2u);
  // The flags were given in the other order, so this shows that keys come out sorted and not as
  // inserted.
  EXPECT_EQ(flags.keys(),
            (std::vector<FeatureFlagKey>{FeatureFlagKey::testBoolean, FeatureFlagKey::testInt}));
  EXPECT_EQ(flags[FeatureFlagKey::testInt], FeatureFlagValue::int_(7));
  EXPECT_FALSE(flags[FeatureFlagKey::testString]);
  EXPECT_EQ(flags.shelfLife(), 3600);
  EXPECT_TRUE(flags.isFresh());
  const double micros = flags.creationDate().secondsSince1970 * 1e6;
  // Scaled to microseconds the date is about 1.7e15, below 2^53, so whole numbers are exact there
  // and a leftover fraction would show.
  EXPECT_EQ(micros, std::round(micros));

  // One second past the default shelf life of 3600 s.
  FeatureFlags stale({}, Date{now.secondsSince1970 - 3601});
  EXPECT_FALSE(stale.isFresh());
  EXPECT_TRUE(flags.isFresherThan(stale));
  EXPECT_FALSE(stale.isFresherThan(flags));
  EXPECT_NE(flags, stale);
  // The two sets share flags and date and differ only in shelf life, 10 against 3600, which is
  // enough to make them unequal.
  EXPECT_NE(FeatureFlags({}, now, 10), FeatureFlags({}, now));

  // A quarter of a second is exact in binary, so the text can be compared to the last digit. Flags
  // appear in key order with string values quoted and doubles bare, and the date is written in
  // UTC.
  FeatureFlags described(
      makeFeatureFlagDictionary({{FeatureFlagKey::testString, FeatureFlagValue::string("x")},
                                 {FeatureFlagKey::testDouble, FeatureFlagValue::double_(1.0)}}),
      Date{1700000000.25});
  EXPECT_EQ(described.description(),
            "FeatureFlags(flags: [\"apps.ios.test-double\": 1.0, \"apps.ios.test-string\": \"x\"], "
            "creationDate: 2023-11-14 22:13:20.250000 +0000, shelfLife: 3600.0)");
}

TEST(FeatureFlagErrors, DomainsCodesAndEquality) {
  // A fixed date lets the same set be compared across several errors without depending on the
  // clock.
  FeatureFlags flags({}, Date{1700000000});
  // Codes count within their own domain: stale is 2 for a fetch and 1 for a save, so a code means
  // something only together with its domain.
  const std::vector<std::pair<FeatureFlagFetchError, long>> fetch = {
      {FeatureFlagFetchError::api("a"), 0},
      {FeatureFlagFetchError::decode("d"), 1},
      {FeatureFlagFetchError::stale("s", flags), 2},
      {FeatureFlagFetchError::userDefaults("u"), 3},
  };
  for (const auto& [error, code] : fetch) {
    auto e = OrvantaPlatform::toError(error);
    EXPECT_EQ(e->domain, "OrvantaFeatureFlag.FeatureFlagFetchError");
    EXPECT_EQ(e->code, code);
  }
  const std::vector<std::pair<FeatureFlagSaveError, long>> save = {
      {FeatureFlagSaveError::encode("e"), 0},
      {FeatureFlagSaveError::stale("s", flags), 1},
      {FeatureFlagSaveError::userDefaults("u"), 2},
  };
  for (const auto& [error, code] : save) {
    auto e = OrvantaPlatform::toError(error);
    EXPECT_EQ(e->domain, "OrvantaFeatureFlag.FeatureFlagSaveError");
    EXPECT_EQ(e->code, code);
  }
  // Equality covers the case, the text and the carried set. The pairs below each change one of
  // these: the set's date, then the case under the same text, then the text under the same case.
  EXPECT_EQ(FeatureFlagFetchError::stale("s", flags), FeatureFlagFetchError::stale("s", flags));
  EXPECT_NE(FeatureFlagFetchError::stale("s", flags),
            FeatureFlagFetchError::stale("s", FeatureFlags({}, Date{1})));
  EXPECT_NE(FeatureFlagFetchError::api("a"), FeatureFlagFetchError::decode("a"));
  EXPECT_NE(FeatureFlagFetchError::api("a"), FeatureFlagFetchError::api("b"));
}

}  // namespace
