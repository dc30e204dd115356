/*
 * Maps libcurl result codes onto URLError codes and builds the error objects that carry them. The
 * two steps are separate: urlErrorCode translates a CURLcode, and urlError takes the translated
 * code and adds the text and the failing URL. Codes that no libcurl result maps to here, such as
 * kCancelled or kFileDoesNotExist, can be given straight to urlError. No state is kept between
 * calls.
 */
#include "orvanta/platform/net/CurlErrors.h"

#include <map>

namespace OrvantaPlatform {
namespace {

std::string describe(long code) {
  switch (code) {
    case URLError::kCancelled:
      return "cancelled";
    case URLError::kBadURL:
      return "bad URL";
    case URLError::kTimedOut:
      return "The request timed out.";
    case URLError::kUnsupportedURL:
      return "unsupported URL";
    case URLError::kCannotFindHost:
      return "A server with the specified hostname could not be found.";
    case URLError::kCannotConnectToHost:
      return "Could not connect to the server.";
    case URLError::kNetworkConnectionLost:
      return "The network connection was lost.";
    case URLError::kHTTPTooManyRedirects:
      return "too many HTTP redirects";
    case URLError::kBadServerResponse:
      return "bad server response";
    case URLError::kSecureConnectionRequired:
      return "The resource could not be loaded because a secure connection is required.";
    case URLError::kFileDoesNotExist:
      return "The file to upload does not exist.";
    case URLError::kDataLengthExceedsMaximum:
      return "resource exceeds maximum size";
    case URLError::kSecureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case URLError::kServerCertificateUntrusted:
      return "The certificate for this server is invalid.";
    case URLError::kCannotOpenFile:
      return "The file could not be opened.";
    case URLError::kCannotWriteToFile:
      return "The downloaded data could not be written.";
    // A code without a case still makes a usable error, but with this text, so a new URLError code
    // needs its own case to be described.
    default:
      return "unknown error";
  }
}

}  // namespace

ErrorPtr urlError(long code, const std::optional<URL>& url, std::optional<std::string> reason) {
  std::map<std::string, std::string> info;
  // The key is present only when a URL was given, so a reader of the info must allow for its
  // absence.
  if (url) info["NSErrorFailingURLStringKey"] = url->absoluteString();
  return makeError(Error::kURLErrorDomain, code, describe(code), std::move(reason),
                   std::move(info));
}

long urlErrorCode(CURLcode code) {
  // CURLE_OK has no case and would come out as kUnknown, so check for success before calling.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return URLError::kCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return URLError::kCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return URLError::kTimedOut;
    // Kept apart from the group below: here the server's certificate failed verification, while
    // those codes cover the handshake, the local certificate, ciphers and engine setup.
    case CURLE_PEER_FAILED_VERIFICATION:
      return URLError::kServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return URLError::kSecureConnectionFailed;
    // An exchange that broke off counts as a lost connection: a body shorter than announced gives
    // CURLE_PARTIAL_FILE and so kNetworkConnectionLost. Replies that arrive but cannot be
    // understood become kBadServerResponse further down.
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return URLError::kNetworkConnectionLost;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return URLError::kUnsupportedURL;
    case CURLE_URL_MALFORMAT:
      return URLError::kBadURL;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return URLError::kBadServerResponse;
    case CURLE_TOO_MANY_REDIRECTS:
      return URLError::kHTTPTooManyRedirects;
    case CURLE_FILESIZE_EXCEEDED:
      return URLError::kDataLengthExceedsMaximum;
    // CURLE_ABORTED_BY_CALLBACK and CURLE_WRITE_ERROR also end here, so a caller that stops a
    // transfer from a callback has to remember why and choose the URLError code itself.
    default:
      return URLError::kUnknown;
  }
}

}  // namespace OrvantaPlatform
