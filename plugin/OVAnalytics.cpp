#include "orvanta/plugin/OVAnalytics.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "orvanta/foundation/core/TQNetworking.h"
#include "orvanta/sdk/OrvantaURLs.h"

namespace OrvantaAmbrelPlugin {

using OrvantaPlatform::AnalyticsTracker;
using OrvantaPlatform::DispatchQueue;

namespace {

// Indexed by the numeric value of SnowplowContext, so the entries, read across each row, must keep
// the enum's order. For example, image is 3 and the fourth entry is the image schema. A new case
// needs its entry at the same position.
constexpr std::array<std::string_view, 8> kContextSchemas = {
    "iglu:com.orvanta/app/jsonschema/1-0-0",     "iglu:com.orvanta/collection/jsonschema/1-0-0",
    "iglu:com.orvanta/device/jsonschema/1-0-0",  "iglu:com.orvanta/image/jsonschema/1-0-1",
    "iglu:com.orvanta/node/jsonschema/1-0-3",    "iglu:com.orvanta/screen/jsonschema/1-0-0",
    "iglu:com.orvanta/testing/jsonschema/1-0-0", "iglu:com.orvanta/user/jsonschema/1-0-0",
};

}  // namespace

std::string_view rawValue(SnowplowContext context) {
  return kContextSchemas[static_cast<std::size_t>(context)];
}

std::optional<SnowplowContext> snowplowContextFromRawValue(std::string_view raw) {
  // The whole string has to match, version included, so a known schema name with another version
  // yields nothing.
  for (std::size_t i = 0; i < kContextSchemas.size(); ++i)
    if (kContextSchemas[i] == raw) return static_cast<SnowplowContext>(i);
  return std::nullopt;
}

std::vector<OrvantaPlatform::SelfDescribingJson> OVAnalyticContextHandler::entities() const {
  std::vector<OrvantaPlatform::SelfDescribingJson> out;
  // The map is ordered by enum value, so app entries come before user entries whatever the
  // insertion order. A dictionary for which make() returns nothing is left out, so the result can
  // be shorter than the input.
  for (const auto& [context, dictionaries] : contexts)
    for (const auto& data : dictionaries)
      if (auto entry =
              OrvantaPlatform::SelfDescribingJson::make(std::string(rawValue(context)), data))
        out.push_back(std::move(*entry));
  return out;
}

std::string_view OVAnalytics::text(Category category) {
  switch (category) {
    case Category::login:
      return "Login";
    case Category::publish:
      return "Publish";
    case Category::upload:
      return "Upload";
  }
  return "";
}

std::string_view OVAnalytics::text(LoginAction action) {
  switch (action) {
    case LoginAction::complete:
      return "Complete";
    case LoginAction::start:
      return "Start";
  }
  return "";
}

std::string_view OVAnalytics::text(UploadAction action) {
  switch (action) {
    case UploadAction::cancelled:
      return "Cancelled";
    case UploadAction::complete:
      return "Complete";
    case UploadAction::error:
      return "Error";
    case UploadAction::start:
      return "Start";
    case UploadAction::queueUpload:
      return "Queue Upload";
  }
  return "";
}

OVAnalytics::OVAnalytics(std::shared_ptr<AnalyticsTracker> tracker)
    : dispatchQueue_(DispatchQueue::makeSerial(kQueueLabel)), tracker_(std::move(tracker)) {}

namespace {

// The process-wide instance; never released, like the tracker it owns.
struct SharedInstance {
  std::mutex m;
  std::shared_ptr<OVAnalytics> analytics;
};

SharedInstance& sharedInstance() {
  // Allocated and never deleted, so the mutex and the instance stay usable for threads still
  // running while the process shuts down.
  static auto* instance = new SharedInstance();
  return *instance;
}

}  // namespace

std::shared_ptr<OVAnalytics> OVAnalytics::shared() {
  auto& instance = sharedInstance();
  std::lock_guard lock(instance.m);
  // The lock is held while the tracker is made, so two first callers cannot build two trackers.
  // Nothing called from makeTracker() may call shared() or sharedIfMade(), because the mutex is
  // not recursive.
  if (!instance.analytics) instance.analytics = make(makeTracker());
  return instance.analytics;
}

std::shared_ptr<OVAnalytics> OVAnalytics::sharedIfMade() {
  auto& instance = sharedInstance();
  std::lock_guard lock(instance.m);
  return instance.analytics;
}

std::shared_ptr<OVAnalytics> OVAnalytics::make(std::shared_ptr<AnalyticsTracker> tracker) {
  // The constructor is private, which rules out std::make_shared. Shared ownership is required,
  // since trackStructuredEvent() relies on weak_from_this().
  return std::shared_ptr<OVAnalytics>(new OVAnalytics(std::move(tracker)));
}

std::shared_ptr<AnalyticsTracker> OVAnalytics::makeTracker() {
  // The collector host follows the environment; analyticsURL reads it.
  OrvantaPlatform::NetworkConfiguration network{OrvantaSDK::OrvantaURLs::analyticsURL()};
  OrvantaPlatform::SubjectConfiguration subject;
  subject.userAgent = OrvantaCore::TQNetworking::userAgent();
  OrvantaPlatform::TrackerConfiguration tracker;
  tracker.appId = kAppId;
  tracker.applicationContext = true;
  tracker.base64Encoding = false;
  tracker.geoLocationContext = true;
  tracker.lifecycleAutotracking = true;
  tracker.platformContext = true;
  tracker.sessionContext = true;
  return AnalyticsTracker::create(kNamespace, network, {subject, tracker});
}

void OVAnalytics::trackLogin(const std::string& label, LoginAction action) {
  trackStructuredEvent(Category::login, std::string(text(action)), label, std::nullopt, 0);
}

void OVAnalytics::trackPublish(long fileCount) {
  trackStructuredEvent(Category::publish, "Start", std::nullopt, std::nullopt,
                       static_cast<double>(fileCount));
}

void OVAnalytics::trackUpload(UploadAction action, const std::optional<std::string>& label,
                              long code) {
  std::optional<std::string> eventLabel;
  std::optional<std::string> property;
  // Label and code are sent only for an error that has a label. An error with code 1 gets the
  // property "1"; without a label the code is dropped too, while an empty label still counts as
  // one.
  if (action == UploadAction::error && label) {
    eventLabel = label;
    property = std::to_string(code);
  }
  trackStructuredEvent(Category::upload, std::string(text(action)), std::move(eventLabel),
                       std::move(property), 0);
}

void OVAnalytics::setSubjectUserId(std::optional<std::string> userId) {
  if (auto subject = tracker_ ? tracker_->subject() : nullptr)
    subject->setUserId(std::move(userId));
}

bool OVAnalytics::finishSending(std::chrono::milliseconds timeout) {
  // One deadline covers both waits. With a timeout of 2 s, if the queued events take 0.5 s to
  // reach the tracker, flush() gets the remaining 1.5 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!onTheWay_.waitFor(timeout)) return false;
  if (!tracker_) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The time left can be slightly negative when the first wait used it all, so it is raised to
  // zero.
  return tracker_->flush(std::max(left, std::chrono::milliseconds(0)));
}

void OVAnalytics::trackStructuredEvent(Category category, std::string action,
                                       std::optional<std::string> label,
                                       std::optional<std::string> property, double value) {
  // Entered on the caller's thread, before anything is queued, so a finishSending() call right
  // after a track call already sees this event.
  onTheWay_.enter();
  // A queued event does not keep the instance alive. If the instance is gone when the last block
  // runs, the event is dropped.
  std::weak_ptr<OVAnalytics> weak = weak_from_this();
  dispatchQueue_->async([weak, category, action = std::move(action), label = std::move(label),
                         property = std::move(property), value]() mutable {
    OrvantaPlatform::StructuredEvent event;
    event.category = std::string(text(category));
    event.action = std::move(action);
    event.label = std::move(label);
    event.property = std::move(property);
    event.value = value;
    DispatchQueue::global(DispatchQueue::QoS::Utility)
        ->async([weak, event = std::move(event)]() mutable {
          auto self = weak.lock();
          if (!self) return;
          if (self->tracker_) {
            event.contexts = OVAnalyticContextHandler().entities();
            self->tracker_->track(std::move(event));
          }
          // Left even when there is no tracker; otherwise finishSending() would wait out its
          // timeout for an event that has nowhere to go.
          self->onTheWay_.leave();
        });
  });
}

}  // namespace OrvantaAmbrelPlugin
