#include <gtest/gtest.h>

#include <cctype>

#include "orvanta/foundation/core/TQKeychainWrapper.h"
#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/foundation/core/TQSystemUtils.h"
#include "orvanta/foundation/core/tests/CoreTestSupport.h"
#include "orvanta/platform/data/PropertyList.h"
#include "orvanta/platform/system/Bundle.h"
#include "orvanta/platform/system/SystemLog.h"

namespace OrvantaCore {
namespace {

using OrvantaPlatform::Data;
using OrvantaPlatform::Keychain;
using OrvantaPlatform::KeychainItem;
using OrvantaPlatform::KeychainQuery;
using OrvantaPlatform::Map;
using OrvantaSDK::OAuthCredential;
using Key = TQKeychainWrapper::TQKeychainKey;

// Copies by the length of the view, so zero bytes inside or at the end of the text survive. The
// model name cases depend on that.
Data bytes(std::string_view text) {
  return Data(text.begin(), text.end());
}

// Delegates to another backend but refuses every add.
class RefusingBackend : public OrvantaPlatform::KeychainBackend {
 public:
  // Shares ownership of the wrapped backend, which keeps it alive once this object has replaced it
  // as the current one.
  explicit RefusingBackend(std::shared_ptr<KeychainBackend> inner) : inner_(std::move(inner)) {}
  std::string name() const override { return "refusing"; }
  // With add as the one refused operation, lookups and removals still reach the real store. A test
  // can therefore tell a failed save apart from a keychain that does not work at all.
  int add(const KeychainItem&) override { return OrvantaPlatform::KeychainStatus::kNotAvailable; }
  OrvantaPlatform::KeychainMatch copyMatching(const KeychainQuery& q,
                                              OrvantaPlatform::KeychainMatchLimit l) override {
    return inner_->copyMatching(q, l);
  }
  int update(const KeychainQuery& q, const OrvantaPlatform::KeychainChanges& c) override {
    return inner_->update(q, c);
  }
  int remove(const KeychainQuery& q) override { return inner_->remove(q); }

 private:
  std::shared_ptr<KeychainBackend> inner_;
};

// Reads an item straight from the keychain, bypassing the code under test. A failed lookup and an
// empty match both give nullopt, so a caller that expects no entry does not learn which of the two
// occurred.
std::optional<Map> storedDictionary(const std::string& service, std::string_view account) {
  KeychainQuery query;
  query.service = service;
  query.account = std::string(account);
  auto match = Keychain::copyMatching(query);
  if (match.status != 0 || match.items.empty()) return std::nullopt;
  return TQKeychainWrapper::unarchive(match.items[0].data);
}

// Plants a login under the older service name, in the same two-key form as the current item. The
// assertion returns from this helper alone; after a failed add the calling test carries on.
void addLegacyLogin() {
  KeychainItem item;
  item.service = TQKeychainWrapper::orvantaLockSmithService();
  item.account = "orvantaLogin";
  item.data = *TQKeychainWrapper::archive(Map{{"tokenKey", "legacy"}, {"tokenSecret", "s"}});
  ASSERT_EQ(Keychain::add(item), 0);
}

// Any non-zero status counts as absent, so a lookup error would look the same as a removed item.
bool legacyLoginExists() {
  KeychainQuery query;
  query.service = TQKeychainWrapper::orvantaLockSmithService();
  query.account = "orvantaLogin";
  return Keychain::copyMatching(query).status == 0;
}

// GoogleTest builds a new fixture for each test and parameter, so every run gets its own
// environment object, which exists before SetUp hands it to the chosen keychain.
class TokenTest : public ::testing::TestWithParam<testing::KeychainKind> {
 protected:
  void SetUp() override { testing::useKeychain(GetParam(), env_); }
  testing::IsolatedEnvironment env_;
};

TEST_P(TokenTest, RoundTripsThroughTheLoginItem) {
  EXPECT_FALSE(TQNetworking::token());
  OAuthCredential token("access-key", "access-secret");
  TQNetworking::setToken(token);
  EXPECT_EQ(TQNetworking::token(), token);
  auto credential = TQNetworking::tokenCredential();
  ASSERT_TRUE(credential);
  EXPECT_EQ(*credential, token);
  // Pins the stored form: service, account and both key names. Renaming one of them on the writing
  // and reading side together would still round-trip, yet logins saved earlier would no longer be
  // found.
  EXPECT_EQ(storedDictionary("com.example.Host", "orvantaLogin"),
            (Map{{"tokenKey", "access-key"}, {"tokenSecret", "access-secret"}}));

  OAuthCredential replaced("k2", "s2");
  TQNetworking::setToken(replaced);
  // A second write must replace the first rather than fail because an item with that account is
  // already there.
  EXPECT_EQ(TQNetworking::token(), replaced);

  TQNetworking::setToken(std::nullopt);
  EXPECT_FALSE(TQNetworking::token());
  EXPECT_FALSE(TQNetworking::tokenCredential());
  EXPECT_FALSE(storedDictionary("com.example.Host", "orvantaLogin"));
  // Writing nothing again changes nothing.
  TQNetworking::setToken(std::nullopt);
  EXPECT_FALSE(TQNetworking::token());
}

TEST_P(TokenTest, IncompleteEntryReadsAsNoToken) {
  TQKeychainWrapper store("com.example.Host");
  // Three ways to be incomplete: the secret is absent, the secret is a number instead of text, and
  // both values sit under the wrong key names.
  const Map rows[] = {
      {{"tokenKey", "k"}},
      {{"tokenKey", "k"}, {"tokenSecret", 5}},
      {{"key", "k"}, {"secret", "s"}},
  };
  for (const auto& row : rows) {
    // Each row overwrites the one before it under the same key. Asserting that the write succeeded
    // matters, since a failed one would leave no token for the wrong reason.
    ASSERT_TRUE(store.set(row, Key::login, std::nullopt));
    EXPECT_FALSE(TQNetworking::token());
  }
}

TEST_P(TokenTest, LegacyLoginIsReadOnceThenRemoved) {
  addLegacyLogin();
  EXPECT_EQ(TQNetworking::token(), OAuthCredential("legacy", "s"));
  EXPECT_FALSE(legacyLoginExists());
  // The old item is already gone here, so the same answer on a second read shows that the first
  // read stored the token in its new place.
  EXPECT_EQ(TQNetworking::token(), OAuthCredential("legacy", "s"));
}

TEST_P(TokenTest, WriteRemovesTheLegacyItemEvenWhenItFails) {
  addLegacyLogin();
  TQNetworking::setToken(OAuthCredential("k", "s"));
  EXPECT_FALSE(legacyLoginExists());

  // The old item has to be planted before the backend is swapped, because the refusing backend
  // would reject this add too.
  addLegacyLogin();
  // The argument is evaluated before setBackend runs, so the wrapper receives the backend that was
  // current until now and still sees the items already stored.
  Keychain::setBackend(std::make_shared<RefusingBackend>(Keychain::backend()));
  OrvantaPlatform::ScopedLogCapture capture;
  TQNetworking::setToken(OAuthCredential("k3", "s3"));
  EXPECT_FALSE(legacyLoginExists());
  EXPECT_TRUE(capture.contains("Problem saving new token to keychain."));
  // The failure message must not carry the secret of the token that could not be saved.
  EXPECT_FALSE(capture.contains("s3"));
  // The token "k" saved earlier in this test is gone as well. A failed write ends with no token,
  // not with the previous one still in force.
  EXPECT_FALSE(TQNetworking::token());
}

TEST_P(TokenTest, ModifyWritesTheChangedTokenBack) {
  TQNetworking::setToken(OAuthCredential("k", "s"));
  // The callback gets the current token by reference, and whatever it leaves there is stored. With
  // "k" going in, "k+" comes out. The assertion inside leaves the lambda, not the test.
  TQNetworking::modifyToken([](std::optional<OAuthCredential>& t) {
    ASSERT_TRUE(t);
    t = OAuthCredential(t->key() + "+", "s2");
  });
  EXPECT_EQ(TQNetworking::token(), OAuthCredential("k+", "s2"));
  // Emptying the optional is how a callback deletes the token, with the same effect as
  // setToken(std::nullopt).
  TQNetworking::modifyToken([](std::optional<OAuthCredential>& t) { t.reset(); });
  EXPECT_FALSE(TQNetworking::token());
}

TEST_P(TokenTest, InstallationIdentifierIsMadeOnceAndKept) {
  auto first = TQSystemUtils::getInstallationID();
  ASSERT_TRUE(first);
  // The size is asserted before the loop because the expected form has fixed positions: groups of
  // 8, 4, 4, 4 and 12 upper-case hex digits, which with four hyphens make 36 characters.
  ASSERT_EQ(first->size(), 36u);
  for (std::size_t i = 0; i < first->size(); ++i) {
    char c = (*first)[i];
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(c, '-');
    else
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << *first;
  }
  EXPECT_EQ(storedDictionary("com.example.Host", "orvantaIdentifier"), (Map{{"ifv", *first}}));
  EXPECT_EQ(TQSystemUtils::getInstallationID(), first);
}

TEST_P(TokenTest, InstallationIdentifierThatCannotBeSavedIsStillReturned) {
  Keychain::setBackend(std::make_shared<RefusingBackend>(Keychain::backend()));
  OrvantaPlatform::ScopedLogCapture capture;
  auto first = TQSystemUtils::getInstallationID();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 36u);
  EXPECT_TRUE(capture.contains("Failed to save installation ID to keychain."));
  // A second call makes a different identifier, which shows that an unsaved one is not remembered
  // in memory. Callers see a changing value for as long as saving fails.
  EXPECT_NE(TQSystemUtils::getInstallationID(), first);
}

INSTANTIATE_TEST_SUITE_P(Backends, TokenTest,
                         ::testing::Values(testing::KeychainKind::InMemory,
                                           testing::KeychainKind::File),
                         testing::keychainKindName);

// Fixes the system version at 14.2.1, so the expected texts do not depend on the machine running
// the tests.
TQNetworking::UserAgentParts parts(std::optional<std::string> bundleInfo,
                                   std::optional<std::string> tag, std::string_view model) {
  return {std::move(bundleInfo), std::move(tag), bytes(model), {14, 2, 1}};
}

TEST(UserAgentTest, FollowsTheFormAndFilter) {
  using Parts = TQNetworking::UserAgentParts;
  struct Row {
    const char* name;
    Parts parts;
    const char* plain;
    const char* webView;
  };
  // The model decides the first word in the brackets: the MacBook names give laptop, the others
  // here desktop. Filtering turns "A=B+C<d>|e~f$g" into "ABCdefg", yet keeps slash, comma, hyphen,
  // underscore, tab and the quotation marks «». The zero byte row passes a length of 12, one
  // newline, ten visible characters and the zero, because a plain literal would end before the
  // zero.
  const Row rows[] = {
      {"full", parts("Plugin/1.2-34", "Ab12", "MacBookPro18,3"),
       "Plugin/1.2-34 (laptop; MacBookPro18,3; MacOS 14.2.1; uidAb12)",
       "Plugin/1.2-34 (laptop; MacBookPro18,3; MacOS 14.2.1; webview; uidAb12)"},
      {"bare", parts(std::nullopt, std::nullopt, "iMac21,1"), "(desktop; iMac21,1; MacOS 14.2.1)",
       "(desktop; iMac21,1; MacOS 14.2.1; webview)"},
      {"laptop kind", parts(std::nullopt, std::nullopt, "MacBookAir10,1"),
       "(laptop; MacBookAir10,1; MacOS 14.2.1)", "(laptop; MacBookAir10,1; MacOS 14.2.1; webview)"},
      {"desktop kind", parts(std::nullopt, std::nullopt, "Macmini9,1"),
       "(desktop; Macmini9,1; MacOS 14.2.1)", "(desktop; Macmini9,1; MacOS 14.2.1; webview)"},
      {"model ends in a zero byte",
       parts(std::nullopt, std::nullopt, std::string_view("\nMacmini9,1\0", 12)),
       "(desktop; Macmini9,1; MacOS 14.2.1)", "(desktop; Macmini9,1; MacOS 14.2.1; webview)"},
      {"symbols dropped", parts("A=B+C<d>|e~f$g", "x=y", "Mac+1"),
       "ABCdefg (desktop; Mac1; MacOS 14.2.1; uidxy)",
       "ABCdefg (desktop; Mac1; MacOS 14.2.1; webview; uidxy)"},
      {"control characters removed", parts("App\x01/1\x7f\r\n.0\tb", "t\x1bu", "Mac\x07"),
       "App/1.0\tb (desktop; Mac; MacOS 14.2.1; uidtu)",
       "App/1.0\tb (desktop; Mac; MacOS 14.2.1; webview; uidtu)"},
      {"letters of any script stay", parts("Prüfung/2_0, «ok»", "ß", "Ünit"),
       "Prüfung/2_0, «ok» (desktop; Ünit; MacOS 14.2.1; uidß)",
       "Prüfung/2_0, «ok» (desktop; Ünit; MacOS 14.2.1; webview; uidß)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TQNetworking::makeUserAgent(row.parts, false), row.plain);
    EXPECT_EQ(TQNetworking::makeUserAgent(row.parts, true), row.webView);
  }
}

TEST(UserAgentTest, UnreadableModelIsUnknown) {
  // A missing model and one that is not valid UTF-8 both become "unknown", but a model of nothing
  // except zero bytes is valid text that ends up empty.
  EXPECT_EQ(TQNetworking::modelName(std::nullopt), "unknown");
  EXPECT_EQ(TQNetworking::modelName(Data{0xff, 0xfe, 'M'}), "unknown");
  EXPECT_EQ(TQNetworking::modelName(bytes(std::string_view("\0\0", 2))), "");
  // The literal is in two pieces because a hex escape takes in every hex digit after it, and the
  // "b" would otherwise become part of the escape. The invalid byte is dropped and its neighbours
  // join up.
  EXPECT_EQ(TQNetworking::filterUserAgent("a\xff"
                                          "b"),
            "ab");
}

TEST(UserAgentTest, SettersRebuildBothTexts) {
  // Both settings are given known values first, since an earlier test in the same process may have
  // left others.
  TQNetworking::setBundleInfo("Plugin/1.2-34");
  TQNetworking::setAuthUserRefTag(std::nullopt);
  std::string plain = TQNetworking::userAgent();
  std::string web = TQNetworking::userAgentForWebView();
  EXPECT_TRUE(plain.starts_with("Plugin/1.2-34 (")) << plain;
  EXPECT_TRUE(web.ends_with("; webview)")) << web;

  TQNetworking::setAuthUserRefTag("Ab12");
  // The tag goes inside the brackets as the last part, so the expected text is the old one without
  // its closing bracket, followed by "; uidAb12)".
  EXPECT_EQ(TQNetworking::userAgent(), plain.substr(0, plain.size() - 1) + "; uidAb12)");
  EXPECT_EQ(TQNetworking::userAgentForWebView(), web.substr(0, web.size() - 1) + "; uidAb12)");
  EXPECT_EQ(TQNetworking::authUserRefTag(), "Ab12");

  // The device platform is stored and can be read back, but does not enter the user agent text.
  TQNetworking::setDevicePlatform("ignored");
  EXPECT_EQ(TQNetworking::userAgent(), plain.substr(0, plain.size() - 1) + "; uidAb12)");
  EXPECT_EQ(TQNetworking::devicePlatform(), "ignored");

  TQNetworking::setAuthUserRefTag(std::nullopt);
  EXPECT_EQ(TQNetworking::userAgent(), plain);
  EXPECT_EQ(TQNetworking::userAgentForWebView(), web);

  TQNetworking::setBundleInfo("Odd=Name+/1");
  EXPECT_TRUE(TQNetworking::userAgent().starts_with("OddName/1 (")) << TQNetworking::userAgent();
  TQNetworking::setBundleInfo(std::nullopt);
  // Without bundle info the text starts at the bracket, with no leading space left over.
  EXPECT_TRUE(TQNetworking::userAgent().starts_with("(")) << TQNetworking::userAgent();
}

TEST(SystemUtilsTest, MainBundleIdentifierAndGroupName) {
  testing::TempDir dir;
  // Creates the bundle directory as well as its Info.plist, so the nested extension needs no
  // separate setup.
  auto writeInfo = [](const std::filesystem::path& root, const char* identifier) {
    std::filesystem::create_directories(root);
    ASSERT_TRUE(OrvantaPlatform::PropertyList::writeFileAtomically(
                    root / "Info.plist",
                    OrvantaPlatform::Value(Map{{"CFBundleIdentifier", identifier}}),
                    OrvantaPlatform::PropertyListFormat::XML)
                    .ok());
  };
  auto host = dir.path() / "Host.app";
  writeInfo(host, "com.example.Host");
  auto extension = host / "PlugIns" / "Share.appex";
  writeInfo(extension, "com.example.Host.Share");

  using OrvantaPlatform::Bundle;
  EXPECT_EQ(TQSystemUtils::identifierForMainBundle(*Bundle::atPath(host)), "com.example.Host");
  // An extension inside PlugIns answers with the identifier of the app around it, not its own
  // "com.example.Host.Share". Code that shares data between the two relies on both getting the
  // same name.
  EXPECT_EQ(TQSystemUtils::identifierForMainBundle(*Bundle::atPath(extension)), "com.example.Host");
  EXPECT_EQ(TQSystemUtils::identifierForMainBundle(*Bundle::make(dir.path() / "Bare.app", Map{})),
            "");
  // The surrounding directory "Lost" was not created, so there is no host to ask. The result is
  // empty rather than falling back to the extension's own identifier.
  EXPECT_EQ(TQSystemUtils::identifierForMainBundle(
                *Bundle::make(dir.path() / "Lost" / "PlugIns" / "X.appex",
                              Map{{"CFBundleIdentifier", "com.example.X"}})),
            "");

  TQSystemUtils::setMainBundleIdentifier("com.example.Host");
  EXPECT_EQ(TQSystemUtils::mainBundleIdentifier(), "com.example.Host");
  EXPECT_EQ(TQSystemUtils::sharedGroupName(), "group.com.example.Host");
  TQSystemUtils::setMainBundleIdentifier("");
  // The group name is the prefix joined to the identifier with no check for an empty one, so a
  // caller can receive the bare "group.".
  EXPECT_EQ(TQSystemUtils::sharedGroupName(), "group.");
}

}  // namespace
}  // namespace OrvantaCore
