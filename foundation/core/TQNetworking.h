#pragma once

// TQNetworking: the process identity (the user-agent texts and what they are
// made of) and the stored access token.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/system/MachineInfo.h"
#include "orvanta/sdk/OAuthCredential.h"

namespace OrvantaCore {

// Who is talking to the service: the user-agent texts and what they are made
// of, and the stored access token. Process-wide; every member is safe to use
// from any thread.
class TQNetworking {
 public:
  TQNetworking() = delete;

  // Setting any of these three rebuilds both user agents.
  static std::optional<std::string> authUserRefTag();
  static void setAuthUserRefTag(std::optional<std::string> tag);
  // The product text before the parenthesis, e.g. "Plugin/1.2-34".
  static std::optional<std::string> bundleInfo();
  static void setBundleInfo(std::optional<std::string> info);
  // Kept, but not part of the texts.
  static std::optional<std::string> devicePlatform();
  static void setDevicePlatform(std::optional<std::string> platform);

  // Built on first read from the values at that moment.
  static std::string userAgent();
  static std::string userAgentForWebView();

  // The access token in the keychain item "orvantaLogin" of the main bundle
  // identifier's service; each read and write goes to the keychain. Writing
  // nothing removes it.
  static std::optional<OrvantaSDK::OAuthCredential> token();
  static void setToken(const std::optional<OrvantaSDK::OAuthCredential>& token);
  // The stored token as the credential a request is signed with; null when
  // there is none.
  static OrvantaSDK::OAuthCredentialPtr tokenCredential();
  // Reads the token, lets change alter it and always writes the result back.
  static void modifyToken(
      const std::function<void(std::optional<OrvantaSDK::OAuthCredential>&)>& change);

  struct UserAgentParts {
    std::optional<std::string> bundleInfo;
    std::optional<std::string> authUserRefTag;
    // The firmware's model property, as read.
    std::optional<OrvantaPlatform::Data> modelProperty;
    OrvantaPlatform::OSVersion osVersion;
  };
  // "<bundleInfo> (<laptop|desktop>; <model>; MacOS <x.y.z>[; webview][; uid<tag>])",
  // filtered to letters, marks, numbers, white space and punctuation.
  static std::string makeUserAgent(const UserAgentParts& parts, bool forWebView);
  // The model text: UTF-8 without leading and trailing control characters,
  // or "unknown".
  static std::string modelName(const std::optional<OrvantaPlatform::Data>& property);
  // Keeps the scalars of the character classes named above; drops the rest,
  // and any bytes that are not UTF-8.
  static std::string filterUserAgent(std::string_view text);
};

}  // namespace OrvantaCore
