/*
 * Builds the service's request paths and URL names, and makes the requests for login, session
 * cookie, cart, feature flags and upload limits. Two word tables indexed by the enums feed
 * buildURI, whose result fetchUploadLimits puts behind the API's base URL. A URL name passes
 * through a one-entry cache shared by all threads, then trimming, replacement, cutting and
 * upper-casing, in that order. The request factories hand a null request on to the caller, so the
 * pointer has to be tested before use.
 */
#include "orvanta/api/TQAPI.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/foundation/core/TQSystemUtils.h"
#include "orvanta/sdk/OAuthLoginRequests.h"
#include "orvanta/sdk/OrvantaURLs.h"
#include "orvanta/sdk/StringExtensions.h"

namespace OrvantaAPI {

using OrvantaCore::TQNetworking;
using OrvantaSDK::HTTPMethod;
using OrvantaSDK::MIMEType;
using OrvantaSDK::OAuthCredentialPtr;
using OrvantaSDK::OrvantaURLs;
using OrvantaSDK::OVSDKAPIParameter;
using OrvantaSDK::OVSDKAPIRequestResponseOptions;

// Atomic, so the limit can be changed while other threads generate names. A negative value counts
// as 0.
std::atomic<int> TQAPI::Constants::maxUrlNameLength{60};

namespace {

// Indexed by the numeric value of TQAPIEndpoint, so the order must follow the enum: folder is 1
// and yields "folder/user". The lookup has no range check; a new enumerator needs its word here
// and a larger array size.
constexpr std::array<std::string_view, 6> kPathWords{"album", "folder/user", "image",
                                                     "node",  "user",        "albumtemplate"};

// Same rule for TQAPIEndpointAction. Some words differ from their enumerator, so match them by
// position: usernameLookup, value 18, is "nicknamelookup".
constexpr std::array<std::string_view, 20> kActionWords{
    "albumtemplates", "collectimages",  "cursorsearch", "assets",         "download",
    "grants",         "imagesignature", "moveimages",   "movenodes",      "salesorders",
    "sortimages",     "sortfolders",    "sortalbums",   "search",         "systemdefault",
    "topkeywords",    "unlockdownload", "uploadlimits", "nicknamelookup", "userdefault"};

// The pattern is compiled once; each call makes its own matcher.
const icu::RegexPattern* urlNamePattern() {
  // Initialised once even with concurrent first calls. If compiling fails, null is kept for the
  // rest of the process and makeUrlName leaves out the replacement.
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> p(
        icu::RegexPattern::compile(icu::UnicodeString(u"[^\\p{L}\\p{Nd}-]"), 0, status));
    return U_SUCCESS(status) ? std::move(p) : nullptr;
  }();
  return pattern.get();
}

bool isSpaceOrTab(char16_t c) {
  return c == u' ' || c == u'\t';
}

std::string toUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

TQAPIRequestPtr jsonRequest(const std::string& url, HTTPMethod method, OAuthCredentialPtr token) {
  return TQAPIRequest::make(url, method, std::move(token), false);
}

}  // namespace

std::string_view pathWord(TQAPIEndpoint endpoint) {
  return kPathWords[static_cast<std::size_t>(endpoint)];
}

std::string_view actionWord(TQAPIEndpointAction action) {
  return kActionWords[static_cast<std::size_t>(action)];
}

std::string TQAPI::buildURI(TQAPIEndpoint type,
                            const std::optional<std::vector<std::string>>& identifiers,
                            std::optional<TQAPIEndpointAction> action) {
  const std::string base = "/api/v2/" + std::string(pathWord(type));
  std::string uri = base;
  if (identifiers && !identifiers->empty()) {
    // The first identifier decides for the whole list. For album with "/api/v2/album/a1" and
    // "/api/v2/album/b2", both lose the base and the result is "/api/v2/album/a1,b2". After a bare
    // first identifier, a later full URI is encoded as it stands.
    const bool strip = identifiers->front().starts_with(base);
    std::string joined;
    for (std::size_t i = 0; i < identifiers->size(); ++i) {
      std::string_view id = (*identifiers)[i];
      bool stripped = false;
      if (strip && id.starts_with(base)) {
        id.remove_prefix(base.size());
        stripped = true;
      }
      // Exactly one "/" between the base and the identifiers; a stripped URI
      // leaves its identifier alone.
      if (i == 0 || stripped) {
        while (id.starts_with('/')) id.remove_prefix(1);
      }
      if (i > 0) joined += ',';
      // Stripping needs the raw text, so encoding comes after it. The commas are added outside the
      // encoding and stay separators.
      joined += OrvantaSDK::URLEncoded(id);
    }
    // A list holding just an empty identifier, or one made of slashes, adds no trailing "/".
    if (!joined.empty()) uri += "/" + joined;
  }
  if (action) uri += "!" + std::string(actionWord(*action));
  return uri;
}

namespace {

std::string makeUrlName(std::string_view name, int limit);

}  // namespace

std::string TQAPI::generateUrlName(std::string_view name) {
  // Every file of a publish asks for the same album's name: the last answer
  // is kept (it depends on the name and the length limit only).
  struct Last {
    std::mutex m;
    std::string name;
    // No clamped limit equals -1, so the first call misses the cache even for an empty name.
    int limit = -1;
    std::string urlName;
  };
  // Never freed, so a call made while static objects are being destroyed still finds the mutex.
  static auto* last = new Last();
  // Read once, so the cache key and the name computed below use the same limit even if it changes
  // meanwhile.
  const int limit = std::max(0, Constants::maxUrlNameLength.load());
  {
    std::lock_guard lock(last->m);
    if (last->limit == limit && last->name == name) return last->urlName;
  }
  // Computed without the lock so that other threads need not wait. Two threads may both compute;
  // each returns its own result and the later one stays cached.
  std::string urlName = makeUrlName(name, limit);
  std::lock_guard lock(last->m);
  last->name = std::string(name);
  last->limit = limit;
  last->urlName = urlName;
  return urlName;
}

namespace {

// With a limit of 60, " my trip!" is trimmed to "my trip!", becomes "my-trip-" and ends as
// "My-trip-"; with a limit of 4 it ends as "My-t". Runs of replaced characters are not merged.
std::string makeUrlName(std::string_view name, int limit) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));

  // Trimming has to precede the replacement, which would turn the outer spaces into hyphens.
  std::int32_t start = 0;
  std::int32_t end = text.length();
  while (start < end && isSpaceOrTab(text[start])) ++start;
  while (end > start && isSpaceOrTab(text[end - 1])) --end;
  text = icu::UnicodeString(text, start, end - start);

  UErrorCode status = U_ZERO_ERROR;
  if (const icu::RegexPattern* pattern = urlNamePattern()) {
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_SUCCESS(status)) {
      icu::UnicodeString replaced = matcher->replaceAll(icu::UnicodeString(u"-"), status);
      if (U_SUCCESS(status)) text = replaced;
    }
  }
  // After an ICU failure the name is still returned, but neither cut nor upper-cased.
  if (U_FAILURE(status)) return toUTF8(text);

  // Counts user-perceived characters, so the cut cannot fall inside a surrogate pair or a combined
  // character.
  std::unique_ptr<icu::BreakIterator> graphemes(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !graphemes) return toUTF8(text);
  graphemes->setText(text);

  std::int32_t cut = graphemes->first();
  std::int32_t firstEnd = -1;
  // When the text is shorter than the limit, the loop stops at DONE and cut stays at the end of
  // the text.
  for (int i = 0; i < limit; ++i) {
    const std::int32_t next = graphemes->next();
    if (next == icu::BreakIterator::DONE) break;
    if (firstEnd < 0) firstEnd = next;
    cut = next;
  }
  // Reached with a limit of 0 or with nothing left after trimming.
  if (firstEnd < 0) return {};

  // Upper-casing comes after the cut because it can change the length: "ßa" with a limit of 2
  // gives "SSa". The root locale keeps the result independent of the device's language.
  icu::UnicodeString head(text, 0, firstEnd);
  head.toUpper(icu::Locale::getRoot());
  head.append(text, firstEnd, cut - firstEnd);
  return toUTF8(head);
}

}  // namespace

TQAPIRequestPtr TQAPI::getRequestToken() {
  auto request =
      TQAPIRequest::make(OrvantaURLs::OAUTH_GET_REQUEST_TOKEN(), HTTPMethod::Post, nullptr, true);
  if (!request || !OrvantaSDK::configureRequestTokenRequest(*request)) return nullptr;
  return request;
}

// No credential goes into make; the request token is handed to the configuring call instead,
// unlike in exchangeForAccessToken.
TQAPIRequestPtr TQAPI::authorizeUser(const std::string& username, const std::string& password,
                                     const std::optional<std::string>& mfa,
                                     const OrvantaSDK::OAuthCredential& requestToken) {
  auto request =
      TQAPIRequest::make(OrvantaURLs::OAUTH_AUTHORIZE_USER(), HTTPMethod::Post, nullptr, true);
  if (!request ||
      !OrvantaSDK::configureAuthorizeUserRequest(*request, username, password, mfa, requestToken))
    return nullptr;
  return request;
}

TQAPIRequestPtr TQAPI::exchangeForAccessToken(const std::string& verifier,
                                              const OAuthCredentialPtr& requestToken) {
  auto request = TQAPIRequest::make(OrvantaURLs::OAUTH_GET_ACCESS_TOKEN(), HTTPMethod::Post,
                                    requestToken, true);
  if (!request) return nullptr;
  OrvantaSDK::configureAccessTokenRequest(*request, verifier);
  return request;
}

TQAPIRequestPtr TQAPI::generateSessionCookie(const OAuthCredentialPtr& token) {
  return jsonRequest(OrvantaURLs::API_V2_URL() + "/generatesession", HTTPMethod::Post, token);
}

TQAPIRequestPtr TQAPI::fetchCart(const OAuthCredentialPtr& token) {
  return jsonRequest(OrvantaURLs::API_V2_URL() + "/cart", HTTPMethod::Get, token);
}

// Both parameters are optional: without an installation ID or a prefix the request is still made,
// just without that parameter. A parameter that fails to be added does not stop it either.
TQAPIRequestPtr TQAPI::fetchFeatureFlags(const std::optional<std::string>& filterFor) {
  auto request = jsonRequest(OrvantaURLs::API_V2_URL() + "/featureflags", HTTPMethod::Get,
                             TQNetworking::tokenCredential());
  if (!request) return nullptr;
  if (auto id = OrvantaCore::TQSystemUtils::getInstallationID()) {
    (void)request->addParameter(OVSDKAPIParameter("id", OrvantaSDK::URLEncoded(*id)));
  }
  if (filterFor) {
    (void)request->addParameter(OVSDKAPIParameter("prefix", OrvantaSDK::URLEncoded(*filterFor)));
  }
  return request;
}

// Uses API_URL rather than API_V2_URL because buildURI already begins with "/api/v2/". For "jo"
// the path is "/api/v2/user/jo!uploadlimits".
TQAPIRequestPtr TQAPI::fetchUploadLimits(const std::string& username) {
  return jsonRequest(
      OrvantaURLs::API_URL() + buildURI(TQAPIEndpoint::user, std::vector<std::string>{username},
                                        TQAPIEndpointAction::uploadLimits),
      HTTPMethod::Get, TQNetworking::tokenCredential());
}

}  // namespace OrvantaAPI
