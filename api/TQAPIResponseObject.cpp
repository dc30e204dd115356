#include "orvanta/api/TQAPIResponseObject.h"

#include "orvanta/foundation/core/Logger.h"
#include "orvanta/sdk/StringExtensions.h"

namespace OrvantaAPI {

using OrvantaCore::DefaultLogs;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Value;

ErrorPtr TQAPIResponseObject::initFrom(const Value& json) {
  auto container = OrvantaModel::KeyedDecodingContainer::make(json);
  if (!container) return container.error();
  auto uri = container->decodeString("Uri");
  if (!uri) return uri.error();
  uri_ = std::move(uri).value();
  return nullptr;
}

void logDictionaryDecodingFailure(const OrvantaPlatform::Map& dictionary) {
  OrvantaCore::log().error(DefaultLogs::global, "Failed to decode JSON Dictionary: %@",
                           Value(dictionary));
}

void logDataDecodingFailure(const OrvantaPlatform::Data& data) {
  // Bytes that are not valid UTF-8 cannot be shown as text, so that case is logged without the
  // content.
  std::string text(data.begin(), data.end());
  if (OrvantaSDK::isValidUTF8(text)) {
    OrvantaCore::log().error(DefaultLogs::global, "Failed to decode JSON Data: %@", text);
  } else {
    OrvantaCore::log().error(DefaultLogs::global, "Failed to decode JSON Data");
  }
}

}  // namespace OrvantaAPI
