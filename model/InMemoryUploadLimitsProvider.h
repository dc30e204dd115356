#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/foundation/core/TQThreadSafeValue.h"
#include "orvanta/model/UploadLimitsProvider.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaModel {

// Keeps the last answer of another provider for cacheExpirationInterval
// seconds. The cache holds one answer for the whole provider: a call for
// another user name within the interval gets the cached limits.
//
// An answer is fresh while now < the time of the source's answer + the
// interval. An empty answer is stored with its time too but never serves a
// call, so every call after it asks the source again. refresh() empties the
// cache without refreshing the source.
//
// Made only by make(), in a shared_ptr: the asynchronous call holds it until
// the source has answered.
class InMemoryUploadLimitsProvider
    : public UploadLimitsProvider,
      public std::enable_shared_from_this<InMemoryUploadLimitsProvider> {
 public:
  using Clock = std::function<OrvantaPlatform::Date()>;

  static constexpr double defaultCacheExpirationInterval = 600;

  // clock: the current time; empty means the system's.
  static std::shared_ptr<InMemoryUploadLimitsProvider> make(
      std::shared_ptr<UploadLimitsProvider> source, double cacheExpirationInterval,
      Clock clock = {});

  double cacheExpirationInterval() const { return cacheExpirationInterval_; }
  const std::shared_ptr<UploadLimitsProvider>& source() const { return source_; }

  // A fresh cached answer goes to the handler at once on the caller's
  // thread; otherwise the source is asked and its answer stored first.
  void getUploadLimits(const std::string& username, Handler handler) override;
  // Waits as long as the source's synchronous call when the cache is not
  // fresh.
  UploadLimitsPtr getUploadLimitsSync(const std::string& username) override;
  void refresh() override;

 private:
  InMemoryUploadLimitsProvider(std::shared_ptr<UploadLimitsProvider> source,
                               double cacheExpirationInterval, Clock clock);

  // The cached answer and the time of the source's answer change together.
  struct Entry {
    UploadLimitsPtr uploadLimits;
    std::optional<OrvantaPlatform::Date> lastRefreshDate;
  };

  UploadLimitsPtr freshValue() const;
  void store(UploadLimitsPtr uploadLimits);

  const double cacheExpirationInterval_;
  const std::shared_ptr<UploadLimitsProvider> source_;
  const Clock clock_;
  OrvantaCore::TQThreadSafeValue<Entry> uploadLimitsWrapper_{Entry{}};
};

}  // namespace OrvantaModel
