/*
 * Gives each logging enumeration the three free functions that LoggingSystemRef finds by
 * argument-dependent lookup when it captures a system for one logger call. All five systems are
 * enabled, and LogSystem alone stays out of the history. The returned views point at string
 * literals, so they stay valid for the whole run.
 */
#include "orvanta/foundation/core/LoggingSystem.h"

namespace OrvantaCore {

bool enabled(DefaultLogs) {
  return true;
}
bool archive(DefaultLogs) {
  return true;
}
std::string_view category(DefaultLogs) {
  return "No Category";
}

bool enabled(NetworkLogging) {
  return true;
}
bool archive(NetworkLogging) {
  return true;
}
std::string_view category(NetworkLogging) {
  return "📡 Network Manager";
}

bool enabled(APILogging) {
  return true;
}
bool archive(APILogging) {
  return true;
}
std::string_view category(APILogging s) {
  switch (s) {
    case APILogging::createNodeOperation:
      return "🔗 Create Node Operation";
    case APILogging::detectDuplicateOperation:
      return "☁️ Detect Duplicate Operation";
    case APILogging::tqapi:
      return "☁️ Orvanta API";
  }
  // Reached by a value outside the listed cases, such as one made by a cast.
  return "☁️ Orvanta API";
}

bool enabled(UploadLogging) {
  return true;
}
bool archive(UploadLogging) {
  return true;
}
std::string_view category(UploadLogging s) {
  switch (s) {
    case UploadLogging::tqUploading:
      return "☁️ TQUploading";
    case UploadLogging::uploadOperation:
      return "⬆️ Upload Operation";
    case UploadLogging::uploadSessionManager:
      return "⬆️ Upload Session Manager";
  }
  return "☁️ TQUploading";
}

bool enabled(LogSystem) {
  return true;
}
bool archive(LogSystem) {
  return false;
}
std::string_view category(LogSystem) {
  return "🔗 Node CRUD";
}

}  // namespace OrvantaCore
