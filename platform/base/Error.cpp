/*
 * Builds error values and turns them into text. makeError folds the description and failure reason
 * into userInfo, where the accessors later look them up. userDescription walks the underlying
 * links instead and joins what each error has to say.
 */
#include "orvanta/platform/base/Error.h"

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
  // Set after the map has moved in, so an explicit description replaces an entry the caller passed
  // under the same key.
  if (description) e->userInfo[Error::kLocalizedDescriptionKey] = *description;
  if (failureReason) e->userInfo[Error::kLocalizedFailureReasonKey] = *failureReason;
  e->underlying = std::move(underlying);
  return e;
}

std::string userDescription(const ErrorPtr& error, const UserMessageLookup& words) {
  constexpr int kMaxDepth = 8;
  std::string out;
  auto add = [&out](std::string text) {
    if (text.empty()) return;
    out += (out.empty() ? "" : ": ") + text;
  };
  int depth = 0;
  // The depth limit also ends the walk should the underlying links form a cycle.
  for (ErrorPtr e = error; e && depth < kMaxDepth; e = e->underlying, ++depth) {
    if (auto message = words ? words(*e) : std::nullopt) {
      add(std::move(message->text));
      // Checked even when the text was empty and add skipped it.
      if (message->endsChain) break;
      continue;
    }
    // Looks for the key itself, since localizedDescription would fill in its generic sentence.
    // "Not found." above an undescribed error 5 of domain D gives "Not found: D error 5".
    if (e->userInfo.count(Error::kLocalizedDescriptionKey)) {
      std::string text = e->localizedDescription();
      while (!text.empty() && text.back() == '.') text.pop_back();
      add(std::move(text));
    } else {
      add(e->domain + " error " + std::to_string(e->code));
    }
  }
  return out.empty() ? "unknown error" : out;
}

}  // namespace OrvantaPlatform
