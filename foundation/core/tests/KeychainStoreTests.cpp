/*
 * Checks how TQKeychainWrapper stores dictionaries in the keychain, moves items over from a legacy
 * service, and decodes what it reads. The parameterized tests run against an in-memory and a file
 * keychain. They write through the store or place raw items beside it, then look at the result
 * both through the store and directly through Keychain, so the stored layout is pinned along with
 * the values returned. The plain tests at the end cover decoding and key names, which need no
 * keychain.
 */
#include "orvanta/foundation/core/TQKeychainWrapper.h"

#include <gtest/gtest.h>

#include "orvanta/foundation/core/tests/CoreTestSupport.h"
#include "orvanta/platform/data/KeyedArchive.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/Matchers.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

namespace OrvantaCore {
namespace {

using OrvantaPlatform::Data;
using OrvantaPlatform::Keychain;
using OrvantaPlatform::KeychainAccessibility;
using OrvantaPlatform::KeychainItem;
using OrvantaPlatform::KeychainQuery;
using OrvantaPlatform::Map;
using Key = TQKeychainWrapper::TQKeychainKey;

constexpr const char* kService = "com.example.Host";
// countMessages compares whole messages, so this has to equal the logged text to the letter.
constexpr const char* kLegacyMessage =
    "Failed to convert keychain value to expected locksmith format.";

// Every item of a service and account, whatever its other attributes.
std::vector<KeychainItem> itemsOf(const std::string& service, std::string_view account) {
  KeychainQuery query;
  query.service = service;
  query.account = std::string(account);
  return Keychain::copyMatching(query, OrvantaPlatform::KeychainMatchLimit::All).items;
}

// Places an item under the legacy service without going through the store, setting only service,
// account and data. The ASSERT leaves just this helper when it fails; the calling test goes on.
void addLegacyItem(Key key, const Data& data) {
  KeychainItem item;
  item.service = TQKeychainWrapper::orvantaLockSmithService();
  item.account = std::string(TQKeychainWrapper::rawValue(key));
  item.data = data;
  ASSERT_EQ(Keychain::add(item), OrvantaPlatform::KeychainStatus::kSuccess);
}

// The comparison adds 1 for an equal message and 0 otherwise; a message that merely contains the
// text is not counted.
std::size_t countMessages(const OrvantaPlatform::ScopedLogCapture& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : capture.records()) n += r.message == text;
  return n;
}

class KeychainStoreTest : public ::testing::TestWithParam<testing::KeychainKind> {
 protected:
  // store_ already exists when the backend is chosen here, so its constructor cannot count on the
  // keychain the test will use.
  void SetUp() override { testing::useKeychain(GetParam(), env_); }
  // Declared before store_, so the environment is set up before the store and torn down after it.
  testing::IsolatedEnvironment env_;
  TQKeychainWrapper store_{kService};
};

// The write asks for WhenUnlocked, yet the item is expected with AfterFirstUnlock: the
// accessibility passed in does not decide what is stored. The key's raw value appears twice, as
// the account and as bytes in the generic attribute.
TEST_P(KeychainStoreTest, ItemHasTheCurrentLayout) {
  ASSERT_TRUE(
      store_.set(Map{{"ifv", "ABC"}}, Key::identifier, KeychainAccessibility::WhenUnlocked));
  auto items = itemsOf(kService, "orvantaIdentifier");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].generic, Data({'o', 'r', 'v', 'a', 'n', 't', 'a', 'I', 'd', 'e', 'n', 't', 'i',
                                    'f', 'i', 'e', 'r'}));
  EXPECT_EQ(items[0].accessible, KeychainAccessibility::AfterFirstUnlock);
  EXPECT_FALSE(items[0].accessGroup);
  // The Map stands in parentheses because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(TQKeychainWrapper::unarchive(items[0].data), (Map{{"ifv", "ABC"}}));
}

// Writing the same key twice has to leave one item holding the second value, not two items or a
// refused duplicate.
TEST_P(KeychainStoreTest, SecondWriteUpdatesTheItem) {
  ASSERT_TRUE(
      store_.set(Map{{"tokenKey", "k1"}}, Key::login, KeychainAccessibility::AfterFirstUnlock));
  ASSERT_TRUE(
      store_.set(Map{{"tokenKey", "k2"}}, Key::login, KeychainAccessibility::AfterFirstUnlock));
  EXPECT_EQ(itemsOf(kService, "orvantaLogin").size(), 1u);
  EXPECT_EQ(store_.dictionary(Key::login, std::nullopt), (Map{{"tokenKey", "k2"}}));
  // Another store of the same service sees the same item.
  TQKeychainWrapper other(kService);
  EXPECT_EQ(other.dictionary(Key::login, std::nullopt), (Map{{"tokenKey", "k2"}}));
  // The service name is part of an item's identity, so a store with another name finds nothing
  // under the same key.
  TQKeychainWrapper elsewhere("com.example.Other");
  EXPECT_FALSE(elsewhere.dictionary(Key::login, std::nullopt));
}

// Removing from an empty keychain is an ordinary false. Only the second removal, after a write,
// has something to delete.
TEST_P(KeychainStoreTest, RemoveReportsWhetherSomethingWasDeleted) {
  EXPECT_FALSE(store_.removeObject(Key::login, std::nullopt));
  ASSERT_TRUE(store_.set(Map{{"tokenKey", "k"}}, Key::login, std::nullopt));
  EXPECT_TRUE(store_.removeObject(Key::login, std::nullopt));
  EXPECT_FALSE(store_.dictionary(Key::login, std::nullopt));
}

// Reading is what triggers the migration: the first read returns the legacy dictionary, writes it
// under the store's own service and deletes the legacy item.
TEST_P(KeychainStoreTest, LegacyItemIsMigratedOnce) {
  OrvantaPlatform::ScopedLogCapture capture;
  Map legacy{{"tokenKey", "old-key"}, {"tokenSecret", "old-secret"}};
  addLegacyItem(Key::login, *TQKeychainWrapper::archive(legacy));

  EXPECT_EQ(store_.dictionary(Key::login, std::nullopt), legacy);
  EXPECT_TRUE(itemsOf(TQKeychainWrapper::orvantaLockSmithService(), "orvantaLogin").empty());
  auto current = itemsOf(kService, "orvantaLogin");
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].accessible, KeychainAccessibility::AfterFirstUnlock);

  // A legacy item appearing again is not consulted while the current one exists.
  addLegacyItem(Key::login, *TQKeychainWrapper::archive(Map{{"tokenKey", "newer"}}));
  EXPECT_EQ(store_.dictionary(Key::login, std::nullopt), legacy);
  // The second legacy item is still there, so the read neither merged it nor cleaned it up.
  EXPECT_EQ(itemsOf(TQKeychainWrapper::orvantaLockSmithService(), "orvantaLogin").size(), 1u);
  EXPECT_EQ(countMessages(capture, kLegacyMessage), 0u);
}

// Data that cannot be decoded is left in place and nothing is written under the current service.
// Each later read therefore meets the same item again, which is why two reads give two messages.
TEST_P(KeychainStoreTest, MalformedLegacyItemReadsAsNothingAndIsReportedPerRead) {
  OrvantaPlatform::ScopedLogCapture capture;
  addLegacyItem(Key::identifier, Data{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h'});
  EXPECT_FALSE(store_.dictionary(Key::identifier, std::nullopt));
  EXPECT_FALSE(store_.dictionary(Key::identifier, std::nullopt));
  EXPECT_EQ(countMessages(capture, kLegacyMessage), 2u);
  EXPECT_EQ(itemsOf(TQKeychainWrapper::orvantaLockSmithService(), "orvantaIdentifier").size(), 1u);
  EXPECT_TRUE(itemsOf(kService, "orvantaIdentifier").empty());
}

// Here the source service is passed in rather than taken from orvantaLockSmithService. The call
// returns false while that service holds nothing for the key, and true once an item was moved into
// the store's own service.
TEST_P(KeychainStoreTest, MigrateReportsWhetherItMovedSomething) {
  const std::string service = "com.example.Elsewhere.Locksmith";
  EXPECT_FALSE(store_.migrateLockSmithValues(Key::login, service));
  KeychainItem item;
  item.service = service;
  item.account = "orvantaLogin";
  item.data = *TQKeychainWrapper::archive(Map{{"tokenKey", "k"}});
  ASSERT_EQ(Keychain::add(item), 0);
  EXPECT_TRUE(store_.migrateLockSmithValues(Key::login, service));
  EXPECT_TRUE(itemsOf(service, "orvantaLogin").empty());
  EXPECT_EQ(store_.dictionary(Key::login, std::nullopt), (Map{{"tokenKey", "k"}}));
}

// Each TEST_P above runs once for every kind listed here, so a new backend needs only another
// value.
INSTANTIATE_TEST_SUITE_P(Backends, KeychainStoreTest,
                         ::testing::Values(testing::KeychainKind::InMemory,
                                           testing::KeychainKind::File),
                         testing::keychainKindName);

// unarchive accepts strings, numbers, data and nested dictionaries under a dictionary root. An
// array or a date among the values, or a root that is no dictionary, makes the whole result empty
// instead of dropping the odd entry.
TEST(KeychainValueTest, OnlyDictionariesOfPlainValuesUnarchive) {
  using OrvantaPlatform::KeyedArchive;
  using OrvantaPlatform::Value;
  struct Row {
    const char* name;
    Value root;
    bool reads;
  };
  const Row rows[] = {
      {"strings", Map{{"a", "b"}}, true},
      {"numbers and data", Map{{"n", 3}, {"r", 1.5}, {"d", Data{1, 2}}}, true},
      {"nested dictionary", Map{{"m", Map{{"x", "y"}}}}, true},
      {"array inside", Map{{"a", OrvantaPlatform::Array{Value("x")}}}, false},
      {"date inside", Map{{"d", OrvantaPlatform::Date{1.7e9}}}, false},
      {"string at the root", Value("root"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The general archiver takes each of these roots, including the plain string, so a refused row
    // is refused by unarchive and not earlier.
    auto bytes = KeyedArchive::archive(row.root);
    ASSERT_THAT(bytes, IsOk());
    auto read = TQKeychainWrapper::unarchive(*bytes);
    EXPECT_EQ(read.has_value(), row.reads);
    if (row.reads) {
      EXPECT_EQ(Value(*read), row.root);
    }
  }
}

// These strings are the account names of stored items. With a different spelling, a store would no
// longer find what was written under the old one. The lookup back to a key is case-sensitive, as
// "orvantalogin" shows.
TEST(KeychainKeyTest, RawValuesNameTheItems) {
  EXPECT_EQ(TQKeychainWrapper::rawValue(Key::identifier), "orvantaIdentifier");
  EXPECT_EQ(TQKeychainWrapper::rawValue(Key::login), "orvantaLogin");
  EXPECT_EQ(TQKeychainWrapper::keyFromRawValue("orvantaLogin"), Key::login);
  EXPECT_EQ(TQKeychainWrapper::keyFromRawValue("orvantaIdentifier"), Key::identifier);
  EXPECT_FALSE(TQKeychainWrapper::keyFromRawValue("orvantalogin"));
  EXPECT_FALSE(TQKeychainWrapper::keyFromRawValue(""));
  EXPECT_TRUE(TQKeychainWrapper::orvantaLockSmithService().ends_with(".Locksmith"));
}

}  // namespace
}  // namespace OrvantaCore
