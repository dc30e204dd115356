#include "platform/base/Error.h"

namespace OrvantaPlatform {

std::string Error::localizedDescription() const {
  if (auto it = userInfo.find(kLocalizedDescriptionKey); it != userInfo.end()) return it->second;
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) +
         ".)";
}

std::optional<std::string> Error::localizedFailureReason() const {
  if (auto it = userInfo.find(kLocalizedFailureReasonKey); it != userInfo.end()) return it->second;
  return std::nullopt;
}

std::string Error::debugDescription() const {
  return domain + "(" + std::to_string(code) + "): " + localizedDescription();
}

ErrorPtr makeError(std::string domain, long code, std::optional<std::string> description,
                   std::optional<std::string> failureReason,
                   std::map<std::string, std::string> userInfo, ErrorPtr underlying) {
  auto e = std::make_shared<Error>();
  e->domain = std::move(domain);
  e->code = code;
  e->userInfo = std::move(userInfo);
  if (description) e->userInfo[Error::kLocalizedDescriptionKey] = *description;
  if (failureReason) e->userInfo[Error::kLocalizedFailureReasonKey] = *failureReason;
  e->underlying = std::move(underlying);
  return e;
}

}  // namespace OrvantaPlatform
