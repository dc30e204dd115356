#include "orvanta/platform/storage/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "orvanta/platform/data/PropertyList.h"
#include "orvanta/platform/system/Bundle.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/testing/TestSupport.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace OrvantaPlatform;
using OrvantaTesting::ScopedEnv;
using OrvantaTesting::TempDir;

namespace {

class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bundle::setMain(Bundle::make("/nowhere", {{"CFBundleIdentifier", "com.example.Host"}}));
  }
  void TearDown() override { Bundle::setMain(nullptr); }

  TempDir home_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", home_.path().string()};
  std::filesystem::path folder_ = home_ / "orvanta";
};

Value fileContents(const std::filesystem::path& p) {
  auto v = PropertyList::readFile(p);
  return v.ok() ? *v : Value();
}

}  // namespace

TEST_F(UserDefaultsTest, ValuesPersistInAPrivateXMLFileNamedAfterTheDomain) {
  auto d = UserDefaults::standard();
  EXPECT_EQ(d->domainName(), "com.example.Host");
  EXPECT_EQ(d->filePath(), folder_ / "com.example.Host.plist");
  d->set("OVAXPluginUsername", "ann");
  d->set("count", 3);
  d->set("blob", Data{1, 2});

  Data raw;
  {
    std::ifstream in(d->filePath(), std::ios::binary);
    raw.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(std::string(raw.begin(), raw.begin() + 5), "<?xml");
  EXPECT_EQ(fileContents(d->filePath()),
            Value(Map{{"OVAXPluginUsername", "ann"}, {"count", 3}, {"blob", Data{1, 2}}}));
  struct stat st {};
  ASSERT_EQ(::stat(d->filePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another object for the same domain sees the values; a new location starts empty.
  EXPECT_EQ(UserDefaults::standard()->string("OVAXPluginUsername"), "ann");
  TempDir other;
  ScopedEnv moved("XDG_CONFIG_HOME", other.path().string());
  EXPECT_EQ(UserDefaults::standard()->object("OVAXPluginUsername"), std::nullopt);
}

TEST_F(UserDefaultsTest, RemovingAndNullDeleteTheKey) {
  auto d = UserDefaults::suite("group.com.example.Host");
  ASSERT_NE(d, nullptr);
  d->set("a", 1);
  d->set("b", 2);
  EXPECT_TRUE(d->remove("a").ok());
  d->set("b", Value());
  {
    // A value that cannot be written does not poison later writes.
    ScopedLogCapture log;
    d->set("bad", Array{1, Value()});
    EXPECT_TRUE(log.contains("Refusing to store bad"));
  }
  EXPECT_EQ(d->object("bad"), std::nullopt);
  d->set("c", 3);
  EXPECT_EQ(fileContents(d->filePath()), Value(Map{{"c", 3}}));
  EXPECT_TRUE(d->remove("c").ok());
  EXPECT_TRUE(d->remove("never there").ok());
  EXPECT_EQ(d->object("a"), std::nullopt);
  EXPECT_EQ(d->object("b"), std::nullopt);
  EXPECT_EQ(fileContents(d->filePath()), Value(Map{}));
}

TEST_F(UserDefaultsTest, ARemovalThatCannotBeWrittenFailsAndKeepsTheEntry) {
  auto d = UserDefaults::standard();
  d->set("OVAXPluginUsername", "ann");
  ErrorPtr error;
  {
    OrvantaTesting::ScopedFullDisk full;
    ScopedLogCapture log;
    auto removed = d->remove("OVAXPluginUsername");
    ASSERT_THAT(removed, ::testing::Not(IsOk()));
    error = removed.error();
  }
  EXPECT_NE(error->localizedDescription().find(folder_.string()), std::string::npos)
      << error->localizedDescription();
  EXPECT_EQ(d->string("OVAXPluginUsername"), "ann");
  EXPECT_EQ(fileContents(d->filePath()), Value(Map{{"OVAXPluginUsername", "ann"}}));
  EXPECT_TRUE(d->remove("OVAXPluginUsername").ok());
  EXPECT_EQ(d->string("OVAXPluginUsername"), std::nullopt);
}

TEST_F(UserDefaultsTest, SuiteNamesThatCannotBeDomainsAreRefused) {
  for (const char* name :
       {"", ".", "..", "a/b", "../escape", "NSGlobalDomain", "com.example.Host", "tab\tname"})
    EXPECT_EQ(UserDefaults::suite(name), nullptr) << name;
  EXPECT_NE(UserDefaults::suite("group.com.example.Host"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(home_.path().parent_path() / "escape.plist"));
}

TEST_F(UserDefaultsTest, TypedReads) {
  auto d = UserDefaults::suite("typed");
  d->set("s", "text");
  d->set("t", true);
  d->set("i", 12);
  d->set("r", 3.0);
  d->set("x", 3.5);
  d->set("d", Data{7});
  struct Row {
    const char* key;
    std::optional<std::string> string;
    bool boolean;
    std::int64_t integer;
    bool hasData;
  };
  const Row rows[] = {
      {"s", "text", false, 0, false},  {"t", {}, true, 1, false},  {"i", {}, true, 12, false},
      {"r", {}, false, 3, false},      {"x", {}, false, 0, false}, {"d", {}, false, 0, true},
      {"absent", {}, false, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(d->string(r.key), r.string);
    EXPECT_EQ(d->boolean(r.key), r.boolean);
    EXPECT_EQ(d->integer(r.key), r.integer);
    EXPECT_EQ(d->data(r.key).has_value(), r.hasData);
  }
}

TEST_F(UserDefaultsTest, WritesKeepChangesMadeByOtherWriters) {
  auto d = UserDefaults::suite("shared");
  d->set("mine", 1);
  // Another process rewrites the file behind our back.
  ASSERT_TRUE(PropertyList::writeFileAtomically(
                  d->filePath(), Value(Map{{"mine", 1}, {"theirs", 2}}), PropertyListFormat::Binary)
                  .ok());
  d->set("later", 3);
  EXPECT_EQ(fileContents(d->filePath()), Value(Map{{"mine", 1}, {"theirs", 2}, {"later", 3}}));
  EXPECT_EQ(d->integer("theirs"), 2);

  ASSERT_TRUE(PropertyList::writeFileAtomically(d->filePath(), Value(Map{{"only", 9}}),
                                                PropertyListFormat::XML)
                  .ok());
  EXPECT_TRUE(d->synchronize());
  EXPECT_EQ(d->dictionaryRepresentation(), (Map{{"only", 9}}));

  std::ofstream(d->filePath()) << "garbage";
  EXPECT_FALSE(d->synchronize());
  EXPECT_EQ(d->integer("only"), 9);
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothingAndLeaveNoTemporaryFiles) {
  constexpr int kThreads = 4, kKeys = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread opens its own object, as independent callers do.
      for (int k = 0; k < kKeys; ++k) {
        auto d = UserDefaults::suite("busy");
        d->set("k" + std::to_string(t) + "-" + std::to_string(k), k);
        (void)d->object("k0-0");
      }
    });
  }
  for (auto& th : threads) th.join();
  auto d = UserDefaults::suite("busy");
  Value onDisk = fileContents(d->filePath());
  ASSERT_TRUE(onDisk.isMap());
  EXPECT_EQ(onDisk.asMap()->size(), static_cast<std::size_t>(kThreads * kKeys));
  EXPECT_EQ(d->dictionaryRepresentation().size(), static_cast<std::size_t>(kThreads * kKeys));
  for (const auto& entry : std::filesystem::directory_iterator(folder_))
    EXPECT_EQ(entry.path().extension(), ".plist") << entry.path();
}
