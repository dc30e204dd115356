#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/api/FeatureFlagsAPILoader.h"
#include "orvanta/api/tests/ApiTestSupport.h"
#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/foundation/core/TQSystemUtils.h"
#include "orvanta/foundation/core/tests/CoreTestSupport.h"
#include "orvanta/testing/areas/FeatureFlagsArea.h"

using namespace OrvantaAPI;
using namespace OrvantaAPITest;
using OrvantaPlatform::Map;
using OrvantaPlatform::Result;
using OrvantaPlatform::Value;
using OrvantaTesting::Fault;
using OrvantaTesting::FeatureFlagsArea;

namespace {

using Answer = Result<Value>;

// Hands requests to a real manager and keeps the last one, so that a test can
// cancel it.
class KeepingManager final : public TQAPIManagerProtocol {
 public:
  explicit KeepingManager(std::shared_ptr<TQAPIManager> inner) : inner_(std::move(inner)) {}
  void makeRequest(TQAPIRequestPtr request, bool prioritize, Completion completion) override {
    // Copied before the move below, which leaves the parameter empty.
    last = request;
    lastPrioritized = prioritize;
    inner_->makeRequest(std::move(request), prioritize, std::move(completion));
  }
  bool isResponseQueueCurrent() const override { return inner_->isResponseQueueCurrent(); }

  TQAPIRequestPtr last;
  bool lastPrioritized = false;

 private:
  std::shared_ptr<TQAPIManager> inner_;
};

class FeatureFlagsAPILoaderTest : public SignedInEmulatorTest {
 protected:
  void SetUp() override {
    SignedInEmulatorTest::SetUp();
    // Two of the three names start with "apps.ios", so an unfiltered load finds 3 flags and a
    // filtered one 2. The number comes back as "Date" in the answer.
    emulator_->setFeatureFlags(Value(Map{{"apps.ios.test-int", 3},
                                         {"apps.ios.test-string", "x"},
                                         {"apps.mac.machine-learning.enable", true}}),
                               700000000.0);
    keeping_ = std::make_shared<KeepingManager>(manager_);
  }

  // Turns the asynchronous call into a blocking one. The callback shares ownership of the
  // collector, so an answer that arrives after the wait has given up still has a place to go.
  Answer load(const FeatureFlagsAPILoader& loader) {
    auto answers = std::make_shared<Collector<Answer>>();
    loader.loadFeatureFlags([answers](const Answer& a) { answers->add(a); });
    EXPECT_TRUE(answers->waitFor(1));
    auto got = answers->values();
    // A wait that ran out yields an error, so callers get a Result to inspect and the empty list
    // is not indexed.
    return got.empty() ? Answer(OrvantaPlatform::makeError("test", 0, "no answer")) : got[0];
  }
  static std::string message(const Answer& a) {
    return a.ok() ? "(success)" : a.error()->localizedDescription();
  }
  std::vector<OrvantaTesting::RecordedRequest> flagRequests() const {
    return requestsTo("/api/v2/featureflags");
  }

  std::shared_ptr<KeepingManager> keeping_;
};

TEST_F(FeatureFlagsAPILoaderTest, AskesWithThePrefixAndTheInstallationSignedWithTheStoredToken) {
  EXPECT_STREQ(FeatureFlagsAPILoader::Constants::defaultPrefixFilter, "apps.ios");
  FeatureFlagsAPILoader unfiltered(std::nullopt, keeping_);
  EXPECT_FALSE(unfiltered.prefixFilter());
  auto all = load(unfiltered);
  ASSERT_TRUE(all.ok()) << message(all);
  EXPECT_TRUE(keeping_->lastPrioritized);
  EXPECT_EQ(all->get("Date")->asReal(), 700000000.0);
  EXPECT_EQ(all->get("Flags")->asMap()->size(), 3u);

  FeatureFlagsAPILoader filtered(FeatureFlagsAPILoader::Constants::defaultPrefixFilter, keeping_);
  auto ios = load(filtered);
  ASSERT_TRUE(ios.ok()) << message(ios);
  EXPECT_EQ(*ios->get("Flags"),
            Value(Map{{"apps.ios.test-int", 3}, {"apps.ios.test-string", "x"}}));

  // Each load waited for its answer, so the order is fixed: index 0 is the unfiltered call, index
  // 1 the filtered one.
  auto requests = flagRequests();
  ASSERT_EQ(requests.size(), 2u);
  const auto id = OrvantaCore::TQSystemUtils::getInstallationID();
  ASSERT_TRUE(id);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.queryParameter("id"), *id);
    // The closing quote is part of the search, so a longer token that merely starts with the
    // stored one does not match.
    EXPECT_NE(r.header("Authorization").find("oauth_token=\"" + token_.first + "\""),
              std::string::npos)
        << r.header("Authorization");
  }
  // No filter means that the parameter is left out, not sent empty.
  EXPECT_FALSE(requests[0].queryParameter("prefix"));
  EXPECT_EQ(requests[1].queryParameter("prefix"), "apps.ios");
}

TEST_F(FeatureFlagsAPILoaderTest, AnswersWithoutTheFlagsObjectAndFailedCalls) {
  // A row sets either an answer, which changes what the flags area returns, or a fault, which acts
  // on the request's path.
  struct Row {
    const char* name;
    std::optional<FeatureFlagsArea::Answer> answer;
    std::optional<Fault> fault;
    const char* message;
  };
  const Fault malformed = Fault::ofKind(Fault::Kind::MalformedJSON);
  const Fault unavailable = Fault::withStatus(503);
  // The manager delivers a 402 as any other answer, after its notice.
  const Fault suspended = Fault::withStatus(402);
  const Fault dropped = Fault::ofKind(Fault::Kind::Drop);
  const std::vector<Row> rows = {
      {"no root",
       FeatureFlagsArea::Answer::withoutRoot,
       {},
       "Response JSON does not contain feature flags."},
      {"root not an object",
       FeatureFlagsArea::Answer::rootNotObject,
       {},
       "Response JSON does not contain feature flags."},
      {"malformed JSON", {}, malformed, "Response does not contain valid data."},
      // An error status is an answer like any other: its envelope holds no flags.
      {"503", {}, unavailable, "Response JSON does not contain feature flags."},
      {"402", {}, suspended, "Response JSON does not contain feature flags."},
      {"connection dropped",
       {},
       dropped,
       "Failed to fetch feature flags from API due to session error."},
  };
  FeatureFlagsAPILoader loader(std::nullopt, keeping_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    emulator_->clearFaults();
    // Set in every row, since the loop shares one emulator: a fault row goes back to the complete
    // answer, so only its fault can cause the error.
    emulator_->withArea<FeatureFlagsArea>([&](FeatureFlagsArea& area) {
      area.setAnswer(row.answer.value_or(FeatureFlagsArea::Answer::complete));
    });
    if (row.fault) emulator_->injectFault("/api/v2/featureflags", *row.fault);
    auto answer = load(loader);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error()->domain, FeatureFlagsAPILoaderErrorDomain);
    EXPECT_EQ(message(answer), row.message);
  }
}

TEST_F(FeatureFlagsAPILoaderTest, ACancelledRequestAndOneThatCannotBeMade) {
  FeatureFlagsAPILoader loader(std::nullopt, keeping_);
  // While paused the manager holds the request, and waiting for one queued entry makes sure that
  // the cancel hits a request not yet sent.
  manager_->pause();
  auto answers = std::make_shared<Collector<Answer>>();
  loader.loadFeatureFlags([answers](const Answer& a) { answers->add(a); });
  ASSERT_TRUE(eventually([&] { return manager_->snapshot().waiting == 1; }));
  keeping_->last->cancel();
  ASSERT_TRUE(answers->waitFor(1));
  EXPECT_EQ(message(answers->values()[0]),
            "Failed to fetch feature flags from API due to request cancelled.");
  manager_->resume();

  // Without a client credential no request can be built: answered at once.
  OrvantaTesting::ClientCredentialScope none(nullptr);
  std::optional<Answer> now;
  // Capturing a local by reference works only because the callback runs before loadFeatureFlags
  // returns, so the check below does not wait.
  loader.loadFeatureFlags([&](const Answer& a) { now.emplace(a); });
  ASSERT_TRUE(now);
  EXPECT_EQ(message(*now), "Failed to create feature flags request.");
  // Covers both halves: the cancelled request did not go out after the resume either.
  EXPECT_TRUE(flagRequests().empty());
}

TEST_F(FeatureFlagsAPILoaderTest, WithoutACompletionTheRequestIsStillSent) {
  FeatureFlagsAPILoader loader(std::nullopt, keeping_);
  loader.loadFeatureFlags(nullptr);
  // With no callback to wait on, the emulator's record shows that the request went out.
  ASSERT_TRUE(eventually([&] { return flagRequests().size() == 1; }));
  drainResponses();
}

}  // namespace
