#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvantaPlatform {

// The log types of the system log, lowest first.
enum class LogType { Debug, Info, Default, Error, Fault };

struct LogRecord {
  std::string subsystem;
  std::string category;  // empty for the plain logging call
  LogType type = LogType::Default;
  std::string message;
};

// Stand-in for the unified system log: one line per record, to the journal
// where systemd's journal runs, else to standard error. The setting
// ORVANTA_LOG_STDERR ("debug", "info", "default", "error", "fault" or
// "none"), read once, names the lowest type that standard error also gets,
// journal or not; a command-line tool sets it to keep the terminal quiet.
// Tests install a capturing sink.
class SystemLog {
 public:
  using Sink = std::function<void(const LogRecord&)>;
  static constexpr const char* kStandardErrorSetting = "ORVANTA_LOG_STDERR";

  static void write(std::string_view subsystem, std::string_view category, LogType type,
                    std::string_view message);
  // The plain logging call, without subsystem or category.
  static void plain(std::string_view message);
  // Replaces the output; an empty sink restores the default output.
  static void setSink(Sink sink);

  // The lowest type written to standard error for a value of the setting:
  // without one (or an unknown one) every type when there is no journal and
  // none when there is; nothing means none.
  static std::optional<LogType> standardErrorThreshold(std::optional<std::string_view> setting,
                                                       bool journal);
  // "<subsystem> [<category>] <type> message" with the message's control
  // characters escaped, and a line end.
  static std::string standardErrorLine(const LogRecord& record);
};

// Captures every record written while it lives.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // True when some record's message contains text.
  bool contains(std::string_view text) const;
  // How many records have exactly this message.
  std::size_t count(std::string_view message) const;

 private:
  // Shared with the sink, which a thread may still be calling when the
  // capture ends.
  struct Records {
    std::mutex m;
    std::vector<LogRecord> list;
  };
  const std::shared_ptr<Records> records_ = std::make_shared<Records>();
};

}  // namespace OrvantaPlatform
