#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/api/TQAPIResponse.h"
#include "orvanta/sdk/OAuthCredential.h"
#include "orvanta/sdk/OVSDKAPIRequest.h"

namespace OrvantaSDK {
class OVSessionTask;
}

namespace OrvantaAPI {

class TQAPIManager;
class TQAPIRequest;
using TQAPIRequestPtr = std::shared_ptr<TQAPIRequest>;

// One request of the API layer. Its UID (URL, method's case name, optional
// additional identifier, and the creation time when duplicates are allowed)
// tells which requests stand for the same service call: the API manager
// joins requests with equal UIDs into one network call.
class TQAPIRequest : public OrvantaSDK::OVSDKAPIRequest,
                     public std::enable_shared_from_this<TQAPIRequest> {
 public:
  using CompletionHandler = std::function<void(const TQAPIResponsePtr&)>;

  // Nothing when the SDK request cannot be made (no client credential, or an
  // unusable URL). JSON is the content and accept type; "User-Agent" is the
  // process's user agent at this moment.
  static TQAPIRequestPtr make(std::string_view url, OrvantaSDK::HTTPMethod httpMethod,
                              OrvantaSDK::OAuthCredentialPtr oauthToken,
                              bool allowDuplicateRequests = false,
                              const std::optional<std::string>& additionalIdentifier = {});

  const std::optional<std::string>& UID() const { return uid_; }

  // Withdraws the request from the manager it was given to (the shared one
  // if none); returns at once, the withdrawal runs on that manager's request
  // queue.
  void cancel();

  // Stores the response and hands it to every attached handler in the order
  // attached, then forgets them. Given nothing, each handler gets a response
  // of its own carrying emptyResponse.
  void handleResponse(TQAPIResponsePtr response);

  // The last response handled.
  TQAPIResponsePtr response() const;

  // Equal when both UIDs are absent, or both present and equal.
  friend bool operator==(const TQAPIRequest& a, const TQAPIRequest& b) { return a.uid_ == b.uid_; }
  bool isEqual(const TQAPIRequest* other) const { return other && *this == *other; }

 private:
  friend class TQAPIManager;
  TQAPIRequest() = default;

  void addCompletionHandler(CompletionHandler handler);
  std::shared_ptr<OrvantaSDK::OVSessionTask> activeSessionTask() const;
  void setActiveSessionTask(std::shared_ptr<OrvantaSDK::OVSessionTask> task);
  void setManager(const std::shared_ptr<TQAPIManager>& manager);

  std::optional<std::string> uid_;
  // The handlers are attached on the manager's request queue and run on its
  // response queue; the task is written on the request queue and read by
  // cancel(). One lock guards them all.
  mutable std::mutex m_;
  TQAPIResponsePtr response_;
  std::vector<CompletionHandler> completionHandlers_;
  std::shared_ptr<OrvantaSDK::OVSessionTask> activeSessionTask_;
  std::weak_ptr<TQAPIManager> manager_;
};

}  // namespace OrvantaAPI
