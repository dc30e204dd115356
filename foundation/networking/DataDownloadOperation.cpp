#include "orvanta/foundation/networking/DataDownloadOperation.h"

#include <utility>

#include "orvanta/foundation/core/TQThreadSafeValue.h"

namespace OrvantaNetworking {

namespace {
OrvantaCore::TQThreadSafeValue<std::string>& kind() {
  // A function-local static is built on first use, and its initialization is thread-safe in C++.
  static OrvantaCore::TQThreadSafeValue<std::string> identifier("DataDownloadOperation");
  return identifier;
}
}  // namespace

std::string DataDownloadOperation::typeIdentifier() {
  return kind().value();
}

void DataDownloadOperation::setTypeIdentifier(std::string identifier) {
  kind().setValue(std::move(identifier));
}

std::shared_ptr<DataDownloadOperation> DataDownloadOperation::make(OrvantaPlatform::URL url,
                                                                   std::string identifier) {
  return std::shared_ptr<DataDownloadOperation>(
      new DataDownloadOperation(std::move(url), std::move(identifier)));
}

DataDownloadOperation::DataDownloadOperation(OrvantaPlatform::URL url, std::string identifier)
    : DownloadOperation(AnyHashable(std::move(identifier))), url_(std::move(url)) {}

std::optional<OrvantaPlatform::Data> DataDownloadOperation::data() const {
  std::lock_guard lock(m_);
  return data_;
}

void DataDownloadOperation::prepareForRetry() {
  {
    std::lock_guard lock(m_);
    data_.reset();
  }
  // Called after the lock is released; the error lives in the base class under that class's own
  // mutex.
  setError(nullptr);
}

void DataDownloadOperation::main() {
  // The operation stores the task, so a completion holding it strongly could form a cycle. With a
  // weak pointer, an operation that is already gone simply ignores the answer.
  auto weak = weakSelf<DataDownloadOperation>();
  startTransfer(url_,
                [weak](OrvantaPlatform::URLSession& session, OrvantaPlatform::URLRequest request) {
                  return session.dataTask(
                      std::move(request), [weak](std::optional<OrvantaPlatform::Data> data,
                                                 auto response, OrvantaPlatform::ErrorPtr error) {
                        auto self = weak.lock();
                        if (!self) return;
                        if (data) {
                          {
                            std::lock_guard lock(self->m_);
                            // Stored before the status check and before finishing, so an observer
                            // of the finished state finds the bytes, even the body of a 404
                            // answer.
                            self->data_ = std::move(data);
                          }
                          if (auto failure = httpStatusError(response)) {
                            self->fail(std::move(failure), "Unable to download data");
                            return;
                          }
                          self->finish();
                          return;
                        }
                        self->fail(std::move(error), "Unable to download data");
                      });
                });
}

}  // namespace OrvantaNetworking
