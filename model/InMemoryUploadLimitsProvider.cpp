/*
 * Serves upload limits from one timed cache entry and asks the source once that entry is missing,
 * empty or too old. Both request forms begin with freshValue() and pass a new answer through
 * store(), which stamps it with the clock. The entry is always replaced whole, so limits and time
 * stay paired without a further lock here.
 */
#include "orvanta/model/InMemoryUploadLimitsProvider.h"

#include <utility>

namespace OrvantaModel {

std::shared_ptr<InMemoryUploadLimitsProvider> InMemoryUploadLimitsProvider::make(
    std::shared_ptr<UploadLimitsProvider> source, double cacheExpirationInterval, Clock clock) {
  return std::shared_ptr<InMemoryUploadLimitsProvider>(new InMemoryUploadLimitsProvider(
      std::move(source), cacheExpirationInterval, std::move(clock)));
}

InMemoryUploadLimitsProvider::InMemoryUploadLimitsProvider(
    std::shared_ptr<UploadLimitsProvider> source, double cacheExpirationInterval, Clock clock)
    : cacheExpirationInterval_(cacheExpirationInterval),
      source_(std::move(source)),
      clock_(clock ? std::move(clock) : Clock(&OrvantaPlatform::Date::now)) {}

UploadLimitsPtr InMemoryUploadLimitsProvider::freshValue() const {
  // One local copy is judged and returned, so a concurrent store() cannot mix one answer's limits
  // with another's time.
  const Entry entry = uploadLimitsWrapper_.value();
  if (!entry.uploadLimits || !entry.lastRefreshDate) return nullptr;
  // With an interval of 600, an answer stored at 1000 is served up to but not including 1600.
  const double expires = entry.lastRefreshDate->secondsSince1970 + cacheExpirationInterval_;
  return clock_().secondsSince1970 < expires ? entry.uploadLimits : nullptr;
}

void InMemoryUploadLimitsProvider::store(UploadLimitsPtr uploadLimits) {
  uploadLimitsWrapper_.setValue(Entry{std::move(uploadLimits), clock_()});
}

void InMemoryUploadLimitsProvider::getUploadLimits(const std::string& username, Handler handler) {
  if (UploadLimitsPtr cached = freshValue()) {
    if (handler) handler(cached);
    return;
  }
  if (!source_) {
    store(nullptr);
    if (handler) handler(nullptr);
    return;
  }
  source_->getUploadLimits(username, [self = shared_from_this(),
                                      handler = std::move(handler)](const UploadLimitsPtr& answer) {
    self->store(answer);
    if (handler) handler(answer);
  });
}

UploadLimitsPtr InMemoryUploadLimitsProvider::getUploadLimitsSync(const std::string& username) {
  if (UploadLimitsPtr cached = freshValue()) return cached;
  store(source_ ? source_->getUploadLimitsSync(username) : nullptr);
  // Read back without the age check, so an interval of 0 does not turn the new answer into null.
  return uploadLimitsWrapper_.value().uploadLimits;
}

void InMemoryUploadLimitsProvider::refresh() {
  uploadLimitsWrapper_.setValue(Entry{});
}

}  // namespace OrvantaModel
