// Removing a photo library's waiting uploads from the upload queue one by
// one. Three uploads whose preparation never ends hold the slots, so that
// every other item stays queued; each iteration removes all the waiting
// items and waits until the queue has run the removals. No file and no
// network is touched.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/foundation/networking/NetworkManager.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/system/PowerMonitor.h"
#include "orvanta/platform/system/Reachability.h"
#include "orvanta/uploading/TQUploading.h"

namespace {

using OrvantaUploading::TQUploadingItemPtr;
using OrvantaUploading::TQUploadingItemStatus;

class WaitingItem : public OrvantaUploading::TQUploadingItem {
 public:
  explicit WaitingItem(std::string identifier) : identifier_(std::move(identifier)) {}
  std::string destinationFilename() const override { return identifier_ + ".jpg"; }
  std::string destinationUri() const override { return "/api/v2/album/bench"; }
  std::string uploadIdentifier() const override { return identifier_; }
  std::optional<std::string> filePath() const override { return std::nullopt; }
  std::int64_t fileSize() const override { return 1024; }
  TQUploadingItemStatus status() const override { return status_; }
  void updateStatus(TQUploadingItemStatus status, std::optional<std::string>) override {
    status_ = status;
  }
  // Never ends, so the item keeps its slot.
  void prepareForUpload(PrepareCompletion) override {}

 private:
  const std::string identifier_;
  TQUploadingItemStatus status_ = TQUploadingItemStatus::queued;
};

class NoItems : public OrvantaUploading::TQUploadingItemProvider {
 public:
  OrvantaPlatform::Result<TQUploadingItemPtr> uploadingItem(const std::string&) override {
    return TQUploadingItemPtr{};
  }
};

void BM_RemoveWaitingUploads(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  auto network = OrvantaNetworking::NetworkManager::make(
      OrvantaPlatform::FakeReachability::make(),
      std::make_shared<OrvantaNetworking::PlatformPowerManager>(
          std::make_shared<OrvantaPlatform::FakePowerMonitor>()));
  for (auto _ : state) {
    state.PauseTiming();
    auto queue = OrvantaUploading::TQUploading::make();
    queue->initSession(std::make_shared<NoItems>(), network);
    std::vector<TQUploadingItemPtr> items;
    std::vector<std::string> waiting;
    for (int i = 0; i < 3; ++i)
      items.push_back(std::make_shared<WaitingItem>("holder-" + std::to_string(i)));
    for (std::size_t i = 0; i < count; ++i) {
      waiting.push_back("waiting-" + std::to_string(i));
      items.push_back(std::make_shared<WaitingItem>(waiting.back()));
    }
    queue->queueUploads(std::move(items));
    (void)queue->queueContentToShow();
    state.ResumeTiming();

    for (const auto& identifier : waiting) queue->removeFinishedUpload(identifier);
    (void)queue->queueContentToShow();

    state.PauseTiming();
    queue->coordinator()->sessionManager()->invalidateAndCancel();
    OrvantaPlatform::DispatchQueue::drainMain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_RemoveWaitingUploads)
    ->Arg(5'000)
    ->Arg(40'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
