#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/data/Value.h"

namespace OrvantaPlatform {

// A folder holding an information dictionary, resources and string tables.
// Layout: <root>/Info.plist or <root>/Contents/Info.plist (then Contents is
// the content folder); resources in <content>/Resources; localized texts in
// <content>/Resources/<lang>.lproj/Localizable.strings or, failing that,
// <content>/Resources/Localizable.strings, each a property-list dictionary of
// key to text (XML or binary). <lang> comes from LANGUAGE, LC_ALL,
// LC_MESSAGES or LANG, then "en".
class Bundle {
 public:
  // The process's bundle: the folder of the executable (or the bundle root
  // when the executable lies in <root>/Contents/<folder>/). Replaceable.
  static std::shared_ptr<const Bundle> main();
  // nullptr restores the one found from the executable.
  static void setMain(std::shared_ptr<const Bundle> bundle);
  // Nothing when path is not a folder. An unreadable Info.plist gives an
  // empty information dictionary.
  static std::shared_ptr<const Bundle> atPath(const std::filesystem::path& path);
  // The bundle holding the loaded library or executable that contains address.
  static std::shared_ptr<const Bundle> containing(const void* address);
  // A bundle with the given information and no files, for tests and hosts.
  static std::shared_ptr<const Bundle> make(std::filesystem::path path, Map info, Map strings = {});

  const std::filesystem::path& bundlePath() const { return path_; }
  std::filesystem::path resourcePath() const;
  std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                       std::string_view extension) const;

  // "CFBundleIdentifier", when it is a non-empty string.
  std::optional<std::string> bundleIdentifier() const;
  const Map& infoDictionary() const { return info_; }
  const Value* objectForInfoDictionaryKey(std::string_view key) const;

  // The table's text for key; else value when non-empty; else key.
  std::string localizedString(std::string_view key, std::string_view value = {}) const;

  Bundle(std::filesystem::path path, std::filesystem::path content, Map info, Map strings);

 private:
  std::filesystem::path path_;
  std::filesystem::path content_;
  Map info_;
  Map strings_;
};

}  // namespace OrvantaPlatform
