// The cost of signing one request, alone and as part of building the API
// layer's and the upload module's requests.

#include <benchmark/benchmark.h>

#include <string>

#include "orvanta/api/TQAPIRequest.h"
#include "orvanta/bench/BenchEnvironment.h"
#include "orvanta/platform/net/URL.h"
#include "orvanta/platform/net/URLRequest.h"
#include "orvanta/sdk/OAuthSigner.h"
#include "orvanta/sdk/OVSDKAPIComponent.h"
#include "orvanta/sdk/OrvantaURLs.h"
#include "orvanta/uploading/UploadDestination.h"
#include "orvanta/uploading/UploadRequest.h"

namespace {

using OrvantaBench::BenchEnvironment;
using OrvantaPlatform::URL;
using OrvantaPlatform::URLRequest;

bool ready(benchmark::State& state) {
  const auto& failure = BenchEnvironment::shared().failure();
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  return failure.empty();
}

// A GET with range(0) query parameters, signed with the access token (fresh
// nonce and time stamp every time, as every request gets).
void BM_SignGet(benchmark::State& state) {
  if (!ready(state)) return;
  std::string url = OrvantaSDK::OrvantaURLs::API_V2_URL() + "/node/abc123?_verbosity=1";
  for (int i = 0; i < state.range(0); ++i)
    url += "&p" + std::to_string(i) + "=value%20" + std::to_string(i);
  const auto parsed = URL::parse(url);
  if (!parsed) {
    state.SkipWithError("unparsable URL");
    return;
  }
  const OrvantaSDK::OAuthSigner signer;
  const auto& token = BenchEnvironment::shared().token();
  for (auto _ : state) {
    URLRequest request(*parsed);
    signer.sign(request, token);
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignGet)->Arg(0)->Arg(8)->Arg(32);

// The same with a fixed nonce and clock: the HMAC and the encoding alone.
void BM_SignGetFixedNonce(benchmark::State& state) {
  if (!ready(state)) return;
  const auto parsed =
      URL::parse(OrvantaSDK::OrvantaURLs::API_V2_URL() + "/node/abc123?_verbosity=1");
  const OrvantaSDK::OAuthSigner signer([] { return std::string("0123456789abcdef"); },
                                       [] { return std::int64_t{1700000000}; });
  const auto& token = BenchEnvironment::shared().token();
  for (auto _ : state) {
    URLRequest request(*parsed);
    signer.sign(request, token);
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignGetFixedNonce);

// A form-encoded POST whose body pairs are part of the signature.
void BM_SignFormPost(benchmark::State& state) {
  if (!ready(state)) return;
  const auto parsed = URL::parse(OrvantaSDK::OrvantaURLs::OAUTH_GET_REQUEST_TOKEN());
  const std::string body =
      "oauth_callback=oob&Access=Full&Permissions=Add&Email=someone%40example.com&Extra=a%20b";
  const OrvantaSDK::OAuthSigner signer;
  const auto& token = BenchEnvironment::shared().token();
  for (auto _ : state) {
    URLRequest request(*parsed);
    request.setHTTPMethod("POST");
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
    request.setHTTPBody(OrvantaPlatform::Data(body.begin(), body.end()));
    signer.sign(request, token);
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignFormPost);

// What the API manager does twice per request: build the URL request of a
// node fetch with filters and an expansion (query, "_config", headers) and
// sign it.
void BM_BuildSignedAPIRequest(benchmark::State& state) {
  if (!ready(state)) return;
  auto request = OrvantaAPI::TQAPIRequest::make(
      OrvantaSDK::OrvantaURLs::API_V2_URL() + "/node/abc123", OrvantaSDK::HTTPMethod::Get,
      BenchEnvironment::shared().token());
  if (!request || !request->addFilters({"Name", "UrlName", "NodeID", "Type"}) ||
      !request->addExpansion(OrvantaSDK::OVSDKAPIExpansion::make("Album"))) {
    state.SkipWithError("request could not be made");
    return;
  }
  for (auto _ : state) {
    auto built = request->urlRequest();
    if (!built) {
      state.SkipWithError("urlRequest failed");
      return;
    }
    benchmark::DoNotOptimize(built);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildSignedAPIRequest);

// The upload PUT of one file: headers, the token read from the keychain, and
// the signature.
void BM_BuildUploadRequest(benchmark::State& state) {
  if (!ready(state)) return;
  const auto destination = OrvantaUploading::UploadDestination::node("/api/v2/node/abc123");
  for (auto _ : state) {
    auto built = OrvantaUploading::TQAPI::uploadRequest(destination, "IMG 0001.jpg");
    if (!built.ok()) {
      state.SkipWithError("uploadRequest failed");
      return;
    }
    benchmark::DoNotOptimize(built);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildUploadRequest);

}  // namespace
