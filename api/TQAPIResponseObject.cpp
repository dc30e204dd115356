#include "api/TQAPIResponseObject.h"

#include <cmath>

#include "foundation/core/Logger.h"
#include "sdk/StringExtensions.h"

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

bool isJSONRepresentable(const Value& value) {
  switch (value.type()) {
    case Value::Type::Data:
    case Value::Type::Date:
      return false;
    case Value::Type::Real:
      return std::isfinite(*value.asReal());
    case Value::Type::Array:
      for (const Value& v : *value.asArray()) {
        if (!isJSONRepresentable(v)) return false;
      }
      return true;
    case Value::Type::Map:
      for (const auto& [key, v] : *value.asMap()) {
        if (!isJSONRepresentable(v)) return false;
      }
      return true;
    default:
      return true;
  }
}

void logDictionaryDecodingFailure(const OrvantaPlatform::Map& dictionary) {
  OrvantaCore::log().error(DefaultLogs::global, "Failed to decode JSON Dictionary: %@",
                           Value(dictionary));
}

void logDataDecodingFailure(const OrvantaPlatform::Data& data) {
  std::string text(data.begin(), data.end());
  if (OrvantaSDK::isValidUTF8(text)) {
    OrvantaCore::log().error(DefaultLogs::global, "Failed to decode JSON Data: %@", text);
  } else {
    OrvantaCore::log().error(DefaultLogs::global, "Failed to decode JSON Data");
  }
}

}  // namespace OrvantaAPI
