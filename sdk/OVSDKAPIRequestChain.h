#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/net/URLRequest.h"
#include "orvanta/sdk/OVSDKAPIRequest.h"

namespace OrvantaSDK {

// What the request runner hands to a link's callback and to the final
// handler: success (no transport error; the HTTP status plays no part), the
// body, the body as a JSON object, the body as UTF-8 text, the HTTP response
// and the error.
using OVSDKAPIResponseHandler = std::function<void(
    bool success, const std::optional<OrvantaPlatform::Data>& data,
    const std::optional<OrvantaPlatform::Map>& json, const std::optional<std::string>& text,
    const std::shared_ptr<const OrvantaPlatform::HTTPURLResponse>& response,
    const OrvantaPlatform::ErrorPtr& error)>;

class OVSDKAPIRequestChain;
using OVSDKAPIRequestChainPtr = std::shared_ptr<OVSDKAPIRequestChain>;

// A sequence of requests run one after another: each link's callback may
// append the next request, and the last link added is the one that runs
// next. Links are never removed. Safe to extend from any thread, though a
// chain is meant to grow from its own link callbacks.
class OVSDKAPIRequestChain {
 public:
  struct Chain {
    Chain(OVSDKAPIRequestPtr request, OVSDKAPIResponseHandler callback)
        : request(std::move(request)), callback(std::move(callback)) {}
    OVSDKAPIRequestPtr request;
    OVSDKAPIResponseHandler callback;
  };
  using Link = std::shared_ptr<const Chain>;

  static OVSDKAPIRequestChainPtr make() { return std::make_shared<OVSDKAPIRequestChain>(); }

  // Appends a link of the two and makes it the current request.
  void nextRequest(OVSDKAPIRequestPtr request, OVSDKAPIResponseHandler completion = nullptr);
  // Joins another chain's links into this one, in their order, after the
  // links already here; the last becomes the current request. completion,
  // when given, replaces the callback of that last link.
  void nextRequestChain(const OVSDKAPIRequestChain& chain, OVSDKAPIResponseHandler completion);

  // The last link added, or nothing.
  Link currentRequest() const;
  std::size_t count() const;
  std::vector<Link> requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Link> requests_;
};

}  // namespace OrvantaSDK
