/*
 * Drives an API manager against an emulated service and checks how requests are queued, shared,
 * cancelled and answered. Completions run on the manager's response queue, so the tests gather
 * what arrives in shared collectors and wait for a count before they compare. Injected faults hold
 * answers back long enough to observe a state, while pausing lets a test build a queue before
 * anything in it starts. Snapshots of the running and waiting counts tell a test when the next
 * step may be taken. The order of the collected tags then shows the order in which callers were
 * answered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/api/TQAPIManager.h"
#include "orvanta/api/tests/ApiTestSupport.h"
#include "orvanta/platform/system/NotificationCenter.h"
#include "orvanta/platform/system/SystemLog.h"

using namespace OrvantaAPI;
using namespace OrvantaAPITest;
using OrvantaTesting::Fault;

namespace {

struct Answer {
  std::string tag;
  TQAPIResponsePtr response;
};

using Answers = Collector<Answer>;

// The completion owns a share of the collector, so an answer that arrives after a test has
// returned still writes to a live object.
TQAPIManagerProtocol::Completion record(const std::shared_ptr<Answers>& answers,
                                        const std::string& tag) {
  return [answers, tag](const TQAPIResponsePtr& r) { answers->add({tag, r}); };
}

std::vector<std::string> tags(const std::vector<Answer>& answers) {
  std::vector<std::string> out;
  for (const auto& a : answers) out.push_back(a.tag);
  return out;
}

// Gives 0 both for a null response and for one without an error, so a comparison with a nonzero
// code also proves that an error was present.
long errorCode(const TQAPIResponsePtr& r) {
  return r && r->error ? r->error->code : 0;
}

}  // namespace

using ManagerTest = EmulatorTest;

TEST_F(ManagerTest, ImmediateFailuresAreAnsweredOnTheResponseQueue) {
  auto answers = std::make_shared<Answers>();
  auto onQueue = std::make_shared<std::atomic<int>>(0);
  auto manager = manager_;
  // The tag and the shared objects are copied into each completion, which therefore needs nothing
  // from the test's own stack when it runs later on another thread.
  auto check = [answers, onQueue, manager](const std::string& tag) {
    return [=](const TQAPIResponsePtr& r) {
      if (manager->isResponseQueueCurrent()) ++*onQueue;
      answers->add({tag, r});
    };
  };
  manager_->makeRequest(nullptr, false, check("nil"));

  auto unbuildable = get("/hold/unbuildable");
  ASSERT_TRUE(unbuildable);
  // Adding the value with a blank succeeds; the request is refused only once it is handed to the
  // manager, which answers it with code 1.
  ASSERT_TRUE(unbuildable->addParameter(OrvantaSDK::OVSDKAPIParameter("q", "a b")));
  manager_->makeRequest(unbuildable, false, check("invalid"));

  ASSERT_TRUE(answers->waitFor(2));
  auto got = answers->values();
  ASSERT_EQ(tags(got), (std::vector<std::string>{"nil", "invalid"}));
  EXPECT_EQ(errorCode(got[0].response), 2);
  EXPECT_EQ(errorCode(got[1].response), 1);
  EXPECT_EQ(got[1].response->error->domain, "TQAPIErrorDomain");
  EXPECT_EQ(*onQueue, 2);
  // Neither request may reach the service: both errors come from the manager itself, yet through
  // the same queue as ordinary answers.
  EXPECT_EQ(recordedCount("/api/v2/hold"), 0u);
}

TEST_F(ManagerTest, AtMostTenRunAtOnceAndTheEleventhWaits) {
  // Held long enough that all ten are running before the first answer comes,
  // even when ten new connections are slow to open on a busy machine.
  emulator_->injectFault("/api/v2/hold", Fault::delayed(2s));
  auto answers = std::make_shared<Answers>();
  for (int i = 0; i < 11; ++i) {
    // The number in the query keeps the eleven requests different. Equal ones would be joined to a
    // single call and the limit of ten would not be reached.
    manager_->makeRequest(get("/hold?i=" + std::to_string(i)), false,
                          record(answers, std::to_string(i)));
  }
  ASSERT_TRUE(eventually([&] {
    auto s = manager_->snapshot();
    return s.running == 10 && s.waiting == 1;
  }));
  // While the ten are held, the service has seen no more than ten.
  EXPECT_LE(recordedCount("/api/v2/hold"), 10u);
  EXPECT_EQ(manager_->snapshot().running, 10u);

  ASSERT_TRUE(answers->waitFor(11));
  auto got = answers->values();
  // Request 10 can start only when one of the first ten has finished, and it is then held for two
  // seconds itself, so its answer comes last.
  EXPECT_EQ(got.back().tag, "10");
  for (const auto& a : got) {
    EXPECT_EQ(a.response->error, nullptr);
    ASSERT_TRUE(a.response->httpResponse);
  }
  EXPECT_EQ(recordedCount("/api/v2/hold"), 11u);
}

TEST_F(ManagerTest, EqualRequestsShareOneCallAndAreAnsweredInOrder) {
  emulator_->injectFault("/api/v2/hold", Fault::delayed(300ms));
  auto answers = std::make_shared<Answers>();
  manager_->makeRequest(get("/hold/same"), false, record(answers, "first"));
  // The first call has to be running before the next two are made, otherwise they would join a
  // waiting request and this would test another case.
  ASSERT_TRUE(eventually([&] { return manager_->snapshot().running == 1; }));
  manager_->makeRequest(get("/hold/same"), false, record(answers, "second"));
  // Priority gains nothing when joining a running request.
  manager_->makeRequest(get("/hold/same"), true, record(answers, "third"));

  ASSERT_TRUE(answers->waitFor(3));
  auto got = answers->values();
  ASSERT_EQ(tags(got), (std::vector<std::string>{"first", "second", "third"}));
  // These compare pointers: the three callers receive the very same response object, not equal
  // copies.
  EXPECT_EQ(got[0].response, got[1].response);
  EXPECT_EQ(got[0].response, got[2].response);
  EXPECT_EQ(recordedCount("/api/v2/hold/same"), 1u);
}

TEST_F(ManagerTest, PrioritisedRequestsOvertakeWaitingOnes) {
  // With the manager paused nothing starts, so the queue can be arranged completely before its
  // order is put to the test.
  manager_->pause();
  auto answers = std::make_shared<Answers>();
  for (const char* name : {"a", "b", "c"}) {
    manager_->makeRequest(get(std::string("/order/") + name), false, record(answers, name));
  }
  manager_->makeRequest(get("/order/d"), true, record(answers, "d"));
  // Joining a waiting request with priority moves it to the front.
  manager_->makeRequest(get("/order/b"), true, record(answers, "b2"));
  // Joining without priority keeps its place.
  manager_->makeRequest(get("/order/c"), false, record(answers, "c2"));

  auto s = manager_->snapshot();
  // Six calls leave four waiting requests, because the second b and the second c joined the ones
  // already there.
  EXPECT_EQ(s.waiting, 4u);
  EXPECT_EQ(s.running, 0u);
  EXPECT_TRUE(s.paused);

  // Resumed, one request starts and each answer starts the next.
  manager_->resume();
  ASSERT_TRUE(answers->waitFor(6));
  // The queue goes from a b c to d a b c when d arrives with priority, then to b d a c when b is
  // joined with priority. Callers of one request are answered together in the order they joined,
  // which puts b2 right after b and c2 right after c.
  EXPECT_EQ(tags(answers->values()), (std::vector<std::string>{"b", "b2", "d", "a", "c", "c2"}));
  std::vector<std::string> sent;
  for (const auto& r : emulator_->requests()) {
    // The prefix "/api/v2/order/" is 14 characters long, so "/api/v2/order/b" leaves "b".
    if (r.path.starts_with("/api/v2/order/")) sent.push_back(r.path.substr(14));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"b", "d", "a", "c"}));
}

TEST_F(ManagerTest, CancellingAWaitingRequestAnswersFourARunningOneFive) {
  emulator_->injectFault("/api/v2/hold", Fault::delayed(3000ms));
  auto answers = std::make_shared<Answers>();
  auto running = get("/hold/running");
  manager_->makeRequest(running, false, record(answers, "running"));
  ASSERT_TRUE(eventually([&] { return manager_->snapshot().running == 1; }));

  // Pausing comes after the first request was seen running. Paused any earlier, it would have
  // stayed in the queue and been answered with the code for waiting requests.
  manager_->pause();
  auto waiting = get("/hold/waiting");
  manager_->makeRequest(waiting, false, record(answers, "waiting"));
  // A second, equal request object. It shares the waiting entry, so the count stays at 1, and
  // cancelling the other object answers this one's caller too.
  auto joined = get("/hold/waiting");
  manager_->makeRequest(joined, false, record(answers, "joined"));
  ASSERT_TRUE(eventually([&] { return manager_->snapshot().waiting == 1; }));

  waiting->cancel();
  // Both waiting callers must be answered before the running request is cancelled, which fixes the
  // order of tags compared below.
  ASSERT_TRUE(answers->waitFor(2));
  running->cancel();
  ASSERT_TRUE(answers->waitFor(3, 2000ms));  // well before the held answer

  auto got = answers->values();
  ASSERT_EQ(tags(got), (std::vector<std::string>{"waiting", "joined", "running"}));
  EXPECT_EQ(errorCode(got[0].response), 4);
  EXPECT_EQ(errorCode(got[1].response), 4);
  EXPECT_EQ(errorCode(got[2].response), 5);
  EXPECT_EQ(got[2].response->error->type, TQAPIErrorType::sessionError);
  // A request cancelled while waiting is not sent at all.
  EXPECT_EQ(recordedCount("/api/v2/hold/waiting"), 0u);
  auto s = manager_->snapshot();
  EXPECT_EQ(s.running + s.waiting, 0u);
}

TEST_F(ManagerTest, PaymentRequiredPostsTheNotificationBeforeTheCompletion) {
  emulator_->injectFault("/api/v2/billing", Fault::withStatus(402));

  auto events = std::make_shared<Collector<std::string>>();
  auto& center = OrvantaPlatform::NotificationCenter::defaultCenter();
  auto token = center.addObserver(
      APIUserAccountSuspended, nullptr, nullptr, [events](const OrvantaPlatform::Notification& n) {
        // The notification carries the error as an untyped object. The cast does no check of its
        // own, so it relies on this observer being registered for this one notification name.
        auto error = std::static_pointer_cast<const TQError>(n.object);
        events->add("notification " + std::to_string(error ? error->code : 0) + " " +
                    std::to_string(error && error->type == TQAPIErrorType::billingError));
      });
  manager_->makeRequest(get("/billing"), false, [events](const TQAPIResponsePtr& r) {
    events->add("completion " +
                std::to_string(r->httpResponse ? r->httpResponse->statusCode() : 0) +
                (r->error ? " error" : ""));
  });
  ASSERT_TRUE(events->waitFor(2));
  // The default center outlives the test, so the observer is taken out before later tests can
  // trigger it.
  center.removeObserver(token);
  // The trailing 1 says that the error type was billingError. The completion line has no " error"
  // suffix: a 402 with an HTTP response reaches the caller with a null error, and only the
  // notification reports the problem.
  EXPECT_EQ(events->values(), (std::vector<std::string>{"notification 402 1", "completion 402"}));
}

TEST_F(ManagerTest, CompletionsNeverOverlap) {
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto overlaps = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<Collector<int>>();
  constexpr int kCount = 24;
  for (int i = 0; i < kCount; ++i) {
    // Every third request has priority (0, 3, 6 and so on), so both kinds of request are mixed in
    // the check.
    manager_->makeRequest(get("/many?i=" + std::to_string(i)), i % 3 == 0,
                          [inside, overlaps, done](const TQAPIResponsePtr&) {
                            // fetch_add returns the value before the addition, so anything but 0
                            // means that another completion was still inside. The sleep that
                            // follows widens the window in which an overlap would be noticed.
                            if (inside->fetch_add(1) != 0) ++*overlaps;
                            std::this_thread::sleep_for(1ms);
                            inside->fetch_sub(1);
                            done->add(1);
                          });
  }
  ASSERT_TRUE(done->waitFor(kCount));
  EXPECT_EQ(*overlaps, 0);
}

TEST_F(ManagerTest, CancelAllLeavesCallersUnansweredAndLogsTheOrphanedAnswer) {
  OrvantaPlatform::ScopedLogCapture capture;
  emulator_->injectFault("/api/v2/hold", Fault::delayed(3000ms));
  auto answers = std::make_shared<Answers>();
  manager_->makeRequest(get("/hold/running"), false, record(answers, "running"));
  ASSERT_TRUE(eventually([&] { return manager_->snapshot().running == 1; }));
  manager_->pause();
  manager_->makeRequest(get("/hold/waiting"), false, record(answers, "waiting"));

  // One request is running and one is waiting at this point; both are dropped without their
  // completions being called.
  manager_->cancelAll();
  // The cancelled call still reports back, but its request is no longer known and the manager logs
  // that. The limit of 2000ms is below the 3000ms hold, so the line must stem from the
  // cancellation and not from the held answer.
  ASSERT_TRUE(eventually([&] { return capture.contains("Could not find request to match UID: "); },
                         2000ms));
  // Lets the response queue run empty first; otherwise a completion still queued could arrive
  // after the check that there was none.
  drainResponses();
  EXPECT_TRUE(answers->values().empty());
  auto s = manager_->snapshot();
  EXPECT_EQ(s.running + s.waiting, 0u);
}

TEST_F(ManagerTest, HandleResponseWithNothingGivesEachHandlerItsOwnEmptyResponse) {
  // Paused, the request stays in the queue and keeps its handlers until the test answers it by
  // hand.
  manager_->pause();
  auto answers = std::make_shared<Answers>();
  auto request = get("/waits");
  manager_->makeRequest(request, false, record(answers, "one"));
  manager_->makeRequest(request, false, record(answers, "two"));
  ASSERT_TRUE(eventually([&] { return manager_->snapshot().waiting == 1; }));

  request->handleResponse(nullptr);
  // No wait is needed here, because handleResponse has called both handlers by the time it
  // returns.
  auto got = answers->values();
  ASSERT_EQ(tags(got), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(errorCode(got[0].response), 100);
  EXPECT_EQ(errorCode(got[1].response), 100);
  // Unlike joined callers of a real answer, who share one response object, each handler gets a
  // separate one here, and the request itself stores none.
  EXPECT_NE(got[0].response, got[1].response);
  EXPECT_EQ(request->response(), nullptr);

  // The handlers are gone: a later answer reaches nobody.
  request->handleResponse(nullptr);
  EXPECT_EQ(answers->values().size(), 2u);
}
