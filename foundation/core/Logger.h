#pragma once

#include <cstddef>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/foundation/core/FormatArgument.h"
#include "orvanta/foundation/core/LogMessage.h"
#include "orvanta/foundation/core/LoggingSystem.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/system/SystemLog.h"

namespace OrvantaCore {

// The process-wide logger (see log()). Each call names a logging system, a
// level, a format fixed at build time and up to nine arguments. The line goes
// to the system log under the main bundle's identifier and the system's
// category; when the system archives, the formatted line is also kept in a
// history of at most 1000 entries, newest first, filled at start from the
// app-group user defaults ("LogMessagesKey").
//
// Every level exists in two forms: with the arguments listed, and with one
// FormatArguments list. They behave the same, except that the listed form of
// fault() writes at the error type and the list form at the fault type.
class Logger final {
 public:
  static constexpr std::size_t kHistoryLimit = 1000;
  static constexpr const char* kHistoryDefaultsKey = "LogMessagesKey";
  static constexpr const char* kQueueLabel = "com.Orvanta.logging-queue";

  // Loads the archived history from the suite "group." + the main bundle
  // identifier (the standard defaults when the suite is refused).
  Logger();
  // Waits for the blocks still queued.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  std::size_t historyLimit() const { return kHistoryLimit; }
  // A copy of the history, newest first, after every change submitted so far.
  std::vector<LogMessage> history() const;

#define ORVANTA_LOGGER_LEVEL(name, listedType, listType)                                     \
  template <FormatArgumentConvertible... A>                                                  \
  requires(sizeof...(A) <= 9) void name(const LoggingSystemRef& system, StaticFormat msg,    \
                                        const A&... args) {                                  \
    write(system, OrvantaPlatform::LogType::listedType, msg.text,                            \
          FormatArguments{FormatArgument(args)...});                                         \
  }                                                                                          \
  void name(const LoggingSystemRef& system, StaticFormat msg, const FormatArguments& args) { \
    write(system, OrvantaPlatform::LogType::listType, msg.text, args);                       \
  }

  ORVANTA_LOGGER_LEVEL(debug, Debug, Debug)
  ORVANTA_LOGGER_LEVEL(info, Info, Info)
  ORVANTA_LOGGER_LEVEL(notice, Default, Default)
  ORVANTA_LOGGER_LEVEL(error, Error, Error)
  ORVANTA_LOGGER_LEVEL(fault, Error, Fault)
#undef ORVANTA_LOGGER_LEVEL

 private:
  void write(const LoggingSystemRef& system, OrvantaPlatform::LogType type, std::string_view format,
             FormatArguments args);

  struct Handle {
    std::string subsystem;
    std::string category;
  };

  std::shared_ptr<const Handle> handle(const std::string& category);
  void writeSystemLog(const LoggingSystemRef& system, OrvantaPlatform::LogType type,
                      std::string_view format, const FormatArguments& args);
  void appendLogHistory(const LoggingSystemRef& system, OrvantaPlatform::LogType type,
                        std::string_view format, FormatArguments args);
  void loadLogHistory();

  OrvantaPlatform::DispatchQueuePtr queue_;
  // Owned by queue_.
  std::map<std::string, std::shared_ptr<const Handle>> logs_;
  std::deque<LogMessage> history_;  // newest first; a deque, as entries go in at the front
};

// The global logger, created on first use.
Logger& log();

// Through log(): "[ERROR: <file name>:<line>] <message>" at the error type
// under DefaultLogs. The function name is not part of the line.
void errorLog(std::string_view message,
              std::source_location location = std::source_location::current());
void errorLog(std::string_view message, std::string_view function, std::string_view file,
              long line);

// Through log(): for each enabled system in order, "[TRACE <category>:
// <file name>:<line>] <message>" at the info type, to the "No Category"
// handle and archived under "No Category".
void traceLog(std::string_view message, std::initializer_list<LoggingSystemRef> systems,
              std::source_location location = std::source_location::current());
void traceLog(std::string_view message, std::initializer_list<LoggingSystemRef> systems,
              std::string_view function, std::string_view file, long line);

// The same as log().info(system, format, args...).
template <FormatArgumentConvertible... A>
requires(sizeof...(A) <= 9) void log(StaticFormat format, const LoggingSystemRef& system,
                                     const A&... args) {
  log().info(system, format, args...);
}

}  // namespace OrvantaCore
