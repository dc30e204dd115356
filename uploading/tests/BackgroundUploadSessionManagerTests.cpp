/*
 * Exercises the background session manager from the creation of a task to its outcome, mostly with
 * real uploads against the emulator. A task enters the manager's table when it is created, starts
 * only on resume, and leaves the table on completion, before the delegate hears of it. Tests of
 * the network path therefore wait on the delegate's collectors or poll the table, while others
 * call the manager's session callbacks directly to produce events a real session would seldom
 * give. Tasks that are never resumed serve to keep entries in the table.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/platform/net/URLSession.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/uploading/BackgroundUploadSessionManager.h"
#include "orvanta/uploading/UploadRequest.h"
#include "orvanta/uploading/tests/BackgroundTestSupport.h"

using namespace OrvantaUploading;
using namespace OrvantaUploadingTest;
using OrvantaPlatform::URLSession;
using OrvantaPlatform::URLSessionPtr;
using OrvantaPlatform::URLSessionTaskPtr;
using OrvantaTesting::Collector;
using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;
using Errors = BackgroundUploadSessionErrors;

namespace {

// A session's delegate that hands every event on to a target set later: the
// session of an earlier run, whose events reach the manager made from it.
class ForwardingDelegate : public OrvantaPlatform::URLSessionDelegate {
 public:
  void setTarget(std::weak_ptr<OrvantaPlatform::URLSessionDelegate> target) {
    std::lock_guard lock(m_);
    target_ = std::move(target);
  }
  void didReceiveData(const URLSessionPtr& s, const URLSessionTaskPtr& t,
                      const OrvantaPlatform::Data& d) override {
    if (auto target = get()) target->didReceiveData(s, t, d);
  }
  void didCompleteWithError(const URLSessionPtr& s, const URLSessionTaskPtr& t,
                            const OrvantaPlatform::ErrorPtr& e) override {
    if (auto target = get()) target->didCompleteWithError(s, t, e);
  }
  void didSendBodyData(const URLSessionPtr& s, const URLSessionTaskPtr& t, std::int64_t a,
                       std::int64_t b, std::int64_t c) override {
    if (auto target = get()) target->didSendBodyData(s, t, a, b, c);
  }

 private:
  // Returns a strong reference and lets go of the mutex before the event is passed on. The target
  // cannot be destroyed in the middle of a call, and a slow handler does not block setTarget.
  std::shared_ptr<OrvantaPlatform::URLSessionDelegate> get() {
    std::lock_guard lock(m_);
    return target_.lock();
  }
  std::mutex m_;
  std::weak_ptr<OrvantaPlatform::URLSessionDelegate> target_;
};

using BackgroundUploadSessionManagerTest = BackgroundSessionTest;

// The first checks need no session, only the static call. The last two look at the fixture's
// manager: its session carries the identifier given in SetUp, and its table starts out empty.
TEST_F(BackgroundUploadSessionManagerTest, ConfigurationKeepsTheBackgroundFlags) {
  auto config = BackgroundUploadSessionManager::createBackgroundSessionConfig("a.b.uploading");
  EXPECT_EQ(config.identifier, "a.b.uploading");
  EXPECT_TRUE(config.allowsCellularAccess);
  EXPECT_EQ(config.timeoutIntervalForRequest, 300);
  EXPECT_FALSE(config.isDiscretionary);
  EXPECT_TRUE(config.sessionSendsLaunchEvents);
  EXPECT_TRUE(config.waitsForConnectivity);
  EXPECT_FALSE(config.sharedContainerIdentifier);
  EXPECT_EQ(manager_->urlSession()->configuration().identifier, "test.uploading");
  EXPECT_EQ(manager_->taskCount(), 0);
}

TEST_F(BackgroundUploadSessionManagerTest, UploadReportsProgressAndOutcomeUnderItsIdentifier) {
  OrvantaPlatform::ScopedLogCapture logs;
  auto task = manager_->uploadTask(request("one.jpg"), file("one.jpg", 256 * 1024), "upload-1");
  ASSERT_THAT(task, IsOk());
  EXPECT_EQ((*task)->taskDescription(), "upload-1");
  // The caller has to resume the task. The table already holds it at this point, so an upload is
  // known before its first byte is sent.
  EXPECT_EQ((*task)->state(), OrvantaPlatform::URLSessionTask::State::Suspended);
  EXPECT_TRUE(manager_->hasTask("upload-1"));
  // A prefix of a known identifier must not match.
  EXPECT_FALSE(manager_->hasTask("upload"));
  EXPECT_EQ(manager_->taskCount(), 1);
  (*task)->resume();

  ASSERT_TRUE(delegate_->completions.waitFor(1));
  auto done = delegate_->completions.values()[0];
  EXPECT_EQ(done.identifier, "upload-1");
  // The streamed text is evaluated only when the assertion fails, so the error is not dereferenced
  // on success.
  ASSERT_EQ(done.response.status(), UploadResponse::Status::success)
      << done.response.error()->debugDescription();
  auto uploads = emulator_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(done.response.imageUri(), uploads[0].imageUri);
  // One report, made when the table was already at 0: the entry is removed first, so a delegate
  // that asks for the count does not see the finished task.
  EXPECT_EQ(delegate_->countsSeen.values(), std::vector<int>{0});
  EXPECT_FALSE(manager_->hasTask("upload-1"));

  auto progress = delegate_->progress.values();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().identifier, "upload-1");
  // The body is the bare file, so the last report has 262144 of 262144 bytes, which the log prints
  // as 100.000 percent.
  EXPECT_EQ(progress.back().sent, 256 * 1024);
  EXPECT_EQ(progress.back().expected, 256 * 1024);
  EXPECT_TRUE(logs.contains("Added upload task entry: upload-1, id: "));
  EXPECT_TRUE(logs.contains("Removed upload task entry: upload-1, id: "));
  EXPECT_TRUE(logs.contains("percentComplete: 100.000"));
}

// A refused upload must not leave an entry behind, since no completion would ever arrive to remove
// it.
TEST_F(BackgroundUploadSessionManagerTest, MissingFileLeavesTheTableAlone) {
  OrvantaPlatform::ScopedLogCapture logs;
  auto missing = OrvantaPlatform::URL::fileURL((env_.root() / "gone.jpg").string());
  auto task = manager_->uploadTask(request("gone.jpg"), missing, "gone");
  EXPECT_THAT(task.error(), ErrorIs(Errors::fileDoesNotExist));
  EXPECT_EQ(manager_->taskCount(), 0);
  EXPECT_FALSE(manager_->hasTask("gone"));
  EXPECT_TRUE(logs.contains("[eror] upload file does not exist at " + missing.path()));
}

TEST_F(BackgroundUploadSessionManagerTest, EqualRequestIsRefusedButARebuiltOneIsNot) {
  auto photo = file("same.jpg");
  auto sameRequest = request("same.jpg");
  ASSERT_THAT(manager_->uploadTask(sameRequest, photo, "first"), IsOk());
  // The new identifier does not help: the refusal goes by the request, and "second" only gets in
  // once the request differs.
  auto again = manager_->uploadTask(sameRequest, photo, "second");
  EXPECT_THAT(again.error(), ErrorIs(Errors::uploadAlreadyExist));
  EXPECT_EQ(manager_->taskCount(), 1);

  // A fresh signature makes a different request for the same file.
  auto rebuilt = manager_->uploadTask(request("same.jpg"), photo, "second");
  ASSERT_THAT(rebuilt, IsOk());
  EXPECT_EQ(manager_->taskCount(), 2);
  EXPECT_TRUE(manager_->hasTask("second"));
}

// Looking for an equal request and adding the entry have to be one step. If they were separate,
// two threads could both find nothing and both make a task.
TEST_F(BackgroundUploadSessionManagerTest, EqualRequestsFromManyThreadsMakeOneTask) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 8;
  auto photo = file("race.jpg");
  for (int round = 0; round < kRounds; ++round) {
    // Made once per round and shared by the 8 threads. A request from an earlier round differs, so
    // it does not cause a refusal in this one.
    const auto same = request("race.jpg");
    std::atomic<int> made{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Holds the threads until all 8 are here, so that their calls overlap as much as possible.
        start.arrive_and_wait();
        if (manager_->uploadTask(same, photo, "race")) ++made;
      });
    }
    // Joining comes before the count is read and before the latch and the request, which the
    // threads use by reference, go out of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(made, 1) << "round " << round;
  }
  // One winner in each of 20 rounds gives 20 entries. They stay because no task is resumed, and
  // they all share the identifier "race", so identifiers need not be unique.
  EXPECT_EQ(manager_->taskCount(), kRounds);
}

// An identifier can stand for several tasks, and cancelling it must reach each of them while
// leaving "d" alone. Entries go away with the completion reports, not with the cancel call.
TEST_F(BackgroundUploadSessionManagerTest, CancelReachesEveryTaskOfTheIdentifierLater) {
  auto photo = file("c.jpg");
  for (int i = 0; i < 2; ++i)
    ASSERT_THAT(manager_->uploadTask(request("c.jpg"), photo, "c"), IsOk());
  ASSERT_THAT(manager_->uploadTask(request("d.jpg"), photo, "d"), IsOk());
  // Holds the session's reports back until the table has been read.
  OrvantaPlatform::DispatchSemaphore held(0);
  // The block refers to the local semaphore, so the test must not return before the signal below
  // has been given.
  manager_->urlSession()->delegateQueue()->async([&] { held.wait(); });
  // The reports read the table; a report made under the cancel's hold on it
  // would never return.
  manager_->cancelTask("c");
  // Still 3 because the two cancelled tasks have not been reported. Keep this an EXPECT: an ASSERT
  // that failed would return with the delegate queue still waiting on a destroyed semaphore.
  EXPECT_EQ(manager_->taskCount(), 3);
  held.signal();

  ASSERT_TRUE(delegate_->completions.waitFor(2));
  for (const auto& done : delegate_->completions.values()) {
    EXPECT_EQ(done.identifier, "c");
    EXPECT_EQ(done.response.status(), UploadResponse::Status::cancelled);
  }
  EXPECT_TRUE(eventually([&] { return manager_->taskCount() == 1; }));
  EXPECT_TRUE(manager_->hasTask("d"));
  // Cancels the remaining task, which brings the completions to 2 + 1 = 3. No task was resumed, so
  // the emulator has received nothing.
  manager_->cancelAllTasks();
  ASSERT_TRUE(delegate_->completions.waitFor(3));
  EXPECT_TRUE(eventually([&] { return manager_->taskCount() == 0; }));
  EXPECT_TRUE(emulator_->uploads().empty());
}

// Reports take their identifier from the task's description at the time of the event, not from the
// name given at creation. The description is cleared before resume so that no report can still
// carry "named".
TEST_F(BackgroundUploadSessionManagerTest, TaskWithoutDescriptionReportsNilThenEmpty) {
  auto task = manager_->uploadTask(request("n.jpg"), file("n.jpg"), "named");
  ASSERT_THAT(task, IsOk());
  (*task)->setTaskDescription(std::nullopt);
  (*task)->resume();
  ASSERT_TRUE(delegate_->completions.waitFor(1));
  EXPECT_EQ(delegate_->completions.values()[0].identifier, "");
  auto progress = delegate_->progress.values();
  ASSERT_FALSE(progress.empty());
  // Progress stands in "nil" for a missing description where the completion gives an empty string,
  // so the two cannot be matched by identifier.
  for (const auto& p : progress) EXPECT_EQ(p.identifier, "nil");
}

// A task can end without an error and still have no entry holding its response data. That must
// come out as a retriable network error with the cause underneath, not as a success.
TEST_F(BackgroundUploadSessionManagerTest, CompletionWithoutAnEntryIsARetriableMissingResponse) {
  OrvantaPlatform::ScopedLogCapture logs;
  // A task the table never held.
  auto other = URLSession::make(OrvantaPlatform::URLSessionConfiguration::defaultConfiguration());
  auto stranger = other->uploadTask(request("s.jpg"), file("s.jpg"));
  stranger->setTaskDescription("stranger");
  // Called directly with a null error, so the missing entry is the only thing that can make this
  // outcome a failure.
  manager_->didCompleteWithError(manager_->urlSession(), stranger, nullptr);
  other->invalidateAndCancel();

  ASSERT_TRUE(delegate_->completions.waitFor(1));
  auto done = delegate_->completions.values()[0];
  EXPECT_EQ(done.identifier, "stranger");
  EXPECT_EQ(done.response.status(), UploadResponse::Status::retriableError);
  EXPECT_THAT(done.response.error(), ErrorIs(UploadError::network));
  ASSERT_TRUE(done.response.error()->underlying);
  EXPECT_THAT(done.response.error()->underlying, ErrorIs(Errors::missingResponseData));
  EXPECT_TRUE(logs.contains("missing response data for background auto upload task: stranger"));
  // Removal logs even when it finds nothing, with "nil" and -1 in place of the entry's values.
  EXPECT_TRUE(logs.contains("Removed upload task entry: nil, id: -1, count: 0"));
}

TEST_F(BackgroundUploadSessionManagerTest, ProgressLogNeverDividesByZero) {
  OrvantaPlatform::ScopedLogCapture logs;
  auto task = manager_->uploadTask(request("p.jpg"), file("p.jpg"), "p");
  ASSERT_THAT(task, IsOk());
  // The arguments are the bytes just sent, the total so far and the total expected: 512 of 1024
  // logs 50.000. The task is not resumed, so no real progress mixes in.
  manager_->didSendBodyData(manager_->urlSession(), *task, 512, 512, 1024);
  // With an expected total of 0 the percentage must come out as 0.000 instead of the result of 0 /
  // 0.
  manager_->didSendBodyData(manager_->urlSession(), *task, 0, 0, 0);
  EXPECT_TRUE(logs.contains("totalBytesExpectedToSend: 1024, percentComplete: 50.000"));
  EXPECT_TRUE(logs.contains("totalBytesExpectedToSend: 0, percentComplete: 0.000"));
  ASSERT_TRUE(delegate_->progress.waitFor(2));
  // Only the logged percentage is special; the delegate still gets the 0 it was sent.
  EXPECT_EQ(delegate_->progress.values()[1].expected, 0);
}

TEST_F(BackgroundUploadSessionManagerTest, BackgroundCompletionHandlerRunsOnce) {
  std::atomic<int> calls{0};
  manager_->setBackgroundCompletionHandler([&] { ++calls; });
  // The first report uses up the handler and the second finds none. The count is read without
  // waiting, so the handler must have run by the time the call returns.
  manager_->didFinishEventsForBackgroundSession(manager_->urlSession());
  manager_->didFinishEventsForBackgroundSession(manager_->urlSession());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(manager_->backgroundCompletionHandler());
}

// Sets handlers on one thread while another reports. Taking the handler and clearing it must be
// one step, or a handler could run twice or a newly set one could be lost.
TEST_F(BackgroundUploadSessionManagerTest, HandlerMaySwapWhileTheSessionReportsItsEvents) {
  constexpr int kHandlers = 200;
  // Sized once and never grown, because the handlers keep a reference to it and atomics cannot be
  // moved.
  std::vector<std::atomic<int>> calls(kHandlers);
  std::thread registering([&] {
    for (int i = 0; i < kHandlers; ++i) {
      manager_->setBackgroundCompletionHandler([&calls, i] { ++calls[i]; });
    }
  });
  for (int i = 0; i < kHandlers; ++i) {
    manager_->didFinishEventsForBackgroundSession(manager_->urlSession());
  }
  registering.join();
  // Made after the join, so it sees a final handler that was set too late for the loop above.
  manager_->didFinishEventsForBackgroundSession(manager_->urlSession());
  // Zero is allowed: a handler that is replaced before the next report never runs.
  for (int i = 0; i < kHandlers; ++i) EXPECT_LE(calls[i], 1) << "handler " << i;
  // The last one set runs at the latest with the last report.
  EXPECT_EQ(calls[kHandlers - 1], 1);
}

// Dropping the fixture's reference leaves no delegate to report to. The upload must still finish
// and its entry must still go, or the table would grow with each outcome nobody hears.
TEST_F(BackgroundUploadSessionManagerTest, WithoutADelegateOutcomesAreDropped) {
  delegate_.reset();
  auto task = manager_->uploadTask(request("x.jpg"), file("x.jpg"), "x");
  ASSERT_THAT(task, IsOk());
  (*task)->resume();
  // Polls the table because there is no completion to wait for.
  EXPECT_TRUE(eventually([&] { return manager_->taskCount() == 0; }));
  EXPECT_EQ(emulator_->uploads().size(), 1u);
}

// Covers a relaunch, where the session outlives the manager that filled it. A new manager has to
// rebuild its table from the tasks the session holds, with each description serving as the
// identifier.
TEST_F(BackgroundUploadSessionManagerTest, AdoptsTheUploadTasksASessionAlreadyHolds) {
  OrvantaPlatform::ScopedLogCapture logs;
  auto forwarder = std::make_shared<ForwardingDelegate>();
  auto earlier = URLSession::make(
      BackgroundUploadSessionManager::createBackgroundSessionConfig("test.earlier"), forwarder);
  std::vector<URLSessionTaskPtr> pending;
  for (const char* name : {"a.jpg", "b.jpg"}) {
    auto task = earlier->uploadTask(request(name), file(name));
    task->setTaskDescription(std::string("earlier-") + name);
    pending.push_back(task);
  }
  // This data task and the download below are there to be ignored: the session holds four tasks,
  // and the manager must take in only the two uploads.
  auto data = earlier->dataTask(OrvantaPlatform::URLRequest(
      *OrvantaPlatform::URL::parse("https://api." + emulator_->domain() + "/api/v2!authuser")));
  auto download = earlier->downloadTask(OrvantaPlatform::URLRequest(
      *OrvantaPlatform::URL::parse("https://www." + emulator_->domain() + "/")));

  auto adopter = std::make_shared<RecordingDelegate>();
  auto manager = BackgroundUploadSessionManager::make(
      adopter, BackgroundUploadSessionManager::createBackgroundSessionConfig("test.earlier"),
      earlier);
  // Set before the pending tasks are resumed, so none of their events reaches the forwarder while
  // it has no target.
  forwarder->setTarget(manager);
  // Polled rather than read once, since adoption may finish after make has returned.
  ASSERT_TRUE(eventually([&] { return manager->taskCount() == 2; }));
  EXPECT_EQ(manager->urlSession(), earlier);
  EXPECT_TRUE(manager->hasTask("earlier-a.jpg"));
  EXPECT_TRUE(manager->hasTask("earlier-b.jpg"));
  EXPECT_TRUE(eventually([&] {
    return logs.contains("Adding existing tasks found in urlSession: earlier-a.jpg") &&
           logs.contains("Adding existing tasks found in urlSession: earlier-b.jpg");
  }));
  EXPECT_TRUE(logs.contains("Added upload task entry: earlier-b.jpg, id: "));

  for (auto& task : pending) task->resume();
  ASSERT_TRUE(adopter->completions.waitFor(2));
  for (const auto& done : adopter->completions.values()) {
    EXPECT_TRUE(done.identifier == "earlier-a.jpg" || done.identifier == "earlier-b.jpg");
    EXPECT_EQ(done.response.status(), UploadResponse::Status::success);
  }
  EXPECT_EQ(manager->taskCount(), 0);
  EXPECT_EQ(emulator_->uploads().size(), 2u);
  // Cancelled only after the checks, so that the end of these two tasks cannot disturb the
  // completions and counts above.
  data->cancel();
  download->cancel();
  // TearDown knows only the fixture's own manager, so this one has to be shut down here.
  manager->invalidateAndCancel();
}

// Needs no emulator, as nothing is sent. The session was built from the default configuration, yet
// the manager must keep it as given and still return the configuration "f" it was passed.
TEST(BackgroundUploadSessionManagerFactory, MakesAManagerWithTheArguments) {
  auto session = URLSession::make(OrvantaPlatform::URLSessionConfiguration::defaultConfiguration());
  auto delegate = std::make_shared<RecordingDelegate>();
  auto manager = BackgroundUploadSessionManagerFactory().createInstance(
      delegate, BackgroundUploadSessionManager::createBackgroundSessionConfig("f"), session);
  EXPECT_EQ(manager->urlSession(), session);
  EXPECT_EQ(manager->delegate(), delegate);
  EXPECT_EQ(manager->urlSessionConfig().identifier, "f");
  session->invalidateAndCancel();
}

}  // namespace
