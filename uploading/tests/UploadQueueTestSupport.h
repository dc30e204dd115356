/*
 * Gives upload queue tests a complete TQUploading instance that sends to the emulator, and records
 * the notices it posts. Items made by the fixture are registered with the provider that the queue
 * was initialized with, and they share one activity meter. Notices and predicates are handled
 * while the test drains the main queue, so a test must wait or settle before it reads what the
 * recorder holds. Set-up attaches the recorder last. Tear-down cancels the session, drains the
 * main queue and only then detaches the recorder, before the base fixture goes.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvanta/foundation/networking/NetworkManager.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/system/NotificationCenter.h"
#include "orvanta/platform/system/PowerMonitor.h"
#include "orvanta/platform/system/Reachability.h"
#include "orvanta/uploading/ProgressInfo.h"
#include "orvanta/uploading/QueueBackgroundUploadOperation.h"
#include "orvanta/uploading/TQUploading.h"
#include "orvanta/uploading/tests/BackgroundTestSupport.h"

namespace OrvantaUploadingTest {

// Both notices of the upload queue, in the order the main queue delivered
// them. Used only on the test's thread, which drains the main queue.
class NoticeRecorder {
 public:
  // A progress notice, or (null) a state notice.
  using Notice = std::shared_ptr<const ProgressInfo>;

  // Both callbacks append to the same vector, which is what keeps progress and state notices in
  // one common order.
  NoticeRecorder() {
    auto& center = OrvantaPlatform::NotificationCenter::defaultCenter();
    tokens_.push_back(center.addObserver(ProgressInfo::notificationName, nullptr, nullptr,
                                         [this](const OrvantaPlatform::Notification& n) {
                                           // The stored pointer alone tells the two kinds of
                                           // notice apart, so a null result here would be counted
                                           // as a state notice.
                                           notices_.push_back(ProgressInfo::info(n));
                                         }));
    tokens_.push_back(center.addObserver(
        TQUploading::stateChangedNotificationName, nullptr, nullptr,
        [this](const OrvantaPlatform::Notification&) { notices_.push_back(nullptr); }));
  }
  // The callbacks hold a bare this pointer, so both must be unregistered before the vector they
  // write to is destroyed.
  ~NoticeRecorder() {
    for (const auto& token : tokens_)
      OrvantaPlatform::NotificationCenter::defaultCenter().removeObserver(token);
  }
  // A copy would hold the same tokens and unregister the original's observers when it was
  // destroyed, while the callbacks still pointed at the original.
  NoticeRecorder(const NoticeRecorder&) = delete;
  NoticeRecorder& operator=(const NoticeRecorder&) = delete;

  const std::vector<Notice>& notices() const { return notices_; }
  // Skips state notices before reading the identifier, since they are null, and keeps the order of
  // delivery among the matches.
  std::vector<Notice> progressOf(const std::string& identifier) const {
    std::vector<Notice> out;
    for (const auto& n : notices_)
      if (n && n->itemIdentifier() == identifier) out.push_back(n);
    return out;
  }
  // Counts the null entries: state, progress, state gives 2.
  std::size_t stateNotices() const {
    std::size_t count = 0;
    for (const auto& n : notices_) count += n ? 0 : 1;
    return count;
  }
  // Forgets the recorded notices but keeps the observers registered, so a test can record its next
  // phase separately.
  void clear() { notices_.clear(); }

 private:
  std::vector<Notice> notices_;
  std::vector<OrvantaPlatform::NotificationCenter::ObserverToken> tokens_;
};

// A queue of its own over the emulator, with a network-operation manager on
// fake monitors, an item provider and an activity meter.
class TQUploadingTest : public BackgroundSessionTest {
 protected:
  void SetUp() override {
    BackgroundSessionTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be checked
    // here. uploading_ then stays null, which TearDown allows for.
    if (HasFatalFailure()) return;
    // Runs blocks still waiting on the main queue before the recorder exists, so they cannot show
    // up among this test's notices.
    OrvantaPlatform::DispatchQueue::drainMain();
    network_ = OrvantaNetworking::NetworkManager::make(
        OrvantaPlatform::FakeReachability::make(),
        std::make_shared<OrvantaNetworking::PlatformPowerManager>(
            std::make_shared<OrvantaPlatform::FakePowerMonitor>()));
    provider_ = std::make_shared<TestItemProvider>();
    uploading_ = TQUploading::make();
    uploading_->initSession(provider_, network_);
    // Recording starts after initSession, so notices delivered during the set-up are not seen by
    // the test.
    recorder_.emplace();
  }

  void TearDown() override {
    // Both checks are needed: the set-up may have stopped before the queue was made, and the queue
    // may have no coordinator.
    if (uploading_) {
      if (auto coordinator = uploading_->coordinator()) {
        coordinator->sessionManager()->invalidateAndCancel();
      }
    }
    // Blocks that are still queued run while the recorder is alive. Resetting it first would lose
    // their notices, and leaving it for the destructor would keep it observing through the base
    // tear-down.
    OrvantaPlatform::DispatchQueue::drainMain();
    recorder_.reset();
    BackgroundSessionTest::TearDown();
  }

  // Registers an item whose identifier is the name with "id-" in front, while the bare name is its
  // destination filename. Without a file the path is empty but the item still states the given
  // size.
  std::shared_ptr<TestItem> item(const std::string& name, std::size_t size = 16 * 1024,
                                 TQUploadingItemStatus status = TQUploadingItemStatus::queued,
                                 std::optional<std::string> album = std::nullopt,
                                 bool withFile = true) {
    std::optional<std::filesystem::path> path;
    // The seed is the size plus the length of the name, so content is repeatable: "a.jpg" at 16384
    // bytes uses 16389. Names of equal length and size get equal bytes.
    if (withFile)
      path = writeFile(name, randomBytes(size, static_cast<unsigned>(size + name.size())));
    auto made = std::make_shared<TestItem>("id-" + name, album.value_or(album_), name, path,
                                           static_cast<std::int64_t>(size), status);
    made->meter = meter_;
    provider_->add(made);
    return made;
  }

  // Drains the main queue until pred holds.
  bool waitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return OrvantaPlatform::DispatchQueue::runMainUntil(pred, timeout);
  }
  // Failure and cancellation count as ended too, so a test that needs a success must still check
  // the status after waiting.
  static bool ended(const TestItem& item) {
    auto s = item.status();
    return s == TQUploadingItemStatus::success || s == TQUploadingItemStatus::error ||
           s == TQUploadingItemStatus::canceled;
  }
  // True for an empty list, in which case settle waits for the queue and the session alone.
  bool allEnded(const std::vector<std::shared_ptr<TestItem>>& items) {
    return std::all_of(items.begin(), items.end(), [](const auto& i) { return ended(*i); });
  }
  // Every item ended and the queue and the session have gone quiet.
  bool settle(const std::vector<std::shared_ptr<TestItem>>& items,
              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // The items' statuses alone are not enough: the queue may still report itself uploading, or
    // the coordinator may still count an operation or task, after the last item has ended.
    bool done = waitUntil(
        [&] {
          return allEnded(items) && !uploading_->isCurrentlyUploading() &&
                 uploading_->coordinator()->uploadsInFlight() == 0;
        },
        timeout);
    // Records a failure without leaving the function, so the final pass below still runs and the
    // caller gets false.
    if (!done) ADD_FAILURE() << "not settled:\n" << describeStuck(items);
    // A last pass of the access queue, then its notices.
    (void)uploading_->queueContentToShow();
    OrvantaPlatform::DispatchQueue::drainMain();
    return done;
  }
  // What keeps the queue from settling: the items not ended (their status
  // history and preparations), the queue's state, and the coordinator's
  // operations and session tasks.
  std::string describeStuck(const std::vector<std::shared_ptr<TestItem>>& items) {
    std::ostringstream out;
    for (const auto& i : items) {
      // Ended items are left out, so the report lists just those that hold the queue up.
      if (ended(*i)) continue;
      out << "  " << i->destinationFilename() << " (" << i->prepareCalls() << " prepared):";
      for (const auto& [status, message] : i->history()) {
        out << ' ' << name(status);
        if (message) out << " [" << *message << ']';
      }
      out << '\n';
    }
    auto coordinator = uploading_->coordinator();
    out << "  isCurrentlyUploading " << uploading_->isCurrentlyUploading()
        << ", queueContentToShow " << uploading_->queueContentToShow() << ", uploadsInFlight "
        << coordinator->uploadsInFlight() << ", session tasks "
        << coordinator->sessionManager()->taskCount() << '\n';
    for (const auto& op : network_->operations<QueueBackgroundUploadOperation>(
             QueueBackgroundUploadOperation::kIdentifier)) {
      // The flags print as 0 or 1. Together they show whether an operation is waiting to start,
      // running, or done but still listed.
      out << "  operation " << op->uploadIdentifier() << ": ready " << op->isReady()
          << ", executing " << op->isExecuting() << ", finished " << op->isFinished()
          << ", cancelled " << op->isCancelled() << ", handed over " << op->handedOver() << '\n';
    }
    return out.str();
  }
  // The iterators do not convert to item pointers, so the braces select the vector's range
  // constructor. The result shares the same items under their interface type.
  static std::vector<TQUploadingItemPtr> asItems(const std::vector<std::shared_ptr<TestItem>>& v) {
    return {v.begin(), v.end()};
  }
  // Counts what the emulator has stored under the name, whereas requestsFor counts attempts. One
  // failed attempt and a successful retry would give 1 here and 2 there.
  int uploadsNamed(const std::string& name) const {
    int count = 0;
    for (const auto& u : emulator_->uploads()) count += u.fileName == name ? 1 : 0;
    return count;
  }
  int requestsFor(const std::string& name) const {
    int count = 0;
    for (const auto& r : uploadRequests()) count += r.path == "/" + name ? 1 : 0;
    return count;
  }

  std::shared_ptr<OrvantaNetworking::NetworkManager> network_;
  std::shared_ptr<TestItemProvider> provider_;
  // Created with the fixture rather than in SetUp, and handed to each item made by item(), so it
  // sees the activity of all of them together.
  std::shared_ptr<ActivityMeter> meter_ = std::make_shared<ActivityMeter>();
  std::shared_ptr<TQUploading> uploading_;
  // Optional so that TearDown can end the observation at a chosen point instead of leaving it to
  // member destruction.
  std::optional<NoticeRecorder> recorder_;
};

}  // namespace OrvantaUploadingTest
