#pragma once

#include <functional>
#include <optional>
#include <string>

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaCore {

// Data with an optional name of its kind.
struct TypedData {
  OrvantaPlatform::Data data;
  std::optional<std::string> type;
};

using DataHandler = std::function<void(OrvantaPlatform::Result<TypedData>)>;

// Supplies in-memory data to a consumer.
class DataProvider {
 public:
  virtual ~DataProvider() = default;
  virtual void getData(DataHandler handler) = 0;
};

// A block of data as its own provider: hands out itself, without a type, at
// once on the caller's thread.
class DataBlob final : public DataProvider {
 public:
  explicit DataBlob(OrvantaPlatform::Data data) : data_(std::move(data)) {}
  const OrvantaPlatform::Data& data() const { return data_; }
  void getData(DataHandler handler) override;

 private:
  OrvantaPlatform::Data data_;
};

}  // namespace OrvantaCore
