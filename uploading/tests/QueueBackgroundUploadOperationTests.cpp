/*
 * Tests an operation that obtains a file, builds an upload request and hands it to the background
 * upload manager, finishing at the hand-over and not at the end of the upload. The fixture builds
 * operations against the manager, queue and delegate of its base class, and counts in finishes_
 * how often they report being finished. The tests follow one path: a successful hand-over, a table
 * of failures at its steps, a cancel before it, a cancel and a retry after it, and a delayed
 * start. Injected upload delays keep a task running long enough to be inspected.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "orvanta/foundation/core/FileURL.h"
#include "orvanta/foundation/networking/NetworkError.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/uploading/QueueBackgroundUploadOperation.h"
#include "orvanta/uploading/tests/BackgroundTestSupport.h"

using namespace OrvantaUploading;
using namespace OrvantaUploadingTest;
using OrvantaNetworking::RunnableConditions;
using OrvantaPlatform::URLSessionTask;
using OrvantaTesting::ErrorIs;
using OrvantaTesting::Fault;
using OpError = QueueBackgroundUploadOperation::OperationError;

namespace {

// Holds the handler until the test releases it.
class HeldFileProvider : public OrvantaCore::FileURLProvider {
 public:
  // Only stores the handler and does not answer, which keeps the operation waiting for its file.
  // The lock is needed because the operation may call from another thread while the test polls
  // holding().
  void getFileURL(OrvantaCore::FileURLHandler handler) override {
    std::lock_guard lock(m_);
    handler_ = std::move(handler);
  }
  void cleanupFileURL() override {}
  bool holding() {
    std::lock_guard lock(m_);
    return static_cast<bool>(handler_);
  }
  // Call this only once holding() is true, since there is no handler to run before that.
  void release(std::filesystem::path file) {
    // The handler is moved out under the lock and called after it is released. Called under the
    // lock, a handler that came back to this provider would deadlock, as the mutex is not
    // recursive.
    OrvantaCore::FileURLHandler handler;
    {
      std::lock_guard lock(m_);
      handler = std::move(handler_);
    }
    handler(std::move(file));
  }

 private:
  std::mutex m_;
  OrvantaCore::FileURLHandler handler_;
};

struct NoDestination : UploadDestinationProvider {
  std::optional<UploadDestination> uploadDestination() const override { return std::nullopt; }
};

class QueueBackgroundUploadOperationTest : public BackgroundSessionTest {
 public:
  // Without a destination the upload goes to the album node of the fixture. The task identifier is
  // "id-" plus the name, which is how the tests find the task again in the manager.
  std::shared_ptr<QueueBackgroundUploadOperation> operation(
      std::shared_ptr<OrvantaCore::FileURLProvider> file, const std::string& name,
      std::shared_ptr<UploadDestinationProvider> destination = nullptr) {
    if (!destination) {
      destination = std::make_shared<UploadDestination>(UploadDestination::node(albumUri_));
    }
    auto op = QueueBackgroundUploadOperation::make(std::move(file), std::move(destination), name,
                                                   manager_, "id-" + name, "test.uploading",
                                                   RunnableConditions::alwaysRun());
    op->addObserver([this](OrvantaPlatform::Operation& o, const std::string& key,
                           OrvantaPlatform::Operation::Change change) {
      // Counts only the notification after the change, and only with the operation really
      // finished, so a second finish would show as a count of 2.
      if (key == OrvantaPlatform::Operation::kIsFinished &&
          change == OrvantaPlatform::Operation::Change::Did && o.isFinished()) {
        ++finishes_;
      }
    });
    return op;
  }

  std::shared_ptr<OrvantaCore::FileURL> fileNamed(const std::string& name) {
    return std::make_shared<OrvantaCore::FileURL>(writeFile(name, randomBytes(4096, 5)));
  }

  // A failed assertion in a helper leaves only the helper. The calling tests go on, and therefore
  // check for a result before they use it.
  void run(const std::shared_ptr<QueueBackgroundUploadOperation>& op) {
    queue_->addOperation(op);
    ASSERT_TRUE(op->waitUntilFinished(20s));
  }

  // Atomic because the observer can run on a thread other than the one reading the count.
  std::atomic<int> finishes_{0};
};

TEST_F(QueueBackgroundUploadOperationTest, HandsTheUploadOverAndFinishesAtOnce) {
  // The delay keeps the upload running while the checks after run() look at it. Without it the
  // task could complete before its Running state is read.
  injectUploadFault(Fault::delayed(1500ms));
  auto op = operation(fileNamed("h.jpg"), "h.jpg");
  run(op);
  auto result = op->result();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok()) << result->error()->debugDescription();
  const auto& task = result->value();
  EXPECT_EQ(task->taskDescription(), "id-h.jpg");
  EXPECT_EQ(task->state(), URLSessionTask::State::Running);
  EXPECT_TRUE(delegate_->completions.values().empty());
  EXPECT_TRUE(manager_->hasTask("id-h.jpg"));

  // From here on the upload itself is awaited. Its end reaches the delegate and must not finish
  // the operation a second time, so the count stays at 1.
  ASSERT_TRUE(delegate_->completions.waitFor(1));
  auto done = delegate_->completions.values()[0];
  EXPECT_EQ(done.identifier, "id-h.jpg");
  EXPECT_EQ(done.response.status(), UploadResponse::Status::success);
  EXPECT_EQ(finishes_, 1);

  OrvantaNetworking::NetworkOperation& scheduled = *op;
  EXPECT_EQ(scheduled.identifier(), "QueueBackgroundUploadOperation");
  EXPECT_EQ(scheduled.info(), OrvantaNetworking::AnyHashable("test.uploading"));
  EXPECT_EQ(scheduled.retryCount(), 0);
  EXPECT_FALSE(scheduled.runtime());
}

// One way to fail and the error expected from it. The arranging function receives the fixture as
// an argument because the table exists apart from any running test. An empty underlyingDomain or
// logged text means that this part is not checked.
struct FailureCase {
  // Also becomes part of the gtest name, so it has to be unique in the table and made of letters,
  // digits or underscores.
  const char* name;
  // Makes the operation and whatever makes it fail.
  std::function<std::shared_ptr<QueueBackgroundUploadOperation>(
      QueueBackgroundUploadOperationTest&)>
      arrange;
  std::string domain;
  long code;
  // The underlying error, when there must be one.
  std::string underlyingDomain;
  long underlyingCode;
  std::string logged;
};

// gtest uses this to print the parameter; without it the struct would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const FailureCase& c) {
  return os << c.name;
}

class QueueBackgroundUploadFailure : public QueueBackgroundUploadOperationTest,
                                     public ::testing::WithParamInterface<FailureCase> {};

const char* kOpDomain = "OrvantaUploading.QueueBackgroundUploadOperation.OperationError";

TEST_P(QueueBackgroundUploadFailure, EndsWithTheErrorAndNoTask) {
  const auto& c = GetParam();
  // Capturing starts before the operation is made, so that messages from any step are seen.
  OrvantaPlatform::ScopedLogCapture logs;
  auto op = c.arrange(*this);
  run(op);
  auto result = op->result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_THAT(result->error(), ErrorIs(c.domain, c.code));
  if (!c.underlyingDomain.empty()) {
    ASSERT_TRUE(result->error()->underlying);
    EXPECT_THAT(result->error()->underlying, ErrorIs(c.underlyingDomain, c.underlyingCode));
  }
  if (!c.logged.empty()) {
    EXPECT_TRUE(logs.contains(c.logged)) << c.logged;
  }
  // Whatever step failed, no task may stay registered, no upload request may have gone out, and
  // the operation still finishes exactly once.
  EXPECT_EQ(manager_->taskCount(), 0);
  EXPECT_EQ(finishes_, 1);
  EXPECT_TRUE(uploadRequests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, QueueBackgroundUploadFailure,
    ::testing::Values(FailureCase{"NoDestination",
                                  [](QueueBackgroundUploadOperationTest& f) {
                                    return f.operation(f.fileNamed("a.jpg"), "a.jpg",
                                                       std::make_shared<NoDestination>());
                                  },
                                  kOpDomain, 2, "", 0, "Missing upload destination."},
                      FailureCase{"FileProviderFailed",
                                  [](QueueBackgroundUploadOperationTest& f) {
                                    auto file =
                                        std::make_shared<CountingFileProvider>("/nonexistent");
                                    // The provider's own error has to survive as the underlying
                                    // one beneath the operation's error 1.
                                    file->failure = OrvantaPlatform::makeError("Test.Provider", 7);
                                    return f.operation(file, "b.jpg");
                                  },
                                  kOpDomain, 1, "Test.Provider", 7, ""},
                      FailureCase{"EmptyFileNameIsAnInvalidParameter",
                                  [](QueueBackgroundUploadOperationTest& f) {
                                    // The empty name is refused while the request is built. That
                                    // error is passed on as a network error, not wrapped in the
                                    // operation's own domain.
                                    return f.operation(f.fileNamed("c.jpg"), "");
                                  },
                                  "OrvantaNetworking.NetworkError", 1, "", 0,
                                  "Failed to create upload request: OrvantaAPI.TQAPI.UploadError"},
                      FailureCase{"FileDeletedBeforeTheRun",
                                  [](QueueBackgroundUploadOperationTest& f) {
                                    auto file = f.fileNamed("d.jpg");
                                    // The file is removed before the run but its path is still
                                    // handed out, so the failure comes from the background session
                                    // at the hand-over.
                                    std::filesystem::remove(file->path());
                                    return f.operation(file, "d.jpg");
                                  },
                                  kOpDomain, 0, "OrvantaUploading.BackgroundUploadSessionErrors", 0,
                                  "[eror] upload file does not exist at "}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(QueueBackgroundUploadOperationTest, CancelWhileTheFileIsPreparedHandsNothingOver) {
  auto file = std::make_shared<HeldFileProvider>();
  auto op = operation(file, "held.jpg");
  queue_->addOperation(op);
  // The cancel has to arrive while the file is outstanding; cancelling earlier would test an
  // operation that never asked for it.
  ASSERT_TRUE(eventually([&] { return file->holding(); }));
  op->cancel();
  // The operation finishes without waiting for the provider, which still holds the handler at this
  // point.
  EXPECT_TRUE(op->isFinished());
  // The late file must be ignored: it may neither start an upload nor set a result, nor finish the
  // operation again.
  file->release(writeFile("held.jpg", "bytes"));

  EXPECT_FALSE(op->result());
  EXPECT_EQ(finishes_, 1);
  EXPECT_EQ(manager_->taskCount(), 0);
  EXPECT_TRUE(uploadRequests().empty());
}

TEST_F(QueueBackgroundUploadOperationTest, OnlyARetryCancelsAHandedOverUpload) {
  injectUploadFault(Fault::delayed(3000ms));
  auto op = operation(fileNamed("r.jpg"), "r.jpg");
  run(op);
  ASSERT_TRUE(op->result() && op->result()->ok());
  // Keeps a hold on the task, because prepareForRetry clears the operation's result.
  auto task = op->result()->value();

  // The operation is already finished here, so this cancel must leave the running upload alone.
  op->cancel();
  EXPECT_EQ(task->state(), URLSessionTask::State::Running);
  EXPECT_TRUE(manager_->hasTask("id-r.jpg"));

  // Makes the operation ready for another run and cancels the earlier upload, so that the same
  // file is not sent twice. The delegate sees that upload end as cancelled.
  op->prepareForRetry();
  EXPECT_TRUE(op->isReady());
  EXPECT_FALSE(op->result());
  ASSERT_TRUE(delegate_->completions.waitFor(1));
  EXPECT_EQ(delegate_->completions.values()[0].response.status(),
            UploadResponse::Status::cancelled);
}

TEST_F(QueueBackgroundUploadOperationTest, ResumingADelayedStartWakesTheQueue) {
  auto op = operation(fileNamed("w.jpg"), "w.jpg");
  op->setDelayOperationStart(true);
  queue_->addOperation(op);
  // The short wait has to time out, which shows that the delay really holds the operation back.
  EXPECT_FALSE(op->waitUntilFinished(200ms));
  // Nothing else is added to the queue afterwards, so the resume itself has to make the queue look
  // at the operation again.
  op->resumeDelayedStart();
  ASSERT_TRUE(op->waitUntilFinished(20s));
  EXPECT_TRUE(op->result() && op->result()->ok());
}

}  // namespace
