// The duplicate check of TQAPI: its request and the reading of its answer.

#include <utility>

#include "orvanta/api/TQAPI.h"
#include "orvanta/api/TQAPIManager.h"
#include "orvanta/foundation/core/Logger.h"
#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/foundation/networking/NetworkError.h"
#include "orvanta/sdk/OrvantaURLs.h"

namespace OrvantaAPI {

using OrvantaCore::APILogging;
using OrvantaNetworking::NetworkError;
using OrvantaPlatform::Map;
using OrvantaPlatform::Result;
using OrvantaPlatform::Value;
using Outcome = Result<DuplicateCheckResult>;

namespace {

using DuplicateCheckError = TQAPI::DuplicateCheckError;

Outcome failure(DuplicateCheckError error) {
  return OrvantaPlatform::toError(error);
}

// The member at the path of object keys, or null.
const Value* memberAt(const Map& json, std::initializer_list<std::string_view> path) {
  // Null marks the first step, which looks in the map itself; later steps look inside the value
  // found before. An empty path gives null.
  const Value* value = nullptr;
  for (std::string_view key : path) {
    value = value ? value->get(key) : json.find(key);
    if (!value) return nullptr;
  }
  return value;
}

// Tests from the outside in: transport error, JSON, message, status code, then the matches. Each
// step relies on the ones before it, so the order decides which error a caller sees.
Outcome handleDuplicateCheckResponse(const TQAPIResponsePtr& response, const std::string& filename,
                                     const std::string& fileIdentifier) {
  auto& log = OrvantaCore::log();
  // A transport error is passed on unchanged, so callers can receive errors outside
  // DuplicateCheckError.
  if (response && response->error) {
    OrvantaPlatform::ErrorPtr error = response->error;
    log.error(APILogging::tqapi, "Failed duplicate check for [%@]. Encountered error: %@", filename,
              error);
    return error;
  }
  if (!response || !response->json) {
    log.error(APILogging::tqapi, "Failed duplicate check for [%@]. No JSON in response.", filename);
    return failure(DuplicateCheckError::missingResponseJSON);
  }
  const Map& json = *response->json;
  // The message is required for every status, 200 included; without it the outcome is
  // invalidResponseJSON, whatever the code.
  const Value* messageValue = json.find("Message");
  if (!messageValue || !messageValue->isString()) {
    log.error(APILogging::tqapi, "Failed duplicate check for [%@]. Missing response message.",
              filename);
    return failure(DuplicateCheckError::invalidResponseJSON);
  }
  const std::string& message = *messageValue->asString();
  const auto code = response->responseCode();
  if (!code) {
    log.error(APILogging::tqapi, "Failed duplicate check for [%@]. Missing response code.",
              filename);
    return failure(DuplicateCheckError::invalidResponseJSON);
  }
  // Of the two refusal codes, just the exact text "Invalid SearchScopeURI" is told apart. Any
  // other message, even one differing in case, becomes invalidParameter.
  if (*code == 400 || *code == 404) {
    log.error(APILogging::tqapi, "Failed duplicate check for [%@]. Bad request. Message: %@",
              filename, message);
    if (message == "Invalid SearchScopeURI")
      return failure(DuplicateCheckError::invalidSearchScope);
    return OrvantaPlatform::toError(NetworkError::invalidParameter);
  }
  // Any code left other than 200 fails here, other success codes such as 201 included.
  if (*code != 200) {
    log.error(APILogging::tqapi, "Failed duplicate check for [%@]. Code: %d. Message: %@", filename,
              *code, message);
    return OrvantaPlatform::toError(NetworkError::unknownServerError);
  }
  const Value* matches = memberAt(json, {"Response", "ImageSignature", "Matches"});
  if (!matches || !matches->isMap()) return failure(DuplicateCheckError::invalidResponseJSON);
  // The matches are keyed by the same identifier that createDuplicateMediaCheckRequest puts under
  // "Metadata", so both must use the same string.
  const Value* forFile = matches->get(fileIdentifier);
  const OrvantaPlatform::Array* list = forFile ? forFile->asArray() : nullptr;
  // A missing or non-array entry is an error, while an empty array goes on and ends as "not a
  // duplicate".
  if (!list) return failure(DuplicateCheckError::assetNotFoundInResponse);
  // The whole list is checked before a match is used, so one malformed entry fails the check even
  // when an earlier entry would have matched.
  for (const Value& match : *list) {
    if (!match.isMap()) return failure(DuplicateCheckError::assetNotFoundInResponse);
  }
  for (const Value& match : *list) {
    // Marked deleted, whatever the mark's value.
    if (match.get("Deleted")) continue;
    // The first match without the mark wins: for one deleted entry followed by one with "ImageURI"
    // "/x", the result is true with "/x". A match that names no image still counts as a duplicate.
    return DuplicateCheckResult{true, match.getString("ImageURI")};
  }
  // Reached when the list is empty or each entry is marked deleted.
  return DuplicateCheckResult{false, std::nullopt};
}

}  // namespace

TQAPIRequestPtr TQAPI::createDuplicateMediaCheckRequest(
    const std::string& fileIdentifier, const std::string& filename, const std::string& md5,
    const std::string& username, const std::optional<std::string>& searchScopeURI,
    const OrvantaSDK::OAuthCredentialPtr& oauthToken) {
  auto request =
      TQAPIRequest::make(OrvantaSDK::OrvantaURLs::API_URL() +
                             buildURI(TQAPIEndpoint::user, std::vector<std::string>{username},
                                      TQAPIEndpointAction::imageSignature),
                         OrvantaSDK::HTTPMethod::Post, oauthToken, true);
  if (!request) return nullptr;
  request->setVerbosityLevel(OrvantaSDK::VerbosityLevel::VerbosityLevel1);
  Map metadata;
  // The identifier becomes an object key and the values become JSON strings through toJSON, so no
  // text is spliced into the body by hand.
  metadata.set(fileIdentifier, Value(Map{{"MD5", md5}, {"FileName", filename}}));
  Map body{{"Metadata", Value(std::move(metadata))}, {"ExcludeNoMatches", false}};
  // checkForDuplicateFile passes a plain string, so its checks always carry this member; a direct
  // caller can leave it out with nullopt.
  if (searchScopeURI) body.set("SearchScopeURI", *searchScopeURI);
  const std::string text = Value(std::move(body)).toJSON();
  request->setBody(OrvantaPlatform::Data(text.begin(), text.end()));
  return request;
}

TQAPIRequestPtr TQAPI::checkForDuplicateFile(const std::string& fileIdentifier,
                                             const std::string& filename, const std::string& md5,
                                             const std::string& username,
                                             const std::string& searchScopeUri,
                                             std::shared_ptr<TQAPIManagerProtocol> apiManager,
                                             DuplicateCheckCompletion completion) {
  OrvantaCore::log().debug(APILogging::tqapi, "Checking for duplicate file: %@", fileIdentifier);
  auto request =
      createDuplicateMediaCheckRequest(fileIdentifier, filename, md5, username, searchScopeUri,
                                       OrvantaCore::TQNetworking::tokenCredential());
  if (!request) {
    // Runs on the caller's thread before this method returns, not on the response queue, so a
    // caller should hold no lock that the completion needs.
    if (completion) completion(failure(DuplicateCheckError::requestCreationFailed));
    return nullptr;
  }
  // The handler owns copies of the names because it runs after this method has returned. The false
  // queues the check behind waiting requests rather than ahead of them.
  TQAPIManager::orShared(std::move(apiManager))
      ->makeRequest(request, false,
                    [filename, fileIdentifier,
                     completion = std::move(completion)](const TQAPIResponsePtr& response) {
                      // Evaluated even without a completion, so that failures are still logged.
                      Outcome outcome =
                          handleDuplicateCheckResponse(response, filename, fileIdentifier);
                      if (completion) completion(outcome);
                    });
  // The same object that was submitted, so it can be passed to the manager's cancelRequest.
  return request;
}

}  // namespace OrvantaAPI
