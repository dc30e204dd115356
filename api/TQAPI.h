#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/api/TQAPIRequest.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/sdk/OAuthCredential.h"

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

class TQAPIManagerProtocol;

// The outcome of a duplicate check: whether the user has the file already,
// and the image that holds it when the service named one.
struct DuplicateCheckResult {
  bool isDuplicate = false;
  std::optional<std::string> duplicateImageUri;
  bool operator==(const DuplicateCheckResult&) const = default;
};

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

  // Why a duplicate check failed, apart from transport failures and refused
  // or unexpected answers (NetworkError).
  enum class DuplicateCheckError {
    assetNotFoundInResponse,
    missingResponseJSON,
    invalidResponseJSON,
    invalidSearchScope,
    requestCreationFailed,
  };
  using DuplicateCheckCompletion =
      std::function<void(const OrvantaPlatform::Result<DuplicateCheckResult>&)>;

  // POST "/api/v2/user/<username>!imagesignature" with "_verbosity=1" and the
  // JSON body {"Metadata":{<fileIdentifier>:{"MD5":..,"FileName":..}},
  // "ExcludeNoMatches":false,"SearchScopeURI":<scope>} (no scope member
  // without a scope). Equal checks are never joined into one call.
  static TQAPIRequestPtr createDuplicateMediaCheckRequest(
      const std::string& fileIdentifier, const std::string& filename, const std::string& md5,
      const std::string& username, const std::optional<std::string>& searchScopeURI,
      const OrvantaSDK::OAuthCredentialPtr& oauthToken);
  // Signs the check with the stored access token and submits it through
  // apiManager (null: the shared manager); the completion, when given, runs
  // on the manager's response queue with the outcome. The first match for
  // the file that is not marked "Deleted" makes it a duplicate. Without a
  // request the completion runs at once with requestCreationFailed and
  // nothing is returned.
  static TQAPIRequestPtr checkForDuplicateFile(const std::string& fileIdentifier,
                                               const std::string& filename, const std::string& md5,
                                               const std::string& username,
                                               const std::string& searchScopeUri,
                                               std::shared_ptr<TQAPIManagerProtocol> apiManager,
                                               DuplicateCheckCompletion completion);
};

}  // namespace OrvantaAPI

template <>
struct OrvantaPlatform::ErrorTraits<OrvantaAPI::TQAPI::DuplicateCheckError> {
  static constexpr std::string_view domain() { return "OrvantaAPI.TQAPI.DuplicateCheckError"; }
  static long code(OrvantaAPI::TQAPI::DuplicateCheckError e) { return static_cast<long>(e); }
  static std::optional<std::string> description(OrvantaAPI::TQAPI::DuplicateCheckError) {
    return std::nullopt;
  }
};
