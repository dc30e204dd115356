#pragma once

#include <memory>
#include <string>

#include "orvanta/model/Decoding.h"
#include "orvanta/model/Node.h"
#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/sdk/DataExtensions.h"

namespace OrvantaAPI {

// Reports a record that could not be built; the decoding error itself is not
// logged.
void logDictionaryDecodingFailure(const OrvantaPlatform::Map& dictionary);
void logDataDecodingFailure(const OrvantaPlatform::Data& data);
using OrvantaSDK::isJSONRepresentable;

// Any resource of the service with a "Uri", decoded from its JSON object.
// Subclasses override initFrom, decode their own keys and end by running
// their base class's initFrom. Records are built only through decode and
// createInstance, so no partly decoded record is ever handed out; every
// subclass befriends this class so that those can construct it.
class TQAPIResponseObject : public virtual OrvantaModel::UniqueResource {
 public:
  std::string uri() const override { return uri_; }

  // A T decoded from a JSON value, or the decoder's error.
  template <class T>
  static OrvantaPlatform::Result<std::shared_ptr<T>> decode(const OrvantaPlatform::Value& json) {
    std::shared_ptr<T> object(new T());
    if (auto error = static_cast<TQAPIResponseObject*>(object.get())->initFrom(json)) return error;
    return object;
  }

  // A T from a dictionary, or nothing with the line "Failed to decode JSON
  // Dictionary: %@" in the log.
  template <class T>
  static std::shared_ptr<T> createInstance(const OrvantaPlatform::Map& dictionary) {
    const OrvantaPlatform::Value json(dictionary);
    if (isJSONRepresentable(json)) {
      if (auto object = decode<T>(json)) return std::move(object).value();
    }
    logDictionaryDecodingFailure(dictionary);
    return nullptr;
  }

  // A T from JSON bytes, or nothing with "Failed to decode JSON Data" in the log.
  template <class T>
  static std::shared_ptr<T> createInstance(const OrvantaPlatform::Data& data) {
    if (auto json = OrvantaPlatform::Value::fromJSON(data)) {
      if (auto object = decode<T>(*json)) return std::move(object).value();
    }
    logDataDecodingFailure(data);
    return nullptr;
  }

 protected:
  TQAPIResponseObject() = default;
  // The decoding initializer: null on success.
  virtual OrvantaPlatform::ErrorPtr initFrom(const OrvantaPlatform::Value& json);

 private:
  std::string uri_;
};

}  // namespace OrvantaAPI
