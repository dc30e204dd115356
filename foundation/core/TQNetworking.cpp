#include "orvanta/foundation/core/TQNetworking.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <mutex>
#include <vector>

#include "orvanta/foundation/core/Logger.h"
#include "orvanta/foundation/core/TQKeychainWrapper.h"
#include "orvanta/foundation/core/TQSystemUtils.h"

namespace OrvantaCore {

using OrvantaSDK::OAuthCredential;

namespace {

// Field names inside the stored dictionary: if they change, token() no longer finds the values in
// existing items.
constexpr const char* kTokenKey = "tokenKey";
constexpr const char* kTokenSecret = "tokenSecret";

// Read and written from any thread: kept under one lock.
struct Identity {
  std::mutex mutex;
  std::optional<std::string> authUserRefTag;
  std::optional<std::string> bundleInfo;
  std::optional<std::string> devicePlatform;
  // Built on first read and again on every change of the parts.
  std::optional<std::string> userAgent;
  std::optional<std::string> userAgentForWebView;
};

Identity& identity() {
  static Identity id;
  return id;
}

// The plain auto return type yields a copy, so a returned string stays valid after the lock is
// released. The mutex is not recursive: use must not call anything that locks the identity again.
template <class F>
auto withIdentity(F&& use) {
  auto& id = identity();
  std::lock_guard lock(id.mutex);
  return use(id);
}

struct Machine {
  std::optional<OrvantaPlatform::Data> model;
  OrvantaPlatform::OSVersion version;
};

const Machine& machine() {
  static const Machine m{OrvantaPlatform::MachineInfo::modelProperty(),
                         OrvantaPlatform::MachineInfo::osVersion()};
  return m;
}

// Calls visit with each scalar of the UTF-8 text, and with a negative value
// for each malformed sequence.
template <class F>
void forEachScalar(std::string_view text, F&& visit) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i past what it read, malformed or not, so the loop always advances.
    U8_NEXT(bytes, i, length, c);
    visit(c);
  }
}

// The scalars of the text; nothing when a byte sequence is malformed.
std::optional<std::vector<UChar32>> scalars(std::string_view text) {
  std::vector<UChar32> out;
  bool malformed = false;
  forEachScalar(text, [&](UChar32 c) {
    if (c < 0)
      malformed = true;
    else
      out.push_back(c);
  });
  if (malformed) return std::nullopt;
  return out;
}

void appendScalar(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

bool isControl(UChar32 c) {
  auto type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool keptInUserAgent(UChar32 c) {
  // Tab is a control character and would otherwise fall to the default below.
  if (c == '\t') return true;
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_SPACE_SEPARATOR:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    // Control and format characters, symbols such as "+" or "$", line separators and unassigned
    // code points end here.
    default:
      return false;
  }
}

// The rest under the identity lock.
TQNetworking::UserAgentParts partsOf(const Identity& id) {
  return {id.bundleInfo, id.authUserRefTag, machine().model, machine().version};
}

std::string cachedUserAgent(Identity& id, bool forWebView) {
  auto& slot = forWebView ? id.userAgentForWebView : id.userAgent;
  if (!slot) slot = TQNetworking::makeUserAgent(partsOf(id), forWebView);
  return *slot;
}

// The parts and both strings change under one lock, so a reader never gets a string built from
// older parts. This relies on makeUserAgent not taking the lock itself.
template <class F>
void changeIdentity(F&& change) {
  withIdentity([&](Identity& id) {
    change(id);
    const auto parts = partsOf(id);
    id.userAgent = TQNetworking::makeUserAgent(parts, false);
    id.userAgentForWebView = TQNetworking::makeUserAgent(parts, true);
  });
}

}  // namespace

std::string TQNetworking::modelName(const std::optional<OrvantaPlatform::Data>& property) {
  if (!property) return "unknown";
  auto decoded =
      scalars(std::string_view(reinterpret_cast<const char*>(property->data()), property->size()));
  if (!decoded) return "unknown";
  // Only the ends are trimmed, for instance a closing NUL: "Macmini9,1" followed by a zero byte
  // gives "Macmini9,1". Control characters further in stay, and text made up of nothing else gives
  // "", not "unknown".
  auto begin = decoded->begin();
  auto end = decoded->end();
  while (begin != end && isControl(*begin)) ++begin;
  while (end != begin && isControl(*(end - 1))) --end;
  std::string text;
  for (auto it = begin; it != end; ++it) appendScalar(text, *it);
  return text;
}

std::string TQNetworking::filterUserAgent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachScalar(text, [&](UChar32 c) {
    // A malformed sequence is skipped and the rest of the text survives, whereas scalars() rejects
    // the whole text.
    if (c >= 0 && keptInUserAgent(c)) appendScalar(out, c);
  });
  return out;
}

// With bundle info "App/1.2", model "MacBookPro18,3", no tag and the web view flag, the result is
// "App/1.2 (laptop; MacBookPro18,3; MacOS ...; webview)", the dots standing for the version's
// text. Models such as "Macmini9,1" or "unknown" give "desktop". Filtering comes last so that it
// covers the bundle info and the tag as well.
std::string TQNetworking::makeUserAgent(const UserAgentParts& parts, bool forWebView) {
  std::string model = modelName(parts.modelProperty);
  std::string kind = model.starts_with("MacBook") ? "laptop" : "desktop";
  std::string text = "(" + kind + "; " + model + "; MacOS " + parts.osVersion.text();
  if (forWebView) text += "; webview";
  if (parts.authUserRefTag) text += "; uid=" + *parts.authUserRefTag;
  text += ")";
  if (parts.bundleInfo) text = *parts.bundleInfo + " " + text;
  return filterUserAgent(text);
}

std::optional<std::string> TQNetworking::authUserRefTag() {
  return withIdentity([](Identity& id) { return id.authUserRefTag; });
}

void TQNetworking::setAuthUserRefTag(std::optional<std::string> tag) {
  changeIdentity([&](Identity& id) { id.authUserRefTag = std::move(tag); });
}

std::optional<std::string> TQNetworking::bundleInfo() {
  return withIdentity([](Identity& id) { return id.bundleInfo; });
}

void TQNetworking::setBundleInfo(std::optional<std::string> info) {
  changeIdentity([&](Identity& id) { id.bundleInfo = std::move(info); });
}

std::optional<std::string> TQNetworking::devicePlatform() {
  return withIdentity([](Identity& id) { return id.devicePlatform; });
}

void TQNetworking::setDevicePlatform(std::optional<std::string> platform) {
  changeIdentity([&](Identity& id) { id.devicePlatform = std::move(platform); });
}

std::string TQNetworking::userAgent() {
  return withIdentity([](Identity& id) { return cachedUserAgent(id, false); });
}

std::string TQNetworking::userAgentForWebView() {
  return withIdentity([](Identity& id) { return cachedUserAgent(id, true); });
}

std::optional<OAuthCredential> TQNetworking::token() {
  TQKeychainWrapper store(TQSystemUtils::mainBundleIdentifier());
  // This can write as well as read: when the current item is missing, dictionary() migrates a
  // legacy one.
  auto stored = store.dictionary(TQKeychainWrapper::TQKeychainKey::login, std::nullopt);
  if (!stored) return std::nullopt;
  const auto* key = stored->find(kTokenKey);
  const auto* secret = stored->find(kTokenSecret);
  // An entry with one half missing or not a string counts as no token at all.
  if (!key || !key->asString() || !secret || !secret->asString()) return std::nullopt;
  return OAuthCredential(*key->asString(), *secret->asString());
}

OrvantaSDK::OAuthCredentialPtr TQNetworking::tokenCredential() {
  auto stored = token();
  return stored ? std::make_shared<const OAuthCredential>(std::move(*stored)) : nullptr;
}

// Passing no token only clears the stored login. With a token the removals still come first, so
// the save normally adds a fresh item instead of updating one. A failed save is logged and not
// reported to the caller.
void TQNetworking::setToken(const std::optional<OAuthCredential>& token) {
  using Key = TQKeychainWrapper::TQKeychainKey;
  TQKeychainWrapper store(TQSystemUtils::mainBundleIdentifier());
  (void)store.removeObject(Key::login, std::nullopt);
  // The legacy item has to go too: otherwise the next token() would find the current item missing
  // and migrate the old token back.
  store.deleteLockSmithValues(Key::login, TQKeychainWrapper::orvantaLockSmithService());
  if (!token) return;
  OrvantaPlatform::Map entry{{kTokenKey, token->key()}, {kTokenSecret, token->secret()}};
  if (!store.set(entry, Key::login, OrvantaPlatform::KeychainAccessibility::AfterFirstUnlock))
    log().error(DefaultLogs::global, "Problem saving new token to keychain.");
}

void TQNetworking::modifyToken(const std::function<void(std::optional<OAuthCredential>&)>& change) {
  auto current = token();
  // The callback gets an empty optional when no token is stored, and leaving it empty clears the
  // login. The result is written back even if nothing changed.
  change(current);
  setToken(current);
}

}  // namespace OrvantaCore
