/*
 * Exercises the plug-in from two sides: through the handle and interfaces a host receives, and
 * through direct calls on the plug-in object with a service emulator behind it. The host-side
 * tests check actions, tasks, processing settings and the main-queue hook. The settings tests type
 * values, press buttons and then compare the page, the stored token, the stored user name and the
 * recorded callbacks. Tokens, client credentials, user defaults and the keychain backend are
 * reached through process-wide accessors, so tests isolate or reset them, and stored state has to
 * be in place before the plug-in is made.
 */
#include "orvanta/plugin/OVAXPlugin.h"

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "orvanta/foundation/core/TQThreading.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/plugin/OVAXPluginError.h"
#include "orvanta/plugin/OVAXPluginHandle.h"
#include "orvanta/plugin/tests/PluginTestSupport.h"
#include "orvanta/testing/Matchers.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace AmbrelPlugins;
using namespace OrvantaAmbrelPlugin;
using namespace OrvantaAmbrelPluginTest;
using OrvantaCore::TQNetworking;
using OrvantaPlatform::Array;
using OrvantaPlatform::ErrorPtr;
using OrvantaPlatform::Map;
using OrvantaPlatform::Value;

namespace {

// Spelled out as text, so a changed error domain fails the tests instead of being followed by
// them.
const std::string kErrorDomain = "OrvantaAmbrelPlugin.OVAXPluginError";

// Checks domain, code and description together; notLoggedIn, for example, has to arrive with code
// 5 and "Not logged in.". It also serves logoutFailed, because that case keeps its variable text
// in the failure reason and its description is fixed. The null check returns from this helper
// only, so the calling test carries on after it.
void expectPluginError(const ErrorPtr& error, OVAXPluginError::Case expected) {
  ASSERT_TRUE(error);
  EXPECT_THAT(error, ErrorIs(kErrorDomain, static_cast<long>(expected)));
  EXPECT_EQ(error->localizedDescription(), OVAXPluginError(expected).description());
}

// The part of a settings element that stays the same between two calls of settings(). Values and
// button contexts are left out: a context is new on each call, so comparing it would make equal
// pages differ.
struct ElementShape {
  AXSettingsElement::Kind kind;
  std::string identifier;
  std::string title;
};

// Keeps the elements in page order, so comparing two results also checks the order of the fields
// and buttons.
std::vector<ElementShape> shapeOf(const AXSettingsElementsGroup& group) {
  std::vector<ElementShape> out;
  for (const auto& e : group.elements()) out.push_back({e->kind(), e->identifier(), e->title()});
  return out;
}

// Lets whole vectors of shapes be compared with EXPECT_EQ. It has to sit in the same namespace as
// ElementShape to be found by argument-dependent lookup.
bool operator==(const ElementShape& a, const ElementShape& b) {
  return a.kind == b.kind && a.identifier == b.identifier && a.title == b.title;
}

// GoogleTest finds this by name and argument type and uses it to print a mismatch, for example a
// kind number followed by ":loginButton:Login", instead of raw bytes.
void PrintTo(const ElementShape& e, std::ostream* os) {
  *os << static_cast<int>(e.kind) << ":" << e.identifier << ":" << e.title;
}

// The order matters beyond the page comparison: ButtonContextsAreFreshUUIDs takes elements 0, 1
// and 2 of this page by index as name, password and login button.
const std::vector<ElementShape> kLoggedOut = {
    {AXSettingsElement::Kind::text, "usernameTextField", "Username"},
    {AXSettingsElement::Kind::text, "passwordTextField", "Password"},
    {AXSettingsElement::Kind::button, "loginButton", "Login"},
};
// The login button has the same identifier here as on the signed-out page, so what a press submits
// depends on the plug-in's state: name and password there, the one-time code here.
const std::vector<ElementShape> kCodePrompt = {
    {AXSettingsElement::Kind::text, "mfaTextField", "Multi-Factor Code"},
    {AXSettingsElement::Kind::button, "loginButton", "Login"},
    {AXSettingsElement::Kind::button, "helpButton", "Get Help"},
};
// The label's title is the fixed text "Username"; the name of the signed-in user is its value,
// which labelValue() reads.
const std::vector<ElementShape> kLoggedIn = {
    {AXSettingsElement::Kind::label, "currentUserLabel", "Username"},
    {AXSettingsElement::Kind::button, "logoutButton", "Log Out"},
};

// The plug-in as the host gets it, from what the bundle's entry point returns.
class HostView : public ::testing::Test {
 protected:
  // Fails early if the object lacks either the publishing or the settings interface, so the tests
  // can use publishing_ without checking it.
  void SetUp() override {
    AXPluginHostInfo info{AXPluginInterfaceVersion, "tests", nullptr};
    // create() hands back a raw pointer, and the caller owns it from here on.
    base_.reset(OVAXPluginHandle::create(&info));
    ASSERT_TRUE(base_);
    publishing_ = base_->asPublishingPlugin();
    ASSERT_TRUE(publishing_);
    ASSERT_TRUE(base_->asSettings());
  }

  // Declared before base_, so it is destroyed after it: the plug-in is released while the isolated
  // state is still in place.
  IsolatedProcessState isolated_;
  std::unique_ptr<AXPluginBase> base_;
  // Points into the object owned by base_ and is valid only as long as that is.
  AXPublishingPlugin* publishing_ = nullptr;
};

TEST_F(HostView, RefusesAnotherInterfaceVersion) {
  // One above the supported version is enough to be refused. The refusal is a null result, and
  // missing host information gives the same.
  AXPluginHostInfo info{AXPluginInterfaceVersion + 1, "tests", nullptr};
  EXPECT_EQ(OVAXPluginHandle::create(&info), nullptr);
  EXPECT_EQ(OVAXPluginHandle::create(nullptr), nullptr);
}

// The object the entry point makes has the plug-in's main queue serviced by
// the host's main thread (here a serial queue standing in for it) through
// the host's hook, until it is released.
TEST(HostMainThread, ThePluginsMainQueueRunsThroughTheHostUntilReleased) {
  IsolatedProcessState isolated;
  // Shared between the test thread, the threads that call the hook and the serial queue, hence the
  // atomic counter.
  struct Host {
    OrvantaPlatform::DispatchQueuePtr mainThread =
        OrvantaPlatform::DispatchQueue::makeSerial("test.host-main-thread");
    std::atomic<int> calls{0};
  };
  auto host = std::make_shared<Host>();
  // The hook gets the raw host pointer as its context. That is sound only while host outlives the
  // plug-in, which the declaration order below ensures even when an assertion leaves the test
  // early.
  const AXPluginHostInfo info{AXPluginInterfaceVersion, "tests", nullptr,
                              [](void* context, AXPluginMainThreadFunction fn, void* arg) {
                                auto* self = static_cast<Host*>(context);
                                ++self->calls;
                                self->mainThread->async([fn, arg] { fn(arg); });
                              },
                              host.get()};
  std::unique_ptr<AXPluginBase> plugin(OVAXPluginHandle::create(&info));
  ASSERT_TRUE(plugin);

  // Held by shared pointer in both the test and the detached thread. If the wait times out and the
  // test returns, the thread can still signal an object that exists.
  struct Hop {
    OrvantaPlatform::DispatchSemaphore returned;
    std::atomic<bool> ran{false};
  };
  auto hop = std::make_shared<Hop>();
  // The blocking hop runs on its own thread so that the test thread can bound its wait. If the
  // hook did not serve the main queue, the test would fail after 20 seconds instead of hanging.
  std::thread([hop] {
    OrvantaCore::TQThreading::mainQueueSync([&] { hop->ran = true; });
    hop->returned.signal();
  }).detach();
  ASSERT_TRUE(hop->returned.waitFor(std::chrono::seconds(20))) << "the hop did not return";
  EXPECT_TRUE(hop->ran);
  // The hop could also have completed by some other way of running the main queue; the count shows
  // that the host's hook was used.
  EXPECT_GT(host->calls.load(), 0);

  plugin.reset();
  // The queue is serial, so this empty block runs after whatever the hook queued earlier. Only
  // then is the count read as the baseline.
  host->mainThread->sync([] {});
  const int before = host->calls.load();
  // With the plug-in gone, this block stays on the main queue. The count has to stay as it was,
  // and the drain then finds exactly this one block.
  OrvantaPlatform::DispatchQueue::main()->async([] {});
  EXPECT_EQ(host->calls.load(), before) << "the hook was asked after the release";
  EXPECT_EQ(OrvantaPlatform::DispatchQueue::drainMain(), 1u);
}

TEST_F(HostView, OffersThePublishActionForOneFileOrMore) {
  // No files is a valid question with an empty answer, not an error.
  auto none = publishing_->publishingActionsFileCount(0);
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
  for (unsigned long count : {1UL, 3UL}) {
    auto actions = publishing_->publishingActionsFileCount(count);
    ASSERT_THAT(actions, IsOk());
    ASSERT_EQ(actions->size(), 1u);
    // Compares pointers, not contents: the host gets the one shared action object for one file as
    // well as for three.
    EXPECT_EQ(actions->front(), OVAXPlugin::publishAction());
  }
  const auto& action = *OVAXPlugin::publishAction();
  EXPECT_EQ(action.displayName(), "Publish to Orvanta");
  // Here the plug-in's code sits in the test executable, whose folder holds
  // no Info.plist; the built bundle's identifier is checked through
  // ambrel-host (PluginBundleTests.cpp).
  ASSERT_TRUE(OVAXPlugin::bundle());
  // With no bundle identifier, the action's identifier below takes the prefix "OVAXPlugin".
  EXPECT_EQ(OVAXPlugin::bundle()->bundleIdentifier(), std::nullopt);
  EXPECT_EQ(action.identifier(), "OVAXPlugin.publishToOrvantaAction");
  // The bundle ships no icon.
  EXPECT_FALSE(action.image());
}

TEST_F(HostView, MakesOneTaskForThePublishActionOnly) {
  const std::vector<std::string> files = {"/tmp/a.jpg", "/tmp/b.jpg"};
  auto tasks = publishing_->tasksForAction(OVAXPlugin::publishAction(), files);
  ASSERT_THAT(tasks, IsOk());
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ(tasks->front()->action(), OVAXPlugin::publishAction());
  EXPECT_EQ(tasks->front()->files(), files);

  // Has the same title as the real action but another identifier, so matching by title alone would
  // wrongly accept it. The loop adds a null action, which has to give the same error and not be
  // dereferenced.
  auto lookalike = std::make_shared<AXPluginAction>("Publish to Orvanta");
  lookalike->setIdentifier("com.example.other");
  for (const AXPluginActionPtr& other : {lookalike, AXPluginActionPtr()}) {
    auto refused = publishing_->tasksForAction(other, files);
    ASSERT_THAT(refused, ::testing::Not(IsOk()));
    expectPluginError(refused.error(), OVAXPluginError::Case::invalidAction);
    EXPECT_EQ(refused.error()->localizedDescription(), "Innvalid action.");
  }
}

TEST_F(HostView, ProcessingSettingsAreTheSameForEveryAction) {
  // The whole map is compared, so an added, missing or retyped entry fails as well as a changed
  // value.
  const AXProcessSettings expected = {
      {AXSupportedFileFormatsKey, Array{Value(1)}},
      {AXProcessFileFormatKey, Value(1)},
      {AXProcessJpegQualityKey, Value(90)},
      {AXProcessIncludeAnnotationsKey, Value(true)},
      {AXProcessIncludeKeywordsMetadataKey, Value(1)},
      {AXProcessScaleMethodKey, Value(0)},
      {AXProcessLongEdgeScaleKey, Map{{AXProcessFixedScaleKey, Value(100)}}},
  };
  // An unrelated action and a null one stand beside the real one to show that the action plays no
  // part in the answer.
  auto other = std::make_shared<AXPluginAction>("Something else");
  for (const AXPluginActionPtr& action :
       {OVAXPlugin::publishAction(), other, AXPluginActionPtr()}) {
    auto settings = publishing_->processingSettingsForAction(action);
    ASSERT_THAT(settings, IsOk());
    EXPECT_EQ(*settings, expected);
    // All bits are set, so no setting is masked out.
    EXPECT_EQ(publishing_->processingSettingsVisibilityForAction(action), ~0UL);
  }

  auto actionSettings = publishing_->settingsForAction(OVAXPlugin::publishAction(), {});
  ASSERT_THAT(actionSettings, IsOk());
  EXPECT_TRUE(actionSettings->empty());
  Map values{{"k", Value(1)}};
  // A marker value: finding 42 afterwards shows that the call succeeded without writing a
  // follow-up action. The values map is checked for the same reason.
  AXSettingsCallbackAction next = 42;
  EXPECT_TRUE(
      publishing_
          ->didUpdateActionSettingValue(Value("x"), "k", OVAXPlugin::publishAction(), values, &next)
          .ok());
  EXPECT_EQ(next, 42u);
  EXPECT_EQ(values, (Map{{"k", Value(1)}}));
  EXPECT_TRUE(publishing_->validateSettings(values, OVAXPlugin::publishAction()).ok());
}

TEST_F(HostView, PublishingWithoutATokenFailsBeforeAnythingElse) {
  // The task has no action and no files, and the callback is null too. Getting notLoggedIn instead
  // of an error about the action or the files shows that the token is checked first.
  auto task = std::make_shared<AXFileHandlingPluginTask>(nullptr, std::nullopt);
  auto result = publishing_->startPublishingTask(task, nullptr);
  ASSERT_THAT(result, ::testing::Not(IsOk()));
  expectPluginError(result.error(), OVAXPluginError::Case::notLoggedIn);
}

// The codes are literal numbers, so reordering the enumeration fails here. expectPluginError()
// would not notice, since it takes its number from the enumeration itself.
TEST(OVAXPluginError, CodesAndTexts) {
  // Its display name ends up in the failure reason of invalidActionSettings: "... not valid for
  // performing Publish to Orvanta."
  auto action = std::make_shared<AXPluginAction>("Publish to Orvanta");
  struct Case {
    OVAXPluginError error;
    long code;
    std::string description;
    std::string reason;
  };
  const Case cases[] = {
      {OVAXPluginError::invalidSettingValue("Quality"), 0, "Invalid value for Quality.",
       "The value you provided for Quality is not acceptable."},
      {OVAXPluginError::invalidActionSettings("Quality", action), 1, "Invalid value for Quality",
       "The value supplied for Quality is not valid for performing Publish to Orvanta."},
      {OVAXPluginError::Case::invalidAction, 2, "Innvalid action.",
       "The action cannot be performed by this plugin."},
      {OVAXPluginError::Case::invalidTaskFiles, 3, "Invalid task files.",
       "The files supplied along with the task are not valid for starting the task."},
      {OVAXPluginError::Case::unsupportedEvent, 4, "Unsupported event.",
       "The specified event type is unknown."},
      {OVAXPluginError::Case::notLoggedIn, 5, "Not logged in.",
       "You must login to your Orvanta account in the plugin settings before you can publish "
       "your photos."},
      {OVAXPluginError::Case::invalidLogin, 6, "Login failed.",
       "The login attempt failed. Please try again."},
      {OVAXPluginError::logoutFailed("Still here."), 8, "Log out failed.", "Still here."},
  };
  for (const auto& c : cases) {
    ErrorPtr e = c.error.toError();
    EXPECT_THAT(e, ErrorIs(kErrorDomain, c.code));
    EXPECT_EQ(e->localizedDescription(), c.description);
    EXPECT_EQ(e->localizedFailureReason(), c.reason);
  }
}

// The product text of the user agent comes from the bundle's information
// dictionary, and only when all three entries are text.
TEST(OVAXPluginStartUp, BundleInfoNeedsExecutableVersionAndBuild) {
  // The full dictionary gives executable, slash, short version, dash, build: "Plugin/1.2-34". A
  // missing short version, a build stored as the number 34 and an empty dictionary all give no
  // product text.
  struct Case {
    Map info;
    std::optional<std::string> expected;
  };
  const Map full{{"CFBundleExecutable", "Plugin"},
                 {"CFBundleVersion", "34"},
                 {"CFBundleShortVersionString", "1.2"}};
  Map noShort = full;
  noShort.erase("CFBundleShortVersionString");
  Map numericBuild = full;
  numericBuild.set("CFBundleVersion", Value(34));
  const Case cases[] = {
      {full, "Plugin/1.2-34"}, {noShort, std::nullopt}, {numericBuild, std::nullopt}, {{}, {}}};
  for (const auto& c : cases) {
    // Made anew for each row, because the product text is process-wide and one row's result could
    // otherwise be read by the next.
    IsolatedProcessState isolated;
    OVAXPlugin::Options options;
    options.bundle = OrvantaPlatform::Bundle::make(isolated.root(), c.info);
    options.analytics = OVAnalytics::make(nullptr);
    auto plugin = OVAXPlugin::make(options);
    EXPECT_EQ(TQNetworking::bundleInfo(), c.expected);
    if (c.expected) {
      // rfind with position 0 only matches at the start, so this is a prefix test; what follows
      // the opening parenthesis is left open.
      EXPECT_EQ(TQNetworking::userAgent().rfind(*c.expected + " (", 0), 0u);
    }
    // The settings group is named after the same bundle.
    auto groups = plugin->settings();
    ASSERT_THAT(groups, IsOk());
    // None of the dictionaries holds a bundle identifier, so the group's identifier takes the same
    // "OVAXPlugin" prefix as the publish action.
    EXPECT_EQ(groups->front()->identifier(), "OVAXPlugin.generalSettingsGroup");
  }
}

TEST(OVAXPluginStartUp, ClientCredentialComesFromTheEnvironment) {
  IsolatedProcessState isolated;
  {
    // Both variables have to be set before make(), which reads them while it builds the plug-in.
    // The inner block ends their scope before the second half.
    ScopedEnv key("ORVANTA_CONSUMER_KEY", "k0123456789");
    ScopedEnv secret("ORVANTA_CONSUMER_SECRET", "s0123456789");
    OVAXPlugin::make();
    ASSERT_TRUE(OrvantaSDK::clientCredential());
    EXPECT_EQ(*OrvantaSDK::clientCredential(),
              OrvantaSDK::OAuthCredential("k0123456789", "s0123456789"));
  }
  // The credential outlives the plug-in that set it. Without clearing it, the second half would
  // find the first half's value and fail.
  OrvantaSDK::setClientCredential(nullptr);
  // No value means the variable is unset for the scope. The secret alone must not produce a
  // credential.
  ScopedEnv key("ORVANTA_CONSUMER_KEY", std::nullopt);
  ScopedEnv secret("ORVANTA_CONSUMER_SECRET", "s0123456789");
  OVAXPlugin::make();
  EXPECT_FALSE(OrvantaSDK::clientCredential());
}

// Adds short forms of what a host does on the settings page. Each test makes its plug-in, types
// values, presses buttons and then reads the page and callbacks_.
class OVAXPluginSettings : public PluginEmulatorTest {
 protected:
  // Returns the plug-in's result unchecked, so a test can expect either outcome. The event can be
  // replaced to send something other than a button press.
  OrvantaPlatform::Result<void> press(OVAXPlugin& plugin, const char* identifier,
                                      AXSettingsEvent event = AXSettingsEventButtonPressed) {
    return plugin.handleEvent(event, std::make_shared<AXSettingsItem>(identifier),
                              callbacks_.callback());
  }
  // Returns nothing because ASSERT_TRUE needs a void function. Success only means that the update
  // was accepted: an unknown identifier also passes, without a callback.
  void type(OVAXPlugin& plugin, const char* identifier, const Value& value) {
    ASSERT_TRUE(plugin.didUpdateValue(value, identifier, callbacks_.callback()).ok());
  }
  std::vector<ElementShape> page(OVAXPlugin& plugin) {
    auto groups = plugin.settings();
    EXPECT_THAT(groups, IsOk());
    // ASSERT macros cannot be used in a function that returns a value, so a bad result ends in an
    // empty page, which then fails the caller's comparison.
    if (!groups.ok() || groups->size() != 1) return {};
    EXPECT_EQ(groups->front()->title(), "General");
    EXPECT_EQ(groups->front()->identifier(), "com.orvanta.AmbrelPlugin.generalSettingsGroup");
    return shapeOf(*groups->front());
  }
  // Needs settings() to have delivered a group. The cast depends on the kind check before it, and
  // a page without a label, such as the signed-out one, gives no value.
  std::optional<std::string> labelValue(OVAXPlugin& plugin) {
    auto groups = plugin.settings();
    for (const auto& e : groups->front()->elements())
      if (e->kind() == AXSettingsElement::Kind::label)
        return static_cast<const AXSettingsLabelItem&>(*e).value();
    return std::nullopt;
  }

  // Shared by all calls of a test in the order they came, so tests that care about one step note
  // the size before it and compare afterwards.
  CallbackLog callbacks_;
};

TEST_F(OVAXPluginSettings, SignInWithPasswordShowsTheSignedInUser) {
  auto& plugin = makePlugin();
  EXPECT_EQ(page(plugin), kLoggedOut);
  type(plugin, "usernameTextField", Value("alice"));
  type(plugin, "passwordTextField", Value("secret1"));
  ASSERT_TRUE(press(plugin, "loginButton").ok());

  EXPECT_EQ(plugin.state(), SettingsState::loggedIn);
  EXPECT_EQ(page(plugin), kLoggedIn);
  EXPECT_EQ(labelValue(plugin), "alice");
  EXPECT_TRUE(TQNetworking::token());
  // The token and the user name are kept in separate places, so both are checked here and again
  // after a log-out.
  EXPECT_EQ(storedUsername(), "alice");
  EXPECT_EQ(TQNetworking::authUserRefTag(), refTagOf("alice"));
  // Two value updates, then the reload after the sign-in.
  auto entries = callbacks_.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].action, AXSettingsCallbackActionValueUpdated);
  EXPECT_EQ(entries[2].action, AXSettingsCallbackActionReloadSettings);
}

TEST_F(OVAXPluginSettings, AOneTimeCodeRequestSwitchesToTheCodePrompt) {
  auto& plugin = makePlugin();
  type(plugin, "usernameTextField", Value("bob"));
  type(plugin, "passwordTextField", Value("pw2"));
  // Being asked for a code is not a failure: the press succeeds, but there is no token yet and
  // only the page changes.
  ASSERT_TRUE(press(plugin, "loginButton").ok());
  EXPECT_EQ(plugin.state(), SettingsState::mfaPrompt);
  EXPECT_EQ(page(plugin), kCodePrompt);
  EXPECT_FALSE(TQNetworking::token());

  // A wrong code fails and keeps the prompt; the right one signs in with the
  // stored name and password.
  type(plugin, "mfaTextField", Value("000000"));
  auto wrong = press(plugin, "loginButton");
  ASSERT_THAT(wrong, ::testing::Not(IsOk()));
  expectPluginError(wrong.error(), OVAXPluginError::Case::invalidLogin);
  EXPECT_EQ(plugin.state(), SettingsState::mfaPrompt);

  type(plugin, "mfaTextField", Value("123456"));
  ASSERT_TRUE(press(plugin, "loginButton").ok());
  EXPECT_EQ(plugin.state(), SettingsState::loggedIn);
  EXPECT_EQ(labelValue(plugin), "bob");
}

TEST_F(OVAXPluginSettings, AWrongPasswordFailsAndChangesNothing) {
  auto& plugin = makePlugin();
  type(plugin, "usernameTextField", Value("alice"));
  type(plugin, "passwordTextField", Value("wrong"));
  auto result = press(plugin, "loginButton");
  ASSERT_THAT(result, ::testing::Not(IsOk()));
  expectPluginError(result.error(), OVAXPluginError::Case::invalidLogin);
  EXPECT_EQ(plugin.state(), SettingsState::loggedOut);
  EXPECT_FALSE(TQNetworking::token());
  // The name is stored on a successful sign-in, not when it is typed or submitted.
  EXPECT_EQ(storedUsername(), std::nullopt);
  // No reload for a failed sign-in.
  EXPECT_EQ(callbacks_.entries().size(), 2u);
}

TEST_F(OVAXPluginSettings, LoginNeedsATypedNameAndPassword) {
  auto& plugin = makePlugin();
  // With nothing typed, the error is the same invalidLogin that a refused password gives.
  auto nothingTyped = press(plugin, "loginButton");
  ASSERT_THAT(nothingTyped, ::testing::Not(IsOk()));
  expectPluginError(nothingTyped.error(), OVAXPluginError::Case::invalidLogin);

  // A value that is not text clears the field but still calls back.
  type(plugin, "usernameTextField", Value("alice"));
  type(plugin, "passwordTextField", Value("secret1"));
  type(plugin, "usernameTextField", Value(12));
  EXPECT_EQ(callbacks_.entries().size(), 3u);
  EXPECT_FALSE(press(plugin, "loginButton").ok());
  // No request at all shows that the cleared name stopped the press inside the plug-in; the typed
  // password alone is not enough.
  EXPECT_EQ(emulator_.countRequests("/"), 0u);

  // An empty name is a value: the service is asked.
  type(plugin, "usernameTextField", Value(""));
  EXPECT_FALSE(press(plugin, "loginButton").ok());
  EXPECT_GT(emulator_.countRequests("/"), 0u);
}

TEST_F(OVAXPluginSettings, ValueUpdatesAndEventsByItem) {
  auto& plugin = makePlugin();
  struct Update {
    const char* identifier;
    bool callsBack;
  };
  // The signed-out page is showing, yet the code field, the label and the help button call back
  // too. Updates are matched by identifier, whether or not the item is on the current page.
  const Update updates[] = {{"usernameTextField", true}, {"mfaTextField", true},
                            {"loginButton", true},       {"currentUserLabel", true},
                            {"helpButton", true},        {"somethingElse", false}};
  for (const auto& u : updates) {
    const std::size_t before = callbacks_.entries().size();
    type(plugin, u.identifier, Value("x"));
    EXPECT_EQ(callbacks_.entries().size(), before + (u.callsBack ? 1 : 0)) << u.identifier;
  }

  struct Event {
    const char* identifier;
    AXSettingsEvent event;
    bool succeeds;
  };
  // Known buttons fail for an event they do not handle, and so does an unknown identifier. The
  // label and the text fields accept the event and do nothing.
  const Event events[] = {{"loginButton", 0, false},      {"logoutButton", 2, false},
                          {"unknownButton", 1, false},    {"currentUserLabel", 1, true},
                          {"usernameTextField", 1, true}, {"mfaTextField", 1, true}};
  const std::size_t before = callbacks_.entries().size();
  for (const auto& e : events) {
    auto result = press(plugin, e.identifier, e.event);
    EXPECT_EQ(result.ok(), e.succeeds) << e.identifier;
    if (!e.succeeds) expectPluginError(result.error(), OVAXPluginError::Case::unsupportedEvent);
  }
  // A null item has to come back as an error and not be dereferenced.
  auto nullItem = plugin.handleEvent(1, nullptr, callbacks_.callback());
  EXPECT_THAT(nullItem, ::testing::Not(IsOk()));
  // Taken after the value updates, so this covers the events alone: neither the accepted nor the
  // refused ones called back.
  EXPECT_EQ(callbacks_.entries().size(), before);
  EXPECT_EQ(emulator_.countRequests("/"), 0u);
}

TEST_F(OVAXPluginSettings, ButtonContextsAreFreshUUIDs) {
  auto& plugin = makePlugin();
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  // Builds the page anew on each call and takes element 2, the login button. A missing context
  // turns into an empty string, which the pattern rejects.
  auto contextOfLogin = [&] {
    auto groups = plugin.settings();
    const auto& button = static_cast<const AXSettingsButtonItem&>(*groups->front()->elements()[2]);
    return button.context().value_or("");
  };
  const std::string first = contextOfLogin();
  EXPECT_TRUE(std::regex_match(first, uuid)) << first;
  EXPECT_NE(first, contextOfLogin());
  auto groups = plugin.settings();
  // Only the password field hides its text; element 0 is the user name.
  EXPECT_TRUE(static_cast<const AXSettingsTextItem&>(*groups->front()->elements()[1]).secure());
  EXPECT_FALSE(static_cast<const AXSettingsTextItem&>(*groups->front()->elements()[0]).secure());
}

TEST_F(OVAXPluginSettings, LogOutForgetsTheUserAndTheTypedValues) {
  auto& plugin = makePlugin();
  type(plugin, "usernameTextField", Value("alice"));
  type(plugin, "passwordTextField", Value("secret1"));
  ASSERT_TRUE(press(plugin, "loginButton").ok());
  const std::size_t before = callbacks_.entries().size();

  ASSERT_TRUE(press(plugin, "logoutButton").ok());
  // The reload comes on the host's thread, before the call returns.
  auto entries = callbacks_.entries();
  ASSERT_EQ(entries.size(), before + 1);
  EXPECT_EQ(entries.back().action, AXSettingsCallbackActionReloadSettings);
  EXPECT_EQ(entries.back().thread, std::this_thread::get_id());

  EXPECT_EQ(page(plugin), kLoggedOut);
  EXPECT_FALSE(TQNetworking::token());
  EXPECT_EQ(storedUsername(), std::nullopt);
  EXPECT_EQ(TQNetworking::authUserRefTag(), std::nullopt);
  // The sign-in and log-out made requests of their own. Clearing them leaves only what the next
  // press sends, and sending nothing shows that the typed name and password are gone.
  emulator_.clearRequests();
  EXPECT_FALSE(press(plugin, "loginButton").ok());
  EXPECT_EQ(emulator_.countRequests("/"), 0u);
}

// On a full disk neither the file keychain nor the user defaults can be
// rewritten: the log-out fails, and the page stays signed in while the token
// is still stored.
TEST_F(OVAXPluginSettings, ALogOutThatCannotRemoveTheSignInFails) {
  struct Case {
    const char* name;
    bool fileKeychain;  // else the in-memory one, which a full disk does not touch
  };
  for (const Case& c : {Case{"file keychain", true}, Case{"in-memory keychain", false}}) {
    SCOPED_TRACE(c.name);
    // Set before the sign-in, so that the token is written to the keychain under test.
    OrvantaPlatform::Keychain::setBackend(
        c.fileKeychain ? OrvantaPlatform::Keychain::makeFile(state_.root() / "keychain")
                       : OrvantaPlatform::Keychain::makeInMemory());
    auto& plugin = makePlugin();
    type(plugin, "usernameTextField", Value("alice"));
    type(plugin, "passwordTextField", Value("secret1"));
    ASSERT_TRUE(press(plugin, "loginButton").ok());
    const std::size_t before = callbacks_.entries().size();

    OrvantaPlatform::Result<void> logout;
    {
      // Limited to the log-out itself, so the sign-in before it and the second log-out further
      // down can write normally.
      OrvantaTesting::ScopedFullDisk full;
      OrvantaPlatform::ScopedLogCapture log;
      logout = press(plugin, "logoutButton");
    }
    ASSERT_THAT(logout, ::testing::Not(IsOk()));
    expectPluginError(logout.error(), OVAXPluginError::Case::logoutFailed);
    const std::string reason = logout.error()->localizedFailureReason().value_or("");
    // The user defaults cannot be rewritten in either case, so both reasons name that file and the
    // stored name stays "alice".
    EXPECT_NE(reason.find(OrvantaPlatform::UserDefaults::standard()->filePath().string()),
              std::string::npos)
        << reason;
    EXPECT_EQ(storedUsername(), "alice");
    // Here the token could not be removed either. The page, the state and the user's tag have to
    // agree with it, and no reload is sent because nothing changed.
    if (c.fileKeychain) {
      EXPECT_NE(reason.find("still signed in"), std::string::npos) << reason;
      EXPECT_NE(reason.find((state_.root() / "keychain").string()), std::string::npos) << reason;
      EXPECT_TRUE(TQNetworking::token());
      EXPECT_EQ(plugin.state(), SettingsState::loggedIn);
      EXPECT_EQ(page(plugin), kLoggedIn);
      EXPECT_EQ(TQNetworking::authUserRefTag(), refTagOf("alice"));
      EXPECT_EQ(callbacks_.entries().size(), before);
    } else {
      // The in-memory token is gone, so the user is signed out and the page reloads once, although
      // the call still reports the name that was left behind.
      EXPECT_EQ(reason.find("still signed in"), std::string::npos) << reason;
      EXPECT_FALSE(TQNetworking::token());
      EXPECT_EQ(page(plugin), kLoggedOut);
      EXPECT_EQ(callbacks_.entries().size(), before + 1);
    }

    // With room on the disk again, the log-out goes through.
    if (c.fileKeychain) {
      ASSERT_TRUE(press(plugin, "logoutButton").ok());
    }
    EXPECT_FALSE(TQNetworking::token());
    EXPECT_EQ(plugin.state(), SettingsState::loggedOut);
    (void)OrvantaPlatform::UserDefaults::standard()->remove(OVUserManager::kUsernameDefaultsKey);
  }
}

TEST_F(OVAXPluginSettings, HelpOpensTheHelpArticle) {
  ScopedEnv help("ORVANTA_HELP_URL", "https://help.orvanta.test/one-time-codes");
  std::vector<std::string> opened;
  auto o = options();
  // Collects the address instead of opening it, and the vector comparison below also checks that
  // it was asked for just once.
  o.openURL = [&](const std::string& url) {
    opened.push_back(url);
    return false;  // a failed opener does not fail the button
  };
  auto& plugin = makePlugin(o);
  EXPECT_TRUE(press(plugin, "helpButton").ok());
  EXPECT_EQ(opened, std::vector<std::string>{"https://help.orvanta.test/one-time-codes"});
}

// A sign-in still running when the host's wait ends is reported as failed;
// its later outcome reaches the page through the callback, and a late
// failure does not fail the next press.
TEST_F(OVAXPluginSettings, ASignInSlowerThanTheWaitFailsAndLandsLater) {
  auto o = options();
  // Half of the 3 second delay below. The press gives up with about 1.5 seconds left, which is
  // time to look at the unchanged state before the answer lands.
  o.loginWait = 1500ms;
  auto& plugin = makePlugin(o);
  const auto slow = OrvantaTesting::Fault::delayed(3s).once();
  const std::string requestToken = "/services/oauth/1.0a/getRequestToken";
  // Counts password checks that have been answered, whatever the answer. A late failure sends no
  // reload, so this is how the test learns that the slow attempt has reached that step.
  auto authorizeAnswers = [&] {
    std::size_t n = 0;
    for (const auto& r : emulator_.requests())
      if (r.path.ends_with("/authorizeWithPassword") && r.status != 0) ++n;
    return n;
  };

  // A slow success: the call fails, the page changes afterwards.
  type(plugin, "usernameTextField", Value("alice"));
  type(plugin, "passwordTextField", Value("secret1"));
  // The fault applies once, so it delays this sign-in only and has to be injected again for the
  // slow failure.
  emulator_.injectFault(requestToken, slow);
  std::size_t before = callbacks_.entries().size();
  auto slowSuccess = press(plugin, "loginButton");
  ASSERT_THAT(slowSuccess, ::testing::Not(IsOk()));
  expectPluginError(slowSuccess.error(), OVAXPluginError::Case::invalidLogin);
  EXPECT_EQ(plugin.state(), SettingsState::loggedOut);
  ASSERT_TRUE(callbacks_.waitFor(before + 1));
  EXPECT_EQ(callbacks_.entries().back().action, AXSettingsCallbackActionReloadSettings);
  // The press has already returned, so the late reload comes from another thread. The log-out test
  // shows the opposite case, a reload on the caller's own thread.
  EXPECT_NE(callbacks_.entries().back().thread, std::this_thread::get_id());
  EXPECT_EQ(plugin.state(), SettingsState::loggedIn);
  ASSERT_TRUE(press(plugin, "logoutButton").ok());

  // A slow failure, ended before the next, quick, press.
  type(plugin, "usernameTextField", Value("alice"));
  type(plugin, "passwordTextField", Value("wrong"));
  emulator_.injectFault(requestToken, slow);
  // Noted before the press, because the earlier success was counted too. Waiting for a larger
  // number waits for this attempt's answer.
  const std::size_t answered = authorizeAnswers();
  EXPECT_FALSE(press(plugin, "loginButton").ok());
  ASSERT_TRUE(eventually([&] { return authorizeAnswers() > answered; }));
  // A failed sign-in keeps the typed name, so replacing the password is enough.
  type(plugin, "passwordTextField", Value("secret1"));
  auto quick = press(plugin, "loginButton");
  EXPECT_THAT(quick, IsOk());
  EXPECT_EQ(plugin.state(), SettingsState::loggedIn);
}

TEST_F(OVAXPluginSettings, AStoredTokenShowsTheSignedInPageAtOnce) {
  // Token and name have to be stored before the plug-in is made, since it decides on its first
  // page while starting.
  storeTokenFor("alice");
  OrvantaPlatform::UserDefaults::standard()->set(OVUserManager::kUsernameDefaultsKey, "alice");
  // Holds the user lookup back long enough for the page to be read while the fetch is still
  // running.
  emulator_.injectFault("/api/v2!authuser", OrvantaTesting::Fault::delayed(300ms).exact());

  auto& plugin = makePlugin();
  EXPECT_EQ(page(plugin), kLoggedIn);
  EXPECT_EQ(labelValue(plugin), "alice");
  ASSERT_TRUE(plugin.startupFetch());
  // A wait of zero only polls. Its failure shows that the page above came from stored data and not
  // from the finished fetch.
  EXPECT_FALSE(plugin.startupFetch()->waitFor(0s));
  ASSERT_TRUE(plugin.startupFetch()->waitFor(15s));
  EXPECT_EQ(TQNetworking::authUserRefTag(), refTagOf("alice"));
  EXPECT_EQ(analytics_->tracker()->subject()->userId(), refTagOf("alice"));
}

TEST_F(OVAXPluginSettings, AFailedStartUpFetchKeepsTheSignedInPage) {
  storeTokenFor("alice");
  // The token stays in the local store but the service no longer accepts it.
  emulator_.revokeTokens("alice");
  auto& plugin = makePlugin();
  ASSERT_TRUE(plugin.startupFetch());
  // The wait succeeds once the fetch has ended, whether or not it found the user; the missing tag
  // below shows that it did not.
  ASSERT_TRUE(plugin.startupFetch()->waitFor(15s));
  EXPECT_EQ(plugin.state(), SettingsState::loggedIn);
  EXPECT_EQ(page(plugin), kLoggedIn);
  EXPECT_EQ(TQNetworking::authUserRefTag(), std::nullopt);
}

TEST_F(OVAXPluginSettings, LoginEventsReachTheCollector) {
  auto& plugin = makePlugin();
  type(plugin, "usernameTextField", Value("alice"));
  type(plugin, "passwordTextField", Value("secret1"));
  ASSERT_TRUE(press(plugin, "loginButton").ok());
  // All four fields have to match in one event, so a "Start" for another user or another
  // application does not count.
  auto has = [&](const char* action) {
    for (const auto& e : emulator_.analyticsEvents())
      if (e.getString("se_ca") == "Login" && e.getString("se_ac") == action &&
          e.getString("se_la") == "alice" && e.getString("aid") == "com.orvanta.AmbrelPlugin")
        return true;
    return false;
  };
  // Events reach the collector independently of the press returning, so the test polls until both
  // have arrived and does not check their order.
  EXPECT_TRUE(eventually([&] { return has("Start") && has("Complete"); }));
}

}  // namespace
