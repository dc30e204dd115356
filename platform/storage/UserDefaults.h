#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaPlatform {

// Persistent key-value domains. Each domain is one XML property-list file,
// $XDG_CONFIG_HOME/orvanta/<domain>.plist (mode 0600) ($XDG_CONFIG_HOME defaulting to
// ~/.config). The standard domain is named after the main bundle's
// identifier, or the executable's name when it has none; a suite after its
// name. Every change is written at once, atomically (temporary file, fsync,
// rename) under an advisory lock, re-reading the file first so that writers in
// other objects or processes are not undone.
//
// The location is resolved on every standard()/suite() call, so a test that
// points XDG_CONFIG_HOME at a temporary folder gets fresh domains there.
// Objects for the same file share one state.
class UserDefaults {
 public:
  static std::shared_ptr<UserDefaults> standard();
  // Nothing for a name the platform refuses: empty, "NSGlobalDomain", the
  // standard domain's own name, or one that cannot be a file name ("/",
  // "." or "..", control characters).
  static std::shared_ptr<UserDefaults> suite(std::string_view name);

  const std::string& domainName() const { return name_; }
  const std::filesystem::path& filePath() const { return path_; }

  std::optional<Value> object(std::string_view key) const;
  // A null value removes the key. A value without a property-list form (one
  // holding a nested null) is refused and logged; the domain keeps its state.
  void set(std::string_view key, Value value);
  // Fails, keeping the entry, when the file cannot be written.
  Result<void> remove(std::string_view key);

  // Typed reads: nothing, false or 0 when absent or of another type. boolean
  // also reads a non-zero integer as true; integer also reads an integral real
  // and a boolean (as 1 or 0).
  std::optional<std::string> string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  std::optional<Data> data(std::string_view key) const;

  Map dictionaryRepresentation() const;
  // Re-reads the file; false when it exists but cannot be read.
  bool synchronize();

  struct Shared;
  UserDefaults(std::string name, std::filesystem::path path, std::shared_ptr<Shared> shared);

 private:
  std::string name_;
  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace OrvantaPlatform
