/*
 * Supplies the fixture and the test doubles for background upload tests. The fixture starts the
 * emulator, makes an album and connects a session manager to a recording delegate, whose
 * collectors a test can wait on. Upload items are scripted: a test sets the delay, failure and
 * meter first, the code that drives the item then calls prepareForUpload and updateStatus, and the
 * test reads the history back. State that changes while an item runs sits behind the item's mutex,
 * because a preparation finishes on a dispatch queue, and that mutex is released before a meter or
 * a completion is called.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/uploading/TQUploadingItem.h"

#include "orvanta/testing/Matchers.h"
#include "orvanta/testing/TestSupport.h"
#include "orvanta/uploading/BackgroundUploadSessionManager.h"
#include "orvanta/uploading/UploadRequest.h"
#include "orvanta/uploading/tests/UploadTestSupport.h"

namespace OrvantaUploadingTest {

using namespace OrvantaUploading;
using OrvantaTesting::Collector;

struct Progress {
  std::string identifier;
  std::int64_t sent;
  std::int64_t expected;
};

struct Completion {
  std::string identifier;
  UploadResponse response;
};

// Records what the manager reports, reading the manager's table from inside
// each report.
class RecordingDelegate : public BackgroundUploadSessionDelegate {
 public:
  // The count is thrown away because the call itself is the check: if the manager reported
  // progress while holding its table, this read would hang and the test would stall.
  void sessionManager(BackgroundUploadSessionManager& manager, const std::string& identifier,
                      std::int64_t sent, std::int64_t expected) override {
    (void)manager.taskCount();
    progress.add({identifier, sent, expected});
  }
  void sessionManager(BackgroundUploadSessionManager& manager, const std::string& identifier,
                      const UploadResponse& response) override {
    // The count goes in before the completion, so a test that has waited for n completions can
    // read n counts without a second wait.
    countsSeen.add(manager.taskCount());
    completions.add({identifier, response});
  }

  Collector<Progress> progress;
  Collector<Completion> completions;
  Collector<int> countsSeen;
};

// A running emulator with alice's album and a background session manager
// reporting to a recording delegate.
class BackgroundSessionTest : public UploadEmulatorTest {
 protected:
  void SetUp() override {
    UploadEmulatorTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the album would be requested from an emulator that may not be running.
    if (HasFatalFailure()) return;
    albumUri_ = createAlbum("Background", "Background");
    ASSERT_FALSE(albumUri_.empty());
    album_ = albumOf(albumUri_);
    ASSERT_FALSE(album_.empty());
    delegate_ = std::make_shared<RecordingDelegate>();
    manager_ = BackgroundUploadSessionManager::make(
        delegate_, BackgroundUploadSessionManager::createBackgroundSessionConfig("test.uploading"));
  }

  void TearDown() override {
    // The manager is null when SetUp stopped early. Otherwise its tasks are cancelled before the
    // base class takes down the emulator they talk to.
    if (manager_) manager_->invalidateAndCancel();
    UploadEmulatorTest::TearDown();
  }

  // Builds a new request on each call, aimed at the album's node. Two calls with the same name
  // give requests that do not compare equal, so a test that needs equal requests must keep one and
  // pass it twice.
  OrvantaPlatform::URLRequest request(const std::string& name) {
    auto built = TQAPI::uploadRequest(UploadDestination::node(albumUri_), name);
    EXPECT_THAT(built, OrvantaTesting::IsOk());
    return built.value();
  }

  // The defaults give 2048 bytes from seed 7; pass another size when the byte counts matter to the
  // test.
  OrvantaPlatform::URL file(const std::string& name, std::size_t size = 2048, unsigned seed = 7) {
    return OrvantaPlatform::URL::fileURL(writeFile(name, randomBytes(size, seed)).string());
  }

  // The album's node, and the album itself.
  std::string albumUri_;
  std::string album_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::shared_ptr<BackgroundUploadSessionManager> manager_;
};

// Counts the items between their first preparation and their end (success,
// error or canceled), and the most at any time.
class ActivityMeter {
 public:
  void started() {
    std::lock_guard lock(m_);
    // The increment happens inside the comparison, so the peak includes the item that is starting:
    // with 2 active and a peak of 2, a third start makes both 3.
    most_ = std::max(most_, ++active_);
  }
  void ended() {
    std::lock_guard lock(m_);
    --active_;
  }
  int active() const {
    std::lock_guard lock(m_);
    return active_;
  }
  int most() const {
    std::lock_guard lock(m_);
    return most_;
  }

 private:
  mutable std::mutex m_;
  int active_ = 0;
  int most_ = 0;
};

// An upload item that keeps the status it is given and every status it was
// given. Preparing it makes its file known (after the delay set, from another
// thread), or fails with the failure set.
class TestItem : public TQUploadingItem, public std::enable_shared_from_this<TestItem> {
 public:
  TestItem(std::string identifier, std::string album, std::string name,
           std::optional<std::filesystem::path> file, std::int64_t size,
           TQUploadingItemStatus initial = TQUploadingItemStatus::queued)
      : identifier_(std::move(identifier)),
        album_(std::move(album)),
        name_(std::move(name)),
        file_(std::move(file)),
        size_(size),
        status_(initial) {}

  std::string destinationFilename() const override { return name_; }
  std::string destinationUri() const override { return album_; }
  std::string uploadIdentifier() const override {
    // Relaxed order is enough because this is a bare tally that publishes no other data. It counts
    // through a const method, as the counter lives behind a pointer.
    if (identifierReads) identifierReads->fetch_add(1, std::memory_order_relaxed);
    return identifier_;
  }
  std::optional<std::string> filePath() const override {
    std::lock_guard lock(m_);
    // Empty until a preparation has succeeded or markPrepared was called, and also afterwards for
    // an item built without a file.
    if (!prepared_ || !file_) return std::nullopt;
    return file_->string();
  }
  std::int64_t fileSize() const override { return size_; }
  // The file is known without a preparation.
  void markPrepared() {
    std::lock_guard lock(m_);
    prepared_ = true;
  }
  TQUploadingItemStatus status() const override {
    std::lock_guard lock(m_);
    return status_;
  }
  // Applies a status and decides under the lock whether it ends the item's activity. The meter is
  // told after the lock is released, so the two mutexes are never held together here.
  void updateStatus(TQUploadingItemStatus status, std::optional<std::string> message) override {
    bool ends = false;
    {
      std::lock_guard lock(m_);
      const bool retrying = status_ == TQUploadingItemStatus::uploadRetryingOnce ||
                            status_ == TQUploadingItemStatus::uploadRetryingTwice;
      if (keepsRetryStatus && retrying &&
          (status == TQUploadingItemStatus::uploading ||
           status == TQUploadingItemStatus::preparing)) {
        // A dropped update leaves no trace: status, message and history stay as they were, so
        // timesGiven does not count it either.
        return;
      }
      const bool final = status == TQUploadingItemStatus::success ||
                         status == TQUploadingItemStatus::error ||
                         status == TQUploadingItemStatus::canceled;
      // Only the first final status after a preparation counts as an end. With success followed by
      // canceled, the second finds active_ false and the meter drops by one, not two; a final
      // status for an item that was never prepared does not touch the meter.
      ends = final && active_;
      if (ends) active_ = false;
      status_ = status;
      message_ = message;
      history_.emplace_back(status, std::move(message));
    }
    if (meter && ends) meter->ended();
  }
  // Calls the completion later from the global queue, never from inside this call. The item must
  // be owned by a shared_ptr, since the queued work holds one to keep it alive until then.
  void prepareForUpload(PrepareCompletion completion) override {
    std::chrono::milliseconds delay;
    bool begins = false;
    {
      std::lock_guard lock(m_);
      ++prepareCalls_;
      delay = prepareDelay_;
      // Preparing again before a final status, as a retry would, leaves the item active and is not
      // metered a second time.
      begins = !active_;
      active_ = true;
    }
    // An overridden duplicate starts without "preparing".
    if (meter && begins) meter->started();
    auto work = [self = shared_from_this(), completion = std::move(completion)] {
      OrvantaPlatform::ErrorPtr failure;
      {
        std::lock_guard lock(self->m_);
        // The failure is read when the work runs, while the delay was read at the call. A failure
        // set during the delay therefore still takes effect.
        failure = self->prepareFailure_;
        if (!failure) self->prepared_ = true;
      }
      // Runs outside the lock, so the completion can call status() or updateStatus() on this item
      // without blocking on a mutex that is not recursive.
      completion(!failure, failure);
    };
    OrvantaPlatform::DispatchQueue::global()->asyncAfter(delay, std::move(work));
  }

  std::vector<std::pair<TQUploadingItemStatus, std::optional<std::string>>> history() const {
    std::lock_guard lock(m_);
    return history_;
  }
  std::optional<std::string> message() const {
    std::lock_guard lock(m_);
    return message_;
  }
  int prepareCalls() const {
    std::lock_guard lock(m_);
    return prepareCalls_;
  }
  // How many times the status was given.
  int timesGiven(TQUploadingItemStatus status) const {
    // Counts updates only: the initial status passed to the constructor is not in the history.
    std::lock_guard lock(m_);
    return static_cast<int>(std::count_if(history_.begin(), history_.end(),
                                          [&](const auto& h) { return h.first == status; }));
  }

  void setPrepareFailure(OrvantaPlatform::ErrorPtr failure) {
    std::lock_guard lock(m_);
    prepareFailure_ = std::move(failure);
  }
  void setPrepareDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_);
    prepareDelay_ = delay;
  }

  // Set before the item is queued.
  std::shared_ptr<ActivityMeter> meter;
  // Keeps a retry status through "preparing" and "uploading".
  bool keepsRetryStatus = false;
  // Counts the reads of uploadIdentifier(), when set (before the item is queued).
  std::shared_ptr<std::atomic<long>> identifierReads;

 private:
  const std::string identifier_;
  const std::string album_;
  const std::string name_;
  const std::optional<std::filesystem::path> file_;
  const std::int64_t size_;
  // Guards the fields below it. The ones above are const and are read without it.
  mutable std::mutex m_;
  TQUploadingItemStatus status_;
  std::optional<std::string> message_;
  std::vector<std::pair<TQUploadingItemStatus, std::optional<std::string>>> history_;
  OrvantaPlatform::ErrorPtr prepareFailure_;
  std::chrono::milliseconds prepareDelay_{0};
  bool prepared_ = false;
  bool active_ = false;
  int prepareCalls_ = 0;
};

// Finds the items it was given; "broken" fails.
class TestItemProvider : public TQUploadingItemProvider {
 public:
  void add(const std::shared_ptr<TestItem>& item) {
    std::lock_guard lock(m_);
    // Adding a second item with the same identifier replaces the first. This read of the
    // identifier also shows up in identifierReads if the counter is already set.
    items_[item->uploadIdentifier()] = item;
  }
  OrvantaPlatform::Result<TQUploadingItemPtr> uploadingItem(
      const std::string& identifier) override {
    // Tested before the map, so an item added under this identifier can never be found.
    if (identifier == "broken") {
      return OrvantaPlatform::toError(TQUploadingItemProviderError::invalidIdentifier);
    }
    std::lock_guard lock(m_);
    auto it = items_.find(identifier);
    // An unknown identifier is a successful result holding a null pointer, which keeps "not found"
    // apart from a lookup that failed.
    return it == items_.end() ? TQUploadingItemPtr{} : TQUploadingItemPtr(it->second);
  }

 private:
  std::mutex m_;
  std::map<std::string, std::shared_ptr<TestItem>> items_;
};

}  // namespace OrvantaUploadingTest
