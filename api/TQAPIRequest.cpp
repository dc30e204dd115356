#include "orvanta/api/TQAPIRequest.h"

#include <charconv>
#include <utility>

#include "orvanta/api/TQAPIManager.h"
#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaAPI {

namespace {

// Seconds since 2001-01-01 00:00:00 UTC, as the shortest text that reads back.
std::string referenceDateTimeText() {
  const double now =
      OrvantaPlatform::Date::now().secondsSince1970 - OrvantaPlatform::Date::kReferenceDateOffset;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, now);
  // The shortest form of a double takes at most 24 characters, so the buffer is ample and
  // to_string is only a fallback.
  return ec == std::errc() ? std::string(buf, end) : std::to_string(now);
}

std::string_view caseName(OrvantaSDK::HTTPMethod method) {
  using OrvantaSDK::HTTPMethod;
  switch (method) {
    case HTTPMethod::Get:
      return "Get";
    case HTTPMethod::Head:
      return "Head";
    case HTTPMethod::Post:
      return "Post";
    case HTTPMethod::Put:
      return "Put";
    case HTTPMethod::Delete:
      return "Delete";
    case HTTPMethod::Trace:
      return "Trace";
    case HTTPMethod::Options:
      return "Options";
    case HTTPMethod::Connect:
      return "Connect";
    case HTTPMethod::Patch:
      return "Patch";
  }
  // Reached only by a value that has no case above.
  return "Get";
}

}  // namespace

TQAPIRequestPtr TQAPIRequest::make(std::string_view url, OrvantaSDK::HTTPMethod httpMethod,
                                   OrvantaSDK::OAuthCredentialPtr oauthToken,
                                   bool allowDuplicateRequests,
                                   const std::optional<std::string>& additionalIdentifier) {
  // "/api/v2/cart" with Get becomes "/api/v2/cart_Get", and the identifier "a" makes it
  // "/api/v2/cart_Get_a". An allowed duplicate is told apart by its time alone, so two made at the
  // same clock reading still compare equal.
  std::string uid = std::string(url) + "_" + std::string(caseName(httpMethod));
  if (additionalIdentifier) uid += "_" + *additionalIdentifier;
  if (allowDuplicateRequests) uid += "_" + referenceDateTimeText();

  // The constructor is private, which rules out make_shared. A shared_ptr has to own the object
  // because cancel calls shared_from_this.
  TQAPIRequestPtr request(new TQAPIRequest());
  request->uid_ = std::move(uid);
  if (!request->initialize(url, httpMethod, std::move(oauthToken))) return nullptr;
  request->setAcceptType(OrvantaSDK::MIMEType::json);
  request->setContentType(OrvantaSDK::MIMEType::json);
  (void)request->setHeaderParameter("User-Agent", OrvantaCore::TQNetworking::userAgent());
  return request;
}

void TQAPIRequest::cancel() {
  std::shared_ptr<TQAPIManager> manager;
  {
    std::lock_guard lock(m_);
    // The strong copy keeps the manager alive for the call below, made after the lock is released.
    manager = manager_.lock();
  }
  if (!manager) manager = TQAPIManager::instance();
  manager->cancelRequest(shared_from_this());
}

void TQAPIRequest::handleResponse(TQAPIResponsePtr response) {
  std::vector<CompletionHandler> handlers;
  {
    std::lock_guard lock(m_);
    response_ = response;
    // Taking the handlers out under the lock means a second response cannot run them again. They
    // then run unlocked, so a handler may call response() on this request without deadlock.
    handlers.swap(completionHandlers_);
  }
  for (const auto& handler : handlers) {
    if (!handler) continue;
    if (response) {
      handler(response);
    } else {
      // The stored response stays null here; only the handlers see the substitute.
      handler(std::make_shared<const TQAPIResponse>(nullptr, std::nullopt,
                                                    makeTQError(TQAPIErrorType::emptyResponse)));
    }
  }
}

TQAPIResponsePtr TQAPIRequest::response() const {
  std::lock_guard lock(m_);
  return response_;
}

void TQAPIRequest::addCompletionHandler(CompletionHandler handler) {
  if (!handler) return;
  std::lock_guard lock(m_);
  completionHandlers_.push_back(std::move(handler));
}

std::shared_ptr<OrvantaSDK::OVSessionTask> TQAPIRequest::activeSessionTask() const {
  std::lock_guard lock(m_);
  return activeSessionTask_;
}

void TQAPIRequest::setActiveSessionTask(std::shared_ptr<OrvantaSDK::OVSessionTask> task) {
  std::lock_guard lock(m_);
  activeSessionTask_ = std::move(task);
}

void TQAPIRequest::setManager(const std::shared_ptr<TQAPIManager>& manager) {
  std::lock_guard lock(m_);
  manager_ = manager;
}

}  // namespace OrvantaAPI
