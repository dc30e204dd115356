#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/TQAPIRequest.h"
#include "sdk/OAuthCredential.h"

namespace OrvantaAPI {

enum class TQAPIEndpoint { album, folder, image, node, user, albumTemplate };

enum class TQAPIEndpointAction {
  albumTemplates,
  collectImages,
  cursorSearch,
  assets,
  download,
  grants,
  imageSignature,
  moveImages,
  moveNodes,
  salesOrders,
  sortImages,
  sortFolders,
  sortAlbums,
  search,
  systemAlbumTemplateDefault,
  topKeywords,
  unlockDownload,
  uploadLimits,
  usernameLookup,
  userAlbumTemplateDefault,
};

std::string_view pathWord(TQAPIEndpoint endpoint);
std::string_view actionWord(TQAPIEndpointAction action);

// The catalogue of the service's endpoints and the factories of its calls.
// Every factory yields nothing when the request cannot be made (no client
// credential, or an unusable URL).
class TQAPI {
 public:
  TQAPI() = delete;

  struct Constants {
    // The most user-perceived characters a generated URL name keeps.
    static std::atomic<int> maxUrlNameLength;
  };

  // "/api/v2/" + the endpoint's word, then "/" and the identifiers joined by
  // ",", then "!" + the action's word. Identifiers that start with the base
  // path lose it when the first one does; each identifier becomes one
  // percent-encoded path segment, so none can add path parts or an action.
  static std::string buildURI(TQAPIEndpoint type,
                              const std::optional<std::vector<std::string>>& identifiers = {},
                              std::optional<TQAPIEndpointAction> action = {});

  // The service's URL name for a display name: trimmed of spaces and tabs,
  // every character but letters, decimal digits and "-" turned into "-",
  // cut to maxUrlNameLength characters, the first character upper-cased.
  static std::string generateUrlName(std::string_view name);

  // The three steps of the password login.
  static TQAPIRequestPtr getRequestToken();
  static TQAPIRequestPtr authorizeUser(const std::string& username, const std::string& password,
                                       const std::optional<std::string>& mfa,
                                       const OrvantaSDK::OAuthCredential& requestToken);
  static TQAPIRequestPtr exchangeForAccessToken(const std::string& verifier,
                                                const OrvantaSDK::OAuthCredentialPtr& requestToken);

  static TQAPIRequestPtr generateSessionCookie(const OrvantaSDK::OAuthCredentialPtr& token);
  // token: the user's access token.
  static TQAPIRequestPtr fetchCart(const OrvantaSDK::OAuthCredentialPtr& token);
  static TQAPIRequestPtr fetchFeatureFlags(const std::optional<std::string>& filterFor);
  static TQAPIRequestPtr fetchUploadLimits(const std::string& username);
};

}  // namespace OrvantaAPI
