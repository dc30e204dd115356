#include "orvanta/sdk/OVSDKAPIRequestChain.h"

namespace OrvantaSDK {

void OVSDKAPIRequestChain::nextRequest(OVSDKAPIRequestPtr request,
                                       OVSDKAPIResponseHandler completion) {
  auto link = std::make_shared<const Chain>(std::move(request), std::move(completion));
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(link));
}

void OVSDKAPIRequestChain::nextRequestChain(const OVSDKAPIRequestChain& chain,
                                            OVSDKAPIResponseHandler completion) {
  // The copy is taken before mutex_ is locked, so a chain can join itself: A, B becomes A, B, A,
  // B.
  auto links = chain.requests();
  if (links.empty()) return;
  // Links are shared with the source chain, so a new one is built.
  if (completion)
    links.back() = std::make_shared<const Chain>(links.back()->request, std::move(completion));
  std::lock_guard lock(mutex_);
  requests_.insert(requests_.end(), links.begin(), links.end());
}

OVSDKAPIRequestChain::Link OVSDKAPIRequestChain::currentRequest() const {
  std::lock_guard lock(mutex_);
  return requests_.empty() ? nullptr : requests_.back();
}

std::size_t OVSDKAPIRequestChain::count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::vector<OVSDKAPIRequestChain::Link> OVSDKAPIRequestChain::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace OrvantaSDK
