// One file's node creation as the publish road runs it: a CreateNodeOperation
// for the album "Published from Ambrel" under the user's root node, over the
// plug-in's node calls on an API manager of its own, against the in-process
// emulator. The album exists already (the emulator answers its creation with
// 409 and the existing album), so each iteration is the time a file holds the
// node-creation lock: two node calls, one after the other.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "orvanta/api/CreateNodeOperation.h"
#include "orvanta/api/TQAPIManager.h"
#include "orvanta/bench/BenchEnvironment.h"
#include "orvanta/foundation/networking/RunnableConditions.h"
#include "orvanta/plugin/NodeCalls.h"
#include "orvanta/plugin/OVUploadManager.h"

namespace {

using OrvantaBench::BenchEnvironment;

std::shared_ptr<OrvantaAPI::CreateNodeOperation> makeOperation(
    const std::shared_ptr<OrvantaAmbrelPlugin::NodeCalls>& store, const std::string& root) {
  return std::make_shared<OrvantaAPI::CreateNodeOperation>(
      root, "Published%20from%20Ambrel", OrvantaModel::NodeType::album, nullptr, true,
      OrvantaAmbrelPlugin::OVUploadManager::kMaxChildrenPerNode, store, "CreateNodeOperation",
      OrvantaNetworking::RunnableConditions::alwaysRun());
}

void BM_NodeCreation(benchmark::State& state) {
  auto& environment = BenchEnvironment::shared();
  if (!environment.failure().empty()) {
    state.SkipWithError(environment.failure().c_str());
    return;
  }
  auto store = std::make_shared<OrvantaAmbrelPlugin::NodeCalls>(OrvantaAPI::TQAPIManager::make());
  const std::string root = environment.rootNodeUri();
  // The album's first creation and the connection's set-up stay out of the timing.
  auto first = makeOperation(store, root);
  first->start();
  if (!first->result() || !first->result()->ok()) {
    state.SkipWithError("the album could not be created");
    return;
  }
  std::int64_t failed = 0;
  for (auto _ : state) {
    auto op = makeOperation(store, root);
    op->start();  // runs the walk on this thread, holding the lock throughout
    if (!op->result() || !op->result()->ok()) ++failed;
  }
  environment.emulator().clearRequests();
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_NodeCreation)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The URL requests of the two node calls, built and signed as the API
// manager builds them (twice per call).
void BM_BuildNodeCallRequests(benchmark::State& state) {
  auto& environment = BenchEnvironment::shared();
  if (!environment.failure().empty()) {
    state.SkipWithError(environment.failure().c_str());
    return;
  }
  const std::string root = environment.rootNodeUri();
  for (auto _ : state) {
    auto create = OrvantaAmbrelPlugin::NodeCalls::createNodeRequest(
        "Published from Ambrel", OrvantaModel::NodeType::album, root,
        OrvantaModel::NodePrivacyLevel::private_, OrvantaModel::NodeSecurityType::none,
        std::nullopt, std::string("Published-from-Ambrel"));
    auto fetch = OrvantaAmbrelPlugin::NodeCalls::fetchNodeRequest(root);
    if (!create || !fetch || !create->urlRequest() || !fetch->urlRequest()) {
      state.SkipWithError("a node call's request could not be built");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildNodeCallRequests)->Unit(benchmark::kMicrosecond);

}  // namespace
