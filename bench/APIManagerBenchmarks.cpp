// Requests per second through the API manager against the in-process
// emulator: signed node fetches, each answered by the emulator after it has
// checked the signature. Each benchmark runs one batch before its timing,
// so that the connections it needs are open, as in a running plug-in.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvanta/api/TQAPIManager.h"
#include "orvanta/api/TQAPIRequest.h"
#include "orvanta/bench/BenchEnvironment.h"
#include "orvanta/platform/net/URLSession.h"
#include "orvanta/sdk/OrvantaURLs.h"

namespace {

using namespace std::chrono_literals;
using OrvantaBench::BenchEnvironment;

// Counts answers; wait() blocks until `expected` have arrived (or 30 s).
class Answers {
 public:
  void add(bool ok) {
    std::lock_guard lock(m_);
    ++count_;
    if (!ok) ++failed_;
    cv_.notify_all();
  }
  bool wait(std::int64_t expected) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 30s, [&] { return count_ >= expected; });
  }
  std::int64_t failed() const {
    std::lock_guard lock(m_);
    return failed_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
  std::int64_t failed_ = 0;
};

// range(0) requests submitted at once, callers of range(1) sharing each UID
// (1: every request is its own network call). Items are requests answered;
// "calls/request" is the network calls the emulator saw per request.
void BM_MakeRequest(benchmark::State& state) {
  auto& environment = BenchEnvironment::shared();
  if (!environment.failure().empty()) {
    state.SkipWithError(environment.failure().c_str());
    return;
  }
  const std::int64_t batch = state.range(0);
  const std::int64_t share = state.range(1);
  const std::string url = OrvantaSDK::OrvantaURLs::API_V2_URL() +
                          environment.rootNodeUri().substr(std::string("/api/v2").size());
  auto manager = OrvantaAPI::TQAPIManager::make();
  auto& emulator = environment.emulator();
  std::int64_t calls = 0;
  std::int64_t failed = 0;
  std::uint64_t round = 0;
  // One batch's requests, answered; false when they did not all arrive.
  auto runBatch = [&](std::shared_ptr<Answers> answers) {
    ++round;
    for (std::int64_t i = 0; i < batch; ++i) {
      auto request = OrvantaAPI::TQAPIRequest::make(
          url, OrvantaSDK::HTTPMethod::Get, environment.token(), false,
          std::to_string(round) + "-" + std::to_string(i / share));
      manager->makeRequest(request, false, [answers](const OrvantaAPI::TQAPIResponsePtr& r) {
        answers->add(r && !r->error && r->httpResponse && r->httpResponse->statusCode() == 200);
      });
    }
    return answers->wait(batch);
  };
  // The connections a batch opens (a TLS handshake each) are opened before
  // the timing, as a running plug-in has them.
  if (!runBatch(std::make_shared<Answers>())) {
    state.SkipWithError("the warm-up batch was not answered within 30 s");
    return;
  }
  emulator.clearRequests();

  for (auto _ : state) {
    auto answers = std::make_shared<Answers>();
    if (!runBatch(answers)) {
      state.SkipWithError("answers did not arrive within 30 s");
      break;
    }
    failed += answers->failed();
    // The emulator keeps a bounded record; count and empty it outside the timing.
    state.PauseTiming();
    calls += static_cast<std::int64_t>(emulator.requests().size());
    emulator.clearRequests();
    state.ResumeTiming();
  }

  manager->cancelAll();
  const auto requests = static_cast<double>(state.iterations() * batch);
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["calls/request"] = requests > 0 ? static_cast<double>(calls) / requests : 0;
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_MakeRequest)
    ->ArgNames({"batch", "share"})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Args({64, 1})
    ->Args({64, 8})
    ->Args({64, 64})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The transport alone, for comparison: batch signed node fetches as data
// tasks of one session, without the manager; with freshConnections each asks
// the emulator to close its connection after the answer, so that every
// request opens a new TLS connection.
void runDataTasks(benchmark::State& state, std::int64_t batch, bool freshConnections) {
  auto& environment = BenchEnvironment::shared();
  if (!environment.failure().empty()) {
    state.SkipWithError(environment.failure().c_str());
    return;
  }
  auto request = OrvantaAPI::TQAPIRequest::make(
      OrvantaSDK::OrvantaURLs::API_V2_URL() +
          environment.rootNodeUri().substr(std::string("/api/v2").size()),
      OrvantaSDK::HTTPMethod::Get, environment.token());
  auto session =
      OrvantaPlatform::URLSession::make(OrvantaAPI::TQAPIManager::defaultSessionConfiguration());
  std::int64_t failed = 0;
  // One batch of tasks; nothing when a request could not be built, else
  // whether every answer arrived.
  auto runBatch = [&](const std::shared_ptr<Answers>& answers) -> std::optional<bool> {
    for (std::int64_t i = 0; i < batch; ++i) {
      auto built = request ? request->urlRequest() : std::nullopt;
      if (!built) return std::nullopt;
      if (freshConnections) built->setValue("close", "Connection");
      auto task = session->dataTask(
          *built, [answers](std::optional<OrvantaPlatform::Data>,
                            std::shared_ptr<const OrvantaPlatform::HTTPURLResponse> response,
                            OrvantaPlatform::ErrorPtr error) {
            answers->add(!error && response && response->statusCode() == 200);
          });
      task->resume();
    }
    return answers->wait(batch);
  };
  // The batch's connections are opened before the timing (fresh ones are
  // what the timing is about).
  if (auto warm =
          freshConnections ? std::optional<bool>(true) : runBatch(std::make_shared<Answers>());
      !warm || !*warm) {
    state.SkipWithError(warm ? "the warm-up batch was not answered within 30 s"
                             : "urlRequest failed");
    return;
  }
  for (auto _ : state) {
    auto answers = std::make_shared<Answers>();
    auto done = runBatch(answers);
    if (!done) {
      state.SkipWithError("urlRequest failed");
      return;
    }
    if (!*done) {
      state.SkipWithError("answers did not arrive within 30 s");
      break;
    }
    failed += answers->failed();
  }
  session->invalidateAndCancel();
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["failed"] = static_cast<double>(failed);
}

void BM_DataTasks(benchmark::State& state) {
  runDataTasks(state, state.range(0), false);
}
BENCHMARK(BM_DataTasks)
    ->ArgName("batch")
    ->Arg(1)
    ->Arg(4)
    ->Arg(10)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// What a new TLS connection costs: every request of the batch on a
// connection of its own.
void BM_NewConnections(benchmark::State& state) {
  runDataTasks(state, state.range(0), true);
}
BENCHMARK(BM_NewConnections)
    ->ArgName("batch")
    ->Arg(1)
    ->Arg(10)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A new URL session: the API manager, the uploads and the analytics each
// make one, and every one of them needs the trusted certificates.
void BM_SessionCreation(benchmark::State& state) {
  if (!BenchEnvironment::shared().failure().empty()) {
    state.SkipWithError(BenchEnvironment::shared().failure().c_str());
    return;
  }
  for (auto _ : state) {
    auto session = OrvantaPlatform::URLSession::make(
        OrvantaPlatform::URLSessionConfiguration::defaultConfiguration());
    benchmark::DoNotOptimize(session);
    session->invalidateAndCancel();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionCreation)->Unit(benchmark::kMicrosecond);

}  // namespace
