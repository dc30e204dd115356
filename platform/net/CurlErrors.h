#pragma once

// libcurl's results as the URL errors a session reports.

#include <curl/curl.h>

#include <optional>
#include <string>

#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/net/URL.h"

namespace OrvantaPlatform {

// An NSURLErrorDomain error with the platform's description of code, the
// failing URL in "NSErrorFailingURLStringKey" and reason as its failure reason.
ErrorPtr urlError(long code, const std::optional<URL>& url, std::optional<std::string> reason = {});

// The URL error code of a failed libcurl transfer.
long urlErrorCode(CURLcode code);

}  // namespace OrvantaPlatform
