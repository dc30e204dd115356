#include "orvanta/foundation/core/Logger.h"

#include "orvanta/foundation/core/UserDefaultsExtensions.h"
#include "orvanta/platform/system/Bundle.h"

namespace OrvantaCore {

using OrvantaPlatform::LogType;

namespace {

// The subsystem of the system-log handles when the main bundle has none.
constexpr const char* kFallbackSubsystem = "com.orvanta.Orvanta";

// The fallback covers both a missing main bundle and a bundle without an identifier.
std::string subsystemName() {
  auto main = OrvantaPlatform::Bundle::main();
  auto identifier = main ? main->bundleIdentifier() : std::nullopt;
  return identifier.value_or(kFallbackSubsystem);
}

std::string_view fileName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Logger::Logger() : queue_(OrvantaPlatform::DispatchQueue::makeSerial(kQueueLabel)) {
  // Waiting here means the stored history is in place before any other call can queue an entry in
  // front of it.
  queue_->sync([this] { loadLogHistory(); });
}

Logger::~Logger() {
  // The queue is serial, so an empty block finishes only after those submitted earlier, which
  // still use this object.
  queue_->sync([] {});
}

std::vector<LogMessage> Logger::history() const {
  std::vector<LogMessage> copy;
  queue_->sync([&] { copy.assign(history_.begin(), history_.end()); });
  return copy;
}

void Logger::write(const LoggingSystemRef& system, LogType type, std::string_view format,
                   FormatArguments args) {
  if (!system.enabled()) return;
  writeSystemLog(system, type, format, args);
  // Comes second because it moves args away, and writeSystemLog still has to read them.
  if (system.archive()) appendLogHistory(system, type, format, std::move(args));
}

std::shared_ptr<const Logger::Handle> Logger::handle(const std::string& category) {
  std::shared_ptr<const Handle> found;
  queue_->sync([&] {
    if (auto it = logs_.find(category); it != logs_.end()) found = it->second;
  });
  if (found) return found;
  auto made = std::make_shared<const Handle>(Handle{subsystemName(), category});
  // The caller uses the new handle at once; a concurrent first call may make
  // its own, and the later store wins.
  queue_->asyncBarrier([this, made] { logs_[made->category] = made; });
  return made;
}

void Logger::writeSystemLog(const LoggingSystemRef& system, LogType type, std::string_view format,
                            const FormatArguments& args) {
  auto h = handle(system.category());
  std::string line = args.empty() ? std::string(format) : formatString(format, args);
  OrvantaPlatform::SystemLog::write(h->subsystem, h->category, type, line);
}

void Logger::appendLogHistory(const LoggingSystemRef& system, LogType type, std::string_view format,
                              FormatArguments args) {
  // Date and formatting are taken when the block runs. The format is captured as a view, so its
  // text must outlive the block; the category is copied because the system reference may be gone
  // by then.
  queue_->asyncBarrier([this, category = system.category(), type, format, args = std::move(args)] {
    // Only exactly at the limit: a longer history read at start stays whole.
    if (history_.size() == kHistoryLimit) history_.pop_back();
    history_.push_front(LogMessage{OrvantaPlatform::Date::now(), formatString(format, args),
                                   category, LogMessage::typeNumber(type)});
  });
}

void Logger::loadLogHistory() {
  auto defaults = orvagyDefaults();
  auto data = defaults->data(kHistoryDefaultsKey);
  // With no stored data, or data that does not decode, the history starts empty.
  if (!data) return;
  if (auto decoded = LogMessage::decodeList(*data))
    history_.assign(std::make_move_iterator(decoded->begin()),
                    std::make_move_iterator(decoded->end()));
}

Logger& log() {
  // Never destroyed: lines may still be written while the process exits.
  static Logger* const instance = new Logger();
  return *instance;
}

void errorLog(std::string_view message, std::source_location location) {
  errorLog(message, location.function_name(), location.file_name(),
           static_cast<long>(location.line()));
}

void errorLog(std::string_view message, std::string_view, std::string_view file, long line) {
  log().error(DefaultLogs::global, "[ERROR: %@:%@] %@", fileName(file), std::to_string(line),
              message);
}

void traceLog(std::string_view message, std::initializer_list<LoggingSystemRef> systems,
              std::source_location location) {
  traceLog(message, systems, location.function_name(), location.file_name(),
           static_cast<long>(location.line()));
}

void traceLog(std::string_view message, std::initializer_list<LoggingSystemRef> systems,
              std::string_view, std::string_view file, long line) {
  for (const auto& system : systems) {
    if (!system.enabled()) continue;
    // Under "No Category" and archived, whatever the system itself says.
    log().info(DefaultLogs::global, "[TRACE %@: %@:%@] %@", system.category(), fileName(file),
               std::to_string(line), message);
  }
}

}  // namespace OrvantaCore
