/*
 * Lays out small bundles in temporary directories and checks what Bundle reads back: Info.plist
 * values, resource paths and localized strings. Further tests cover the process-wide main bundle
 * and the lookup from a code address to the bundle around its library. Language variables and the
 * main bundle belong to the whole process, so the tests that change them also put them back.
 */
#include "orvanta/platform/system/Bundle.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fstream>

#include "orvanta/platform/data/PropertyList.h"
#include "orvanta/testing/TestSupport.h"

using namespace OrvantaPlatform;
using OrvantaTesting::ScopedEnv;
using OrvantaTesting::TempDir;
namespace fs = std::filesystem;

namespace {

// ASSERT_TRUE returns from this helper only, so after a failed write the calling test is marked as
// failed but still carries on.
void writePlist(const fs::path& file, const Map& m, PropertyListFormat format) {
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(PropertyList::writeFileAtomically(file, Value(m), format).ok());
}

// Host.app/Contents/{Info.plist, Resources/...} with English and German texts.
fs::path makeAppBundle(const TempDir& dir) {
  fs::path app = dir / "Host.app";
  writePlist(app / "Contents/Info.plist",
             {{"CFBundleIdentifier", "com.example.Host"},
              {"CFBundleShortVersionString", "1.2"},
              {"CFBundleVersion", "34"}},
             PropertyListFormat::Binary);
  writePlist(app / "Contents/Resources/en.lproj/Localizable.strings",
             {{"Publish to Orvanta", "Publish to Orvanta"}, {"greeting", "Hello"}},
             PropertyListFormat::XML);
  writePlist(app / "Contents/Resources/de.lproj/Localizable.strings", {{"greeting", "Hallo"}},
             PropertyListFormat::XML);
  std::ofstream(app / "Contents/Resources/logo.png") << "png";
  return app;
}

}  // namespace

TEST(Bundle, ReadsInformationResourcesAndStrings) {
  TempDir dir;
  // With these three unset, LANG alone picks the language, whatever the environment of the person
  // running the test.
  ScopedEnv language("LANGUAGE", std::nullopt);
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  ScopedEnv lang("LANG", "C.UTF-8");
  auto b = Bundle::atPath(makeAppBundle(dir));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->bundleIdentifier(), "com.example.Host");
  EXPECT_EQ(b->infoDictionary().size(), 3u);
  ASSERT_NE(b->objectForInfoDictionaryKey("CFBundleVersion"), nullptr);
  EXPECT_EQ(*b->objectForInfoDictionaryKey("CFBundleVersion"), Value("34"));
  EXPECT_EQ(b->objectForInfoDictionaryKey("Missing"), nullptr);
  EXPECT_EQ(b->resourcePath(), dir / "Host.app/Contents/Resources");
  EXPECT_EQ(b->pathForResource("logo", "png"), dir / "Host.app/Contents/Resources/logo.png");
  // Contents/Info.plist does exist one level above Resources, so the empty answer shows that a
  // name cannot climb out of the resource folder.
  EXPECT_EQ(b->pathForResource("../Info", "plist"), std::nullopt);
  EXPECT_EQ(b->pathForResource("absent", "png"), std::nullopt);

  struct Row {
    const char* key;
    const char* value;
    const char* expected;
  };
  // A key found in the table wins over the value passed in. A missing key gives that value, or the
  // key itself when the value is empty.
  for (const Row& r : {Row{"greeting", "", "Hello"}, Row{"greeting", "ignored", "Hello"},
                       Row{"unknown", "", "unknown"}, Row{"unknown", "Fallback", "Fallback"}})
    EXPECT_EQ(b->localizedString(r.key, r.value), r.expected) << r.key << "/" << r.value;

  ScopedEnv german("LANG", "de_DE.UTF-8");
  // The bundle is opened anew once LANG is German, and b is not asked again.
  auto de = Bundle::atPath(dir / "Host.app");
  EXPECT_EQ(de->localizedString("greeting"), "Hallo");
  // The German table lacks this key. Its English text equals the key, so a fallback to either
  // gives the same string.
  EXPECT_EQ(de->localizedString("Publish to Orvanta"), "Publish to Orvanta");
}

TEST(Bundle, FlatFoldersAndBrokenFilesGiveEmptyAnswers) {
  TempDir dir;
  EXPECT_EQ(Bundle::atPath(dir / "missing"), nullptr);
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(Bundle::atPath(dir / "file"), nullptr);

  // This plist lies directly in the folder, with no Contents, and is cut off. The bundle still
  // opens, but with an empty dictionary; a null bundle is the answer for a missing path or a plain
  // file.
  std::ofstream(dir / "Info.plist") << "<plist><dict><key>broken";
  auto b = Bundle::atPath(dir.path());
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->infoDictionary().empty());
  EXPECT_EQ(b->bundleIdentifier(), std::nullopt);
  EXPECT_EQ(b->localizedString("k"), "k");

  // An empty identifier counts as none at all.
  writePlist(dir / "Info.plist", {{"CFBundleIdentifier", ""}}, PropertyListFormat::XML);
  EXPECT_EQ(Bundle::atPath(dir.path())->bundleIdentifier(), std::nullopt);
}

TEST(Bundle, MainBundleCanBeReplacedAndRestored) {
  auto found = Bundle::main();
  ASSERT_NE(found, nullptr);
  // With no bundle around the test program, the main bundle is the folder that holds the
  // executable.
  EXPECT_EQ(found->bundlePath(), fs::read_symlink("/proc/self/exe").parent_path());
  Bundle::setMain(Bundle::make("/apps/Host.app", {{"CFBundleIdentifier", "com.example.Host"}}));
  EXPECT_EQ(Bundle::main()->bundleIdentifier(), "com.example.Host");
  // Null drops the replacement, and main() finds the original bundle again. Without this, later
  // tests in the process would see com.example.Host.
  Bundle::setMain(nullptr);
  EXPECT_EQ(Bundle::main()->bundlePath(), found->bundlePath());
}

TEST(Bundle, FindsTheBundleOfALoadedLibrary) {
  // A copy of a real library placed inside a plug-in bundle and loaded from there.
  Dl_info info{};
  // Asks the loader which file plist_new_dict came from, to have a real library to copy.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&plist_new_dict), &info), 0);
  TempDir dir;
  fs::path plugin = dir / "Orvanta.bundle";
  writePlist(plugin / "Contents/Info.plist", {{"CFBundleIdentifier", "com.orvanta.plugin"}},
             PropertyListFormat::XML);
  fs::path lib = plugin / "Contents/Linux/libcopy.so";
  fs::create_directories(lib.parent_path());
  fs::copy_file(fs::canonical(info.dli_fname), lib);
  // RTLD_LOCAL keeps the symbols of the copy out of global lookup, so the program's own plist
  // calls stay with the library it was linked to.
  void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  void* symbol = ::dlsym(handle, "plist_new_dict");
  ASSERT_NE(symbol, nullptr);

  // The address lies in the copy, so the search has to lead from Contents/Linux up to
  // Orvanta.bundle. It must run before dlclose, while the address is still mapped.
  auto b = Bundle::containing(symbol);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->bundlePath(), fs::canonical(plugin));
  EXPECT_EQ(b->bundleIdentifier(), "com.orvanta.plugin");
  ::dlclose(handle);

  // This function is part of the test executable, so its address leads to the same folder as the
  // main bundle.
  auto self = Bundle::containing(reinterpret_cast<void*>(&makeAppBundle));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->bundlePath(), fs::read_symlink("/proc/self/exe").parent_path());
}
