/*
 * Gives fuzz targets a private home folder and the helpers they share for shaping input and
 * comparing values. The initializer sets up the folder and environment before a target runs, and
 * an exit handler deletes the folder after a normal exit. Broken invariants end in abort(), which
 * skips exit handlers, so the folder then remains.
 */
#include "orvanta/testing/fuzz/FuzzSupport.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvanta/platform/data/PropertyList.h"
#include "orvanta/platform/system/SystemLog.h"

namespace OrvantaFuzz {

namespace {

// useFreshHome calls this before it registers removeHome. The string is therefore constructed
// first and destroyed after the handler has run.
std::string& homeFolder() {
  static std::string folder;
  return folder;
}

// The error_code overload keeps a failed removal from throwing during exit.
void removeHome() {
  std::error_code ec;
  if (!homeFolder().empty()) std::filesystem::remove_all(homeFolder(), ec);
}

// User defaults, keychain files and the log history of a run go to a fresh
// folder, never to the user's own.
void useFreshHome() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp replaces the X's in place, so the pattern must be a writable string; afterwards it
  // holds the real path.
  std::string pattern = (base / "orvanta-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  homeFolder() = pattern;
  std::atexit(removeHome);
  for (const char* name : {"config", "data", "cache"})
    std::filesystem::create_directories(std::filesystem::path(pattern) / name, ec);
  ::setenv("HOME", pattern.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (pattern + "/cache").c_str(), 1);
  ::setenv("ORVANTA_KEYCHAIN", "file", 1);
}

}  // namespace

void fail(const char* invariant) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", invariant);
  std::abort();
}

std::pair<std::string_view, std::string_view> splitAtNewline(std::string_view input) {
  auto newline = input.find('\n');
  if (newline == std::string_view::npos) return {input, {}};
  return {input.substr(0, newline), input.substr(newline + 1)};
}

std::optional<OrvantaPlatform::Data> propertyListInput(const std::uint8_t* data, std::size_t size) {
  // The size test comes first, as data[0] does not exist for empty input.
  if (size == 0 || data[0] != '{') return bytes(data, size);
  auto description = OrvantaPlatform::Value::fromJSON(text(data, size));
  if (!description) return std::nullopt;
  auto list = OrvantaPlatform::PropertyList::serialize(*description,
                                                       OrvantaPlatform::PropertyListFormat::Binary);
  // A description that parses may still not be expressible as a property list; that gives nothing
  // too.
  if (!list) return std::nullopt;
  return std::move(list).value();
}

// Counts depth first: [1, [2, 3]] gives 5, two arrays and three numbers. Map keys are not counted.
std::size_t valueCount(const OrvantaPlatform::Value& value) {
  std::size_t n = 1;
  if (const auto* array = value.asArray())
    for (const auto& item : *array) n += valueCount(item);
  if (const auto* map = value.asMap())
    for (const auto& [key, item] : *map) n += valueCount(item);
  return n;
}

bool samePropertyListValue(const OrvantaPlatform::Value& a, const OrvantaPlatform::Value& b,
                           double dateTolerance) {
  using Type = OrvantaPlatform::Value::Type;
  // No conversion between types: an integer 1 and a real 1.0 differ.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::Real: {
      double x = *a.asReal(), y = *b.asReal();
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Type::Date:
      // The bound is exclusive: with a tolerance of 1.0, dates exactly one second apart differ.
      return std::fabs(a.asDate()->secondsSince1970 - b.asDate()->secondsSince1970) < dateTolerance;
    case Type::Array: {
      const auto& x = *a.asArray();
      const auto& y = *b.asArray();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!samePropertyListValue(x[i], y[i], dateTolerance)) return false;
      return true;
    }
    case Type::Map: {
      const auto& x = *a.asMap();
      const auto& y = *b.asMap();
      // With equal sizes, finding each key of x in y proves that the key sets match, so y needs no
      // pass of its own.
      if (x.size() != y.size()) return false;
      for (const auto& [key, value] : x) {
        const auto* other = y.find(key);
        if (!other || !samePropertyListValue(value, *other, dateTolerance)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace OrvantaFuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OrvantaFuzz::useFreshHome();
  // Parsers log what they refuse; a fuzz run would flood the journal.
  OrvantaPlatform::SystemLog::setSink([](const OrvantaPlatform::LogRecord&) {});
  return 0;
}
