#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace OrvantaCore {

// A logging system is a value (usually an enumeration case) for which the
// free functions enabled(), archive() and category() are found by
// argument-dependent lookup:
//   enabled:  when false, a logger call for the system does nothing at all;
//   archive:  when true, the formatted line also goes into the history;
//   category: the system-log category and the history entry's category.
template <class S>
concept LoggingSystem = requires(const S& s) {
  { enabled(s) } -> std::convertible_to<bool>;
  { archive(s) } -> std::convertible_to<bool>;
  { category(s) } -> std::convertible_to<std::string_view>;
};

namespace detail {
// Outside the class, where the members of the same names do not hide the
// system's own functions from argument-dependent lookup.
template <LoggingSystem S>
bool systemEnabled(const S& s) {
  return enabled(s);
}
template <LoggingSystem S>
bool systemArchives(const S& s) {
  return archive(s);
}
template <LoggingSystem S>
std::string systemCategory(const S& s) {
  return std::string(category(s));
}
}  // namespace detail

// Any logging system, read once into plain values for one logger call.
class LoggingSystemRef {
 public:
  template <LoggingSystem S>
  requires(!std::same_as<S, LoggingSystemRef>) LoggingSystemRef(const S& s)
      : enabled_(detail::systemEnabled(s)),
        archive_(detail::systemArchives(s)),
        category_(detail::systemCategory(s)) {}

  bool enabled() const { return enabled_; }
  bool archive() const { return archive_; }
  const std::string& category() const { return category_; }

 private:
  bool enabled_;
  bool archive_;
  std::string category_;
};

// The systems of every module, declared together so that each module's
// messages keep one category table. Positions are the cases' numbers.

// The foundation's own messages and callers without a system of their own.
enum class DefaultLogs { global };
// The network-operation manager.
enum class NetworkLogging { networkManager };
// The API layer.
enum class APILogging { createNodeOperation, detectDuplicateOperation, tqapi };
// The upload engine.
enum class UploadLogging { tqUploading, uploadOperation, uploadSessionManager };
// The plug-in's node calls; the only system that does not archive.
enum class LogSystem { node };

bool enabled(DefaultLogs);
bool archive(DefaultLogs);
std::string_view category(DefaultLogs);

bool enabled(NetworkLogging);
bool archive(NetworkLogging);
std::string_view category(NetworkLogging);

bool enabled(APILogging);
bool archive(APILogging);
std::string_view category(APILogging);

bool enabled(UploadLogging);
bool archive(UploadLogging);
std::string_view category(UploadLogging);

bool enabled(LogSystem);
bool archive(LogSystem);
std::string_view category(LogSystem);

}  // namespace OrvantaCore
