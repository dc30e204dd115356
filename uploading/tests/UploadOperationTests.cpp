/*
 * Uploads files and data to an emulated service and checks what arrives there, which result the
 * operation keeps, and what cancelling or retrying leaves behind. The fixture makes an album, and
 * operations are built with that album as their usual destination. Operations go through the
 * fixture's queue. Faults are arranged before an operation is queued, because the emulator applies
 * them to the upload that follows. Results and recorded requests are read after the operation has
 * finished.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "orvanta/foundation/core/DataProvider.h"
#include "orvanta/foundation/core/FileURL.h"
#include "orvanta/foundation/networking/RunnableConditions.h"
#include "orvanta/platform/base/Error.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/uploading/DataUploadOperation.h"
#include "orvanta/uploading/FileUploadOperation.h"
#include "orvanta/uploading/QueueBackgroundUploadOperation.h"
#include "orvanta/uploading/UploadRequest.h"
#include "orvanta/uploading/tests/UploadTestSupport.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace OrvantaUploading;
using namespace OrvantaUploadingTest;
using OrvantaNetworking::RunnableConditions;
using OrvantaTesting::Fault;
using OperationError = AbstractUploadOperation::OperationError;

namespace {

// The tests expect three codes under this domain: 0 with the service's own error wrapped inside, 1
// for a missing destination, and 2 when no request could be made.
const char* kOperationErrorDomain = "OrvantaUploading.AbstractUploadOperation.OperationError";
// Stands for any code of the expected domain.
constexpr long kAnyCode = -424242;

// Adds to the emulator fixture an album to upload into, a factory for file uploads and a helper
// that runs one to its end.
class UploadOperationTest : public UploadEmulatorTest {
 protected:
  // A fatal failure in the base SetUp() returns only from that function, so it has to be asked for
  // here before the album is made. A fatal failure in this method keeps the test body from
  // running, so test bodies can rely on a non-empty albumUri_.
  void SetUp() override {
    UploadEmulatorTest::SetUp();
    if (HasFatalFailure()) return;
    albumUri_ = createAlbum("Uploads", "Uploads");
    ASSERT_FALSE(albumUri_.empty());
  }

  // A null destination is replaced by the fixture's album. A test that wants no destination must
  // therefore pass a provider that returns nullopt, not a null pointer.
  std::shared_ptr<FileUploadOperation> fileUpload(
      std::shared_ptr<OrvantaCore::FileURLProvider> file, const std::string& name,
      std::shared_ptr<UploadDestinationProvider> destination = nullptr) {
    if (!destination) {
      destination = std::make_shared<UploadDestination>(UploadDestination::node(albumUri_));
    }
    return FileUploadOperation::make(std::move(file), std::move(destination), name, session_,
                                     "FileUploadOperation", RunnableConditions::alwaysRun());
  }

  // Runs the operation on the queue and waits until it has finished.
  void run(const std::shared_ptr<AbstractUploadOperation>& op) {
    // On a timeout the ASSERT below leaves only this helper, and the calling test goes on. Callers
    // must still check that a result exists before they look into it.
    queue_->addOperation(op);
    ASSERT_TRUE(op->waitUntilFinished(20s));
  }

  std::string albumUri_;
};

TEST_F(UploadOperationTest, FileLandsByteIdenticalWithHeadersInOrder) {
  const std::string bytes = randomBytes(300 * 1024, 1);
  auto file = std::make_shared<CountingFileProvider>(writeFile("photo.jpg", bytes));
  auto op = fileUpload(file, "my photo.jpg");

  // Guards progressSeen, which the observer fills while the test waits. The observer captures by
  // reference, so it holds no shared_ptr to the operation that owns it, but the locals must stay
  // alive while it can be called.
  std::mutex m;
  std::vector<double> progressSeen;
  op->addObserver([&](OrvantaPlatform::Operation&, const std::string& key,
                      OrvantaPlatform::Operation::Change change) {
    // Keeps only the notice that follows a progress change, so that op->progress() below reads the
    // new value.
    if (key != AbstractUploadOperation::kProgressKey ||
        change != OrvantaPlatform::Operation::Change::Did) {
      return;
    }
    std::lock_guard lock(m);
    progressSeen.push_back(op->progress());
  });
  run(op);

  auto result = op->result();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok()) << result->error()->debugDescription();
  EXPECT_EQ((*result)->status(), UploadResponse::Status::success);
  EXPECT_EQ(op->progress(), 1.0);
  // An upload that runs through cleans up its file once; one cancelled under way does so twice, as
  // a later test shows.
  EXPECT_EQ(file->cleanups, 1);

  auto uploads = emulator_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].bytes, bytes);
  // The expected digest is taken from a second file holding the same bytes. The name plays no part
  // in it.
  EXPECT_EQ(uploads[0].md5, OrvantaCore::md5(writeFile("copy.jpg", bytes)).value());
  EXPECT_EQ(uploads[0].fileName, "my photo.jpg");
  EXPECT_EQ((*result)->imageUri(), uploads[0].imageUri);
  EXPECT_EQ((*result)->albumImageUri(), uploads[0].albumImageUri);

  auto sent = uploadRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  // The space is percent-encoded in the path, while the file name the service recorded above keeps
  // it as it is.
  EXPECT_EQ(sent[0].path, "/my%20photo.jpg");
  const std::vector<std::string> ordered = {
      "X-Orva-FileName", "X-Orva-Version", "X-Orva-ResponseType", "X-Orva-Uploader",
      "User-Agent",      "X-Orva-NodeUri", "Authorization"};
  // Collects the listed headers in the order they were sent and passes over others. A header that
  // is missing, repeated, out of place or spelled in another case makes this list differ from the
  // expected one.
  std::vector<std::string> names;
  for (const auto& [name, value] : sent[0].headers) {
    if (std::find(ordered.begin(), ordered.end(), name) != ordered.end()) names.push_back(name);
  }
  EXPECT_EQ(names, ordered);
  EXPECT_EQ(sent[0].header("X-Orva-NodeUri"), albumUri_);

  std::lock_guard lock(m);
  ASSERT_FALSE(progressSeen.empty());
  // Equal neighbours are allowed: progress may be reported twice at the same value but must not go
  // back.
  EXPECT_TRUE(std::is_sorted(progressSeen.begin(), progressSeen.end()));

  OrvantaNetworking::NetworkOperation& scheduled = *op;
  EXPECT_EQ(scheduled.identifier(), "FileUploadOperation");
}

// One arranged answer and the outcome expected of it. When success is true the error fields are
// not looked at.
struct OutcomeCase {
  const char* name;
  std::function<void(OrvantaTesting::Emulator&)> arrange;
  bool success;
  // Expected failure, and the error wrapped inside it (empty: none).
  std::string domain;
  long code;
  std::string wrappedDomain;
  long wrappedCode;
};

// GoogleTest prints the parameter with this in its messages; the std::function inside has no
// readable form of its own.
std::ostream& operator<<(std::ostream& os, const OutcomeCase& c) {
  return os << c.name;
}

// TEST_P needs the parameter interface beside the fixture. TestWithParam would not do here, since
// it brings in a second Test base.
class UploadOutcome : public UploadOperationTest,
                      public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(UploadOutcome, ClassifiesTheServiceAnswer) {
  const auto& c = GetParam();
  // Must come before the upload is queued, or the upload could be answered before the fault is in
  // place.
  c.arrange(*emulator_);
  auto op = fileUpload(
      std::make_shared<OrvantaCore::FileURL>(writeFile("a.jpg", randomBytes(4096, 2))), "a.jpg");
  run(op);

  auto result = op->result();
  ASSERT_TRUE(result);
  if (c.success) {
    ASSERT_TRUE(result->ok()) << result->error()->debugDescription();
    EXPECT_TRUE((*result)->imageUri());
    return;
  }
  ASSERT_FALSE(result->ok());
  const auto& error = result->error();
  EXPECT_THAT(error, ErrorIs(c.domain, c.code));
  // Rows that name no wrapped domain end here, so the wrapped error and the final progress are
  // checked only for the others.
  if (c.wrappedDomain.empty()) return;
  ASSERT_TRUE(error->underlying);
  EXPECT_EQ(error->underlying->domain, c.wrappedDomain);
  if (c.wrappedCode != kAnyCode) {
    EXPECT_EQ(error->underlying->code, c.wrappedCode);
  }
  EXPECT_EQ(op->progress(), 0);
}

// Service codes 5 and 63 are expected inside operation error 0, while 62 and 99 surface without
// that outer error.
INSTANTIATE_TEST_SUITE_P(
    Faults, UploadOutcome,
    ::testing::Values(
        OutcomeCase{"ServerErrorWithSystemErrorCodeIsTerminal",
                    [](OrvantaTesting::Emulator& e) { injectUpload(e, Fault::withStatus(500)); },
                    false, kOperationErrorDomain, 0, "OrvantaUploading.UploadAPIError", 5},
        OutcomeCase{
            "ServerErrorStatusWithSuccessBodySucceeds",
            [](OrvantaTesting::Emulator& e) {
              // The body outweighs the status: a 500 whose JSON says ok and carries both URIs
              // counts as a success.
              injectUpload(
                  e, Fault::withStatus(
                         500,
                         R"({"stat":"ok","Image":{"AlbumImageUri":"/a/i-0","ImageUri":"/i-0"}})"));
            },
            true, "", 0, "", 0},
        OutcomeCase{"MalformedJSONIsNotVerifiable",
                    [](OrvantaTesting::Emulator& e) {
                      injectUpload(e, Fault::ofKind(Fault::Kind::MalformedJSON));
                    },
                    false, "OrvantaUploading.UploadError", 4, "", 0},
        OutcomeCase{"DroppedConnectionIsANetworkError",
                    [](OrvantaTesting::Emulator& e) {
                      // No answer arrives at all, so the wrapped error comes from the URL loading
                      // domain. Only that domain is compared; the code is left open with kAnyCode.
                      injectUpload(e, Fault::ofKind(Fault::Kind::DropRequest));
                    },
                    false, "OrvantaUploading.UploadError", 1, "NSURLErrorDomain", kAnyCode},
        OutcomeCase{"FullAlbumIsTerminal",
                    [](OrvantaTesting::Emulator& e) {
                      // Acts on the album made in SetUp(): with its count at 5000 the upload is
                      // refused with code 63. A failing ASSERT here leaves only the lambda, and
                      // the upload still runs.
                      ASSERT_TRUE(e.setAlbumImageCount("alice", "Uploads", 5000));
                    },
                    false, kOperationErrorDomain, 0, "OrvantaUploading.UploadAPIError", 63},
        OutcomeCase{"NoFileIsPassedOnPlain",
                    [](OrvantaTesting::Emulator& e) {
                      injectUpload(e, Fault::withStatus(200, R"({"stat":"fail","code":62})"));
                    },
                    false, "OrvantaUploading.UploadAPIError", 62, "", 0},
        OutcomeCase{"UnknownCodeIsPassedOnPlain",
                    [](OrvantaTesting::Emulator& e) {
                      // The number 99 does not become the error's code. An unlisted code changes
                      // the domain and is reported there as 1.
                      injectUpload(e, Fault::withStatus(200, R"({"stat":"fail","code":99})"));
                    },
                    false, "OrvantaUploading.UnknownUploadAPIError", 1, "", 0}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(UploadOperationTest, FailsBeforeSendingWithoutDestinationRequestOrFile) {
  struct NoDestination : UploadDestinationProvider {
    // Gets past the default in fileUpload(), since the provider exists but has nothing to give.
    std::optional<UploadDestination> uploadDestination() const override { return std::nullopt; }
  };
  auto path = writeFile("b.jpg", "bytes");

  // Starts before the operations are made, so messages from making them and from running them are
  // both caught.
  OrvantaPlatform::ScopedLogCapture logs;
  auto noDestination = fileUpload(std::make_shared<OrvantaCore::FileURL>(path), "b.jpg",
                                  std::make_shared<NoDestination>());
  auto noName = fileUpload(std::make_shared<OrvantaCore::FileURL>(path), "");
  auto missingFile = std::make_shared<CountingFileProvider>(path);
  // The path does exist; the failure comes from the provider and not from the disk.
  missingFile->failure = OrvantaPlatform::makeError("Test.Provider", 9);
  auto noFile = fileUpload(missingFile, "b.jpg");
  for (const auto& op : {noDestination, noName, noFile}) run(op);

  auto expectFailure = [](const std::shared_ptr<FileUploadOperation>& op, const char* domain,
                          long code) {
    auto result = op->result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->ok());
    EXPECT_THAT(result->error(), ErrorIs(domain, code));
  };
  expectFailure(noDestination, kOperationErrorDomain, 1);
  expectFailure(noName, kOperationErrorDomain, 2);
  // The request's own error says why it could not be made.
  EXPECT_THAT(noName->result()->error()->underlying, ErrorIs("OrvantaAPI.TQAPI.UploadError", 1));
  expectFailure(noFile, "OrvantaUploading.FileUploadOperation.OperationError", 0);
  EXPECT_TRUE(logs.contains("Missing upload destination."));
  EXPECT_TRUE(logs.contains("Invalid destination filename for upload: "));
  EXPECT_TRUE(logs.contains("Missing file to upload. Error: "));
  // The three operations must fail before anything is sent, so the emulator has seen no upload
  // request.
  EXPECT_TRUE(uploadRequests().empty());
}

TEST_F(UploadOperationTest, CancelBeforeStartRunsNothing) {
  auto op = fileUpload(std::make_shared<OrvantaCore::FileURL>(writeFile("c.jpg", "c")), "c.jpg");
  // The cancelled operation is still queued and must still finish, with neither a result nor a
  // request.
  op->cancel();
  run(op);
  EXPECT_FALSE(op->result());
  EXPECT_TRUE(uploadRequests().empty());
}

TEST_F(UploadOperationTest, CancelDuringUploadFinishesAtOnceAndIgnoresTheLateAnswer) {
  // The time limits below stay under this delay: finishing within 500 ms and the second clean-up
  // within a further 1500 ms cannot have been brought about by an answer held for 3000 ms.
  injectUploadFault(Fault::delayed(3000ms));
  auto file = std::make_shared<CountingFileProvider>(writeFile("d.jpg", randomBytes(64 * 1024, 3)));
  auto op = fileUpload(file, "d.jpg");
  queue_->addOperation(op);
  // The body has been sent; the answer is held back.
  ASSERT_TRUE(eventually([&] { return op->progress() >= 1.0; }));

  const auto cancelledAt = std::chrono::steady_clock::now();
  op->cancel();
  ASSERT_TRUE(op->waitUntilFinished(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 500ms);
  // The clean-up of cancel(), then that of the task's end, which the cancel
  // brought well before the held-back answer.
  ASSERT_TRUE(eventually([&] { return file->cleanups == 2; }, 1500ms));
  EXPECT_FALSE(op->result());
}

TEST_F(UploadOperationTest, CancelRacingCompletionSettlesOnce) {
  const std::string bytes = randomBytes(8 * 1024, 4);
  std::vector<std::shared_ptr<FileUploadOperation>> ops;
  for (int i = 0; i < 12; ++i) {
    auto name = "race" + std::to_string(i) + ".jpg";
    ops.push_back(fileUpload(std::make_shared<OrvantaCore::FileURL>(writeFile(name, bytes)), name));
  }
  for (const auto& op : ops) queue_->addOperation(op);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // The pauses repeat as 0, 3, 6 and 9 ms. They add up, so operations 0, 2, 4, 6, 8 and 10 are
    // cancelled no earlier than 0, 9, 18, 27, 36 and 45 ms, which spreads the cancels over
    // different stages of the uploads.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 * 3));
    if (i % 2 == 0) ops[i]->cancel();
  }
  ASSERT_TRUE(queue_->waitUntilAllOperationsAreFinished(30s));
  std::size_t succeeded = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    auto result = ops[i]->result();
    // Odd operations are not cancelled and must succeed. Even ones may end with no result or with
    // a success, but a cancel must not show up as an error.
    if (i % 2 == 1) {
      ASSERT_TRUE(result && result->ok()) << i;
    }
    if (result) {
      ASSERT_TRUE(result->ok()) << i << ": " << result->error()->debugDescription();
      ++succeeded;
    }
  }
  // A cancel can arrive after the service has stored the file, so there may be more uploads than
  // successes, but no more than the 12 operations.
  EXPECT_LE(emulator_->uploads().size(), ops.size());
  EXPECT_GE(emulator_->uploads().size(), succeeded);
}

TEST_F(UploadOperationTest, PrepareForRetryMakesAFinishedOperationReady) {
  auto op = fileUpload(std::make_shared<OrvantaCore::FileURL>(writeFile("e.jpg", "e")), "e.jpg");
  run(op);
  ASSERT_TRUE(op->result());
  // Takes the finished operation back to its starting state: result, progress and runtime are
  // gone. Preparing alone does not raise the retry count.
  op->prepareForRetry();
  EXPECT_EQ(op->state(), OrvantaNetworking::AsynchronousOperation::OperationState::ready);
  EXPECT_FALSE(op->result());
  EXPECT_EQ(op->progress(), 0);
  EXPECT_EQ(op->retryCount(), 0);
  EXPECT_FALSE(op->runtime());
}

// Hands out its data only when told to.
class HeldDataProvider : public OrvantaCore::DataProvider {
 public:
  // Keeps the handler instead of calling it. A second call would replace the one held, and the
  // first would go unanswered.
  void getData(OrvantaCore::DataHandler handler) override {
    std::lock_guard lock(m_);
    handler_ = std::move(handler);
    asked_ = true;
  }
  bool asked() const {
    std::lock_guard lock(m_);
    return asked_;
  }
  // Moves the handler out under the lock and calls it after the lock is released, because the
  // mutex is not recursive and the handler may come back to this provider. Before getData() there
  // is no handler and nothing happens.
  void answer(OrvantaPlatform::Data data) {
    OrvantaCore::DataHandler handler;
    {
      std::lock_guard lock(m_);
      handler = std::move(handler_);
    }
    if (handler) handler(OrvantaCore::TypedData{std::move(data), std::nullopt});
  }

 private:
  mutable std::mutex m_;
  OrvantaCore::DataHandler handler_;
  bool asked_ = false;
};

// Each hands itself to a task or a provider's handler as a shared_ptr, so
// none may be made outside one.
TEST(UploadOperations, AreMadeOnlyInASharedPtr) {
  using OrvantaNetworking::AnyHashable;
  using OrvantaPlatform::URLSessionPtr;
  using Destination = std::shared_ptr<UploadDestinationProvider>;
  // The trait sees only what outside code may call, so a constructor that is not public gives
  // false. A parameter list that fits no constructor gives false too, so these types must be kept
  // in step with the real ones. The extra parentheses keep the macro from splitting at the
  // template commas.
  EXPECT_FALSE(
      (std::is_constructible_v<FileUploadOperation, std::shared_ptr<OrvantaCore::FileURLProvider>,
                               Destination, std::string, URLSessionPtr, AnyHashable,
                               RunnableConditions>));
  EXPECT_FALSE(
      (std::is_constructible_v<DataUploadOperation, std::shared_ptr<OrvantaCore::DataProvider>,
                               Destination, std::string, URLSessionPtr, AnyHashable,
                               RunnableConditions>));
  EXPECT_FALSE(
      (std::is_constructible_v<QueueBackgroundUploadOperation,
                               std::shared_ptr<OrvantaCore::FileURLProvider>, Destination,
                               std::string, std::shared_ptr<BackgroundUploadSessionManager>,
                               std::string, AnyHashable, RunnableConditions>));
}

TEST_F(UploadOperationTest, DataUploadSendsBytesAndIgnoresDataAfterCancel) {
  const std::string bytes = randomBytes(2048, 5);
  auto data = DataUploadOperation::make(
      std::make_shared<OrvantaCore::DataBlob>(OrvantaPlatform::Data(bytes.begin(), bytes.end())),
      std::make_shared<UploadDestination>(UploadDestination::node(albumUri_)), "data.bin", session_,
      7, RunnableConditions::alwaysRun());
  run(data);
  ASSERT_TRUE(data->result() && data->result()->ok());
  ASSERT_EQ(emulator_->uploads().size(), 1u);
  EXPECT_EQ(emulator_->uploads()[0].bytes, bytes);
  // The 7 passed to make() is not what the base class reports; seen as a NetworkOperation, the
  // identifier is the type's name.
  EXPECT_EQ(static_cast<OrvantaNetworking::NetworkOperation&>(*data).identifier(),
            "DataUploadOperation");

  auto held = std::make_shared<HeldDataProvider>();
  auto late = DataUploadOperation::make(
      held, std::make_shared<UploadDestination>(UploadDestination::node(albumUri_)), "late.bin",
      session_, 8, RunnableConditions::alwaysRun());
  queue_->addOperation(late);
  // Without this wait the cancel could come before the operation starts, which is a different
  // case. Here it must already be waiting for its data.
  ASSERT_TRUE(eventually([&] { return held->asked(); }));
  late->cancel();
  ASSERT_TRUE(late->waitUntilFinished(1s));
  held->answer(OrvantaPlatform::Data(bytes.begin(), bytes.end()));
  EXPECT_FALSE(late->result());
  // The one request is that of data.bin; the data handed over after the cancel caused no second
  // one.
  EXPECT_EQ(uploadRequests().size(), 1u);
}

}  // namespace
