/*
 * Turns a log call into a LogRecord and hands it to one process-wide sink or, when none is
 * installed, to the default output. Both logging calls meet in emit, which picks the output.
 * Standard error takes part from a threshold type upwards, worked out once from the environment
 * and the presence of the journal. ScopedLogCapture installs a sink that appends to a list it
 * shares with the capture; its end brings back the default output, not a sink set earlier.
 */
#include "orvanta/platform/system/SystemLog.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <systemd/sd-journal.h>

#include "orvanta/platform/base/TerminalText.h"

namespace OrvantaPlatform {

namespace {

std::mutex gSinkMutex;
std::shared_ptr<SystemLog::Sink> gSink;

int priorityOf(LogType type) {
  switch (type) {
    case LogType::Debug:
      return LOG_DEBUG;
    case LogType::Info:
      return LOG_INFO;
    case LogType::Default:
      return LOG_NOTICE;
    case LogType::Error:
      return LOG_ERR;
    case LogType::Fault:
      return LOG_CRIT;
  }
  return LOG_NOTICE;
}

const char* nameOf(LogType type) {
  switch (type) {
    case LogType::Debug:
      return "debug";
    case LogType::Info:
      return "info";
    case LogType::Default:
      return "default";
    case LogType::Error:
      return "error";
    case LogType::Fault:
      return "fault";
  }
  return "default";
}

// Tested once and kept for the life of the process, so a journal that starts later goes unnoticed.
bool journalAvailable() {
  static const bool available = access("/run/systemd/journal/socket", W_OK) == 0;
  return available;
}

std::optional<LogType> standardErrorThreshold() {
  static const std::optional<LogType> threshold = [] {
    const char* setting = std::getenv(SystemLog::kStandardErrorSetting);
    return SystemLog::standardErrorThreshold(
        setting ? std::optional<std::string_view>(setting) : std::nullopt, journalAvailable());
  }();
  return threshold;
}

void defaultOutput(const LogRecord& r) {
  if (journalAvailable()) {
    std::string msg = "MESSAGE=" + r.message;
    std::string id =
        "SYSLOG_IDENTIFIER=" + (r.subsystem.empty() ? std::string("orvanta") : r.subsystem);
    std::string cat = "ORVANTA_CATEGORY=" + r.category;
    std::string prio = "PRIORITY=" + std::to_string(priorityOf(r.type));
    sd_journal_send(msg.c_str(), id.c_str(), cat.c_str(), prio.c_str(), nullptr);
  }
  const auto threshold = standardErrorThreshold();
  // LogType is declared lowest first, so the comparison ranks types: with a threshold of Default,
  // Info is dropped while Default and Error pass.
  if (!threshold || r.type < *threshold) return;
  const std::string line = SystemLog::standardErrorLine(r);
  // The whole line goes out in one call, so lines from several threads do not mix within the
  // stream.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void emit(const LogRecord& record) {
  std::shared_ptr<SystemLog::Sink> sink;
  {
    std::lock_guard lock(gSinkMutex);
    // Copying the pointer keeps a sink alive that setSink replaces meanwhile, and calling it after
    // the lock is released lets a sink log or call setSink itself without deadlock.
    sink = gSink;
  }
  if (sink && *sink)
    (*sink)(record);
  else
    defaultOutput(record);
}

}  // namespace

void SystemLog::write(std::string_view subsystem, std::string_view category, LogType type,
                      std::string_view message) {
  emit(LogRecord{std::string(subsystem), std::string(category), type, std::string(message)});
}

void SystemLog::plain(std::string_view message) {
  emit(LogRecord{"", "", LogType::Default, std::string(message)});
}

void SystemLog::setSink(Sink sink) {
  std::lock_guard lock(gSinkMutex);
  gSink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
}

std::optional<LogType> SystemLog::standardErrorThreshold(std::optional<std::string_view> setting,
                                                         bool journal) {
  static constexpr LogType kTypes[] = {LogType::Debug, LogType::Info, LogType::Default,
                                       LogType::Error, LogType::Fault};
  if (setting) {
    if (*setting == "none") return std::nullopt;
    // The match is exact, so "Info" counts as unknown and falls through to the journal rule below.
    for (LogType type : kTypes)
      if (*setting == nameOf(type)) return type;
  }
  return journal ? std::nullopt : std::optional<LogType>(LogType::Debug);
}

std::string SystemLog::standardErrorLine(const LogRecord& r) {
  // Empty parts vanish with their separators: subsystem "app", no category, Error and "x" give
  // "app <error> x".
  std::string line;
  if (!r.subsystem.empty()) line += escapedForTerminal(r.subsystem) + " ";
  if (!r.category.empty()) line += "[" + escapedForTerminal(r.category) + "] ";
  line += std::string("<") + nameOf(r.type) + "> " + escapedForTerminal(r.message) + "\n";
  return line;
}

ScopedLogCapture::ScopedLogCapture() {
  // The sink holds the shared list, not the capture itself, so a thread that fetched the sink in
  // emit can still append after the capture is gone.
  SystemLog::setSink([records = records_](const LogRecord& r) {
    std::lock_guard lock(records->m);
    records->list.push_back(r);
  });
}

ScopedLogCapture::~ScopedLogCapture() {
  SystemLog::setSink(nullptr);
}

std::vector<LogRecord> ScopedLogCapture::records() const {
  std::lock_guard lock(records_->m);
  return records_->list;
}

bool ScopedLogCapture::contains(std::string_view text) const {
  std::lock_guard lock(records_->m);
  for (const auto& r : records_->list)
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

std::size_t ScopedLogCapture::count(std::string_view message) const {
  std::lock_guard lock(records_->m);
  std::size_t n = 0;
  for (const auto& r : records_->list) n += r.message == message;
  return n;
}

}  // namespace OrvantaPlatform
