#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "orvanta/api/TQAPIResponseCart.h"
#include "orvanta/api/TQAPIResponseCartProvider.h"
#include "orvanta/api/tests/ApiTestSupport.h"
#include "orvanta/model/InMemoryCartProvider.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/testing/areas/CartArea.h"

using namespace OrvantaAPI;
using namespace OrvantaAPITest;
using OrvantaModel::CartPtr;
using OrvantaPlatform::Map;
using OrvantaPlatform::ScopedLogCapture;
using OrvantaPlatform::Value;
using OrvantaTesting::CartArea;
using OrvantaTesting::Fault;

namespace {

// Must agree with the text the provider logs, or the count in the failure test finds nothing.
constexpr const char* kFailureLine = "Failed to retrieve cart from API v2.";

class CartTest : public SignedInEmulatorTest {
 protected:
  // A time-out also returns null, but it fails the expectation first, so a test that expects null
  // cannot pass by timing out. The collector is shared because a late callback may outlive this
  // call.
  CartPtr fetch(OrvantaModel::CartProvider& provider) {
    auto answers = std::make_shared<Collector<CartPtr>>();
    provider.getCart([answers](const CartPtr& cart) { answers->add(cart); });
    EXPECT_TRUE(answers->waitFor(1));
    auto got = answers->values();
    return got.empty() ? nullptr : got[0];
  }
  void setResponse(Value response) {
    emulator_->withArea<CartArea>([&](CartArea& area) { area.setResponse(std::move(response)); });
  }
};

}  // namespace

TEST(CartDecodingTest, Table) {
  // Only "Uri" decides whether a cart decodes. The defaults are the expected values for rows that
  // leave them out: a count of "3" or 2.5 gives 0, and a web address of 7 or null gives none.
  struct Row {
    const char* json;
    bool decodes;
    std::int64_t itemCount = 0;
    std::optional<std::string> webURI = std::nullopt;
  } rows[] = {
      {R"({"Uri":"/api/v2/cart","ItemCount":3,"WebUri":"https://secure.orvanta.com/cart"})", true,
       3, "https://secure.orvanta.com/cart"},
      {R"({"Uri":"/api/v2/cart"})", true},
      {R"({"Uri":"/api/v2/cart","ItemCount":"3","WebUri":7})", true},
      {R"({"Uri":"/api/v2/cart","ItemCount":2.5,"WebUri":null})", true},
      {R"({"ItemCount":3})", false},
      {R"({"Uri":5})", false},
      {R"("cart")", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    // The parse result is dereferenced unchecked, so each row must be valid JSON; the last one is
    // a bare string, not an object.
    auto cart = TQAPIResponseObject::decode<TQAPIResponseCart>(*Value::fromJSON(row.json));
    ASSERT_EQ(cart.ok(), row.decodes);
    // A failed result holds no cart to look into.
    if (!row.decodes) continue;
    EXPECT_EQ((*cart)->uri(), "/api/v2/cart");
    EXPECT_EQ((*cart)->itemCount(), row.itemCount);
    EXPECT_EQ((*cart)->webURI(), row.webURI);
  }
}

TEST_F(CartTest, TheServicesCartSignedWithTheStoredToken) {
  emulator_->setCartItemCount("alice", 4);
  TQAPIResponseCartProvider provider(manager_);
  CartPtr cart = fetch(provider);
  ASSERT_TRUE(cart);
  EXPECT_EQ(cart->itemCount(), 4);
  EXPECT_EQ(cart->webURI(), "https://secure.orvanta.com/cart");
  auto requests = requestsTo("/api/v2/cart");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_NE(requests[0].header("Authorization").find("oauth_token=\"" + token_.first + "\""),
            std::string::npos);
  provider.refresh();  // holds nothing
  EXPECT_EQ(fetch(provider)->itemCount(), 4);
}

TEST_F(CartTest, AnswersWithoutACartGiveNothingAndOneLogLine) {
  struct Row {
    const char* what;
    std::optional<Value> response;
    std::optional<Fault> fault;
  } rows[] = {
      {"a cart without Uri", Value(Map{{"Cart", Map{{"ItemCount", 2}}}}), std::nullopt},
      {"no Response.Cart", Value(Map{{"Uri", "/api/v2/cart"}}), std::nullopt},
      {"Cart not an object", Value(Map{{"Cart", "none"}}), std::nullopt},
      {"an error answer", std::nullopt, Fault::withStatus(401)},
      {"not JSON", std::nullopt, Fault::ofKind(Fault::Kind::MalformedJSON)},
  };
  TQAPIResponseCartProvider provider(manager_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Undoes the previous row. Rows with a fault also reset the response, so that the fault alone
    // causes the failure.
    emulator_->clearFaults();
    setResponse(row.response.value_or(Value()));
    if (row.fault) emulator_->injectFault("/api/v2/cart", row.fault->once());
    // Made anew for each row, so the expected count of 1 covers that row's fetch only.
    ScopedLogCapture capture;
    EXPECT_EQ(fetch(provider), nullptr);
    EXPECT_EQ(capture.count(kFailureLine), 1u);
  }
  // An empty value puts the emulator's own cart back; the same provider must then deliver again
  // after the failures.
  setResponse(Value());
  EXPECT_TRUE(fetch(provider));
}

TEST_F(CartTest, TheInMemoryProviderOverTheService) {
  emulator_->setCartItemCount("alice", 1);
  auto cache = OrvantaModel::InMemoryCartProvider::make(
      std::make_shared<TQAPIResponseCartProvider>(manager_));
  EXPECT_EQ(fetch(*cache)->itemCount(), 1);
  emulator_->setCartItemCount("alice", 2);
  CartPtr second;
  cache->getCart([&](const CartPtr& cart) { second = cart; });
  ASSERT_TRUE(second);  // served at once from the cache, which never ages
  EXPECT_EQ(second->itemCount(), 1);
  EXPECT_EQ(requestsTo("/api/v2/cart").size(), 1u);
  cache->refresh();
  EXPECT_EQ(fetch(*cache)->itemCount(), 2);
  EXPECT_EQ(requestsTo("/api/v2/cart").size(), 2u);
}
