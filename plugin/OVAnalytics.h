#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/platform/analytics/AnalyticsTracker.h"
#include "orvanta/platform/concurrency/DispatchQueue.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaAmbrelPlugin {

// The schemas of the contexts that may travel with an event.
enum class SnowplowContext { app, collection, device, image, node, screen, testing, user };

// "iglu:com.orvanta/" + name + "/jsonschema/" + version.
std::string_view rawValue(SnowplowContext context);
// The case whose schema is exactly raw.
std::optional<SnowplowContext> snowplowContextFromRawValue(std::string_view raw);

// Context dictionaries of one event, turned into self-describing entries.
class OVAnalyticContextHandler {
 public:
  std::map<SnowplowContext, std::vector<OrvantaPlatform::Map>> contexts;

  // One entry per dictionary, with its context's schema.
  std::vector<OrvantaPlatform::SelfDescribingJson> entities() const;
};

// The plug-in's usage events. Every operation returns at once and never
// fails: the event goes to the serial queue "analytics_reporting", from there
// to the global utility queue, and then to the tracker.
class OVAnalytics : public std::enable_shared_from_this<OVAnalytics> {
 public:
  enum class Category { login, publish, upload };
  enum class LoginAction { complete, start };
  enum class UploadAction { cancelled, complete, error, start, queueUpload };

  static constexpr const char* kAppId = "com.orvanta.AmbrelPlugin";
  static constexpr const char* kNamespace = "OVAXPlugin";
  static constexpr const char* kQueueLabel = "analytics_reporting";

  // The process-wide instance, made with makeTracker() on first use.
  static std::shared_ptr<OVAnalytics> shared();
  // The process-wide instance if it has been made, else nothing.
  static std::shared_ptr<OVAnalytics> sharedIfMade();
  // An instance over the given tracker.
  static std::shared_ptr<OVAnalytics> make(
      std::shared_ptr<OrvantaPlatform::AnalyticsTracker> tracker);
  // The collector of the environment in force, the current user agent, and
  // the plug-in's application id and namespace.
  static std::shared_ptr<OrvantaPlatform::AnalyticsTracker> makeTracker();

  static std::string_view text(Category category);
  static std::string_view text(LoginAction action);
  static std::string_view text(UploadAction action);

  // "Login", the action, the user name as label, value 0.
  void trackLogin(const std::string& label, LoginAction action);
  // "Publish" "Start", value = the number of files.
  void trackPublish(long fileCount);
  // "Upload", the action, value 0; an error with a label also carries the
  // label and the code in decimal as property.
  void trackUpload(UploadAction action, const std::optional<std::string>& label, long code);

  const std::shared_ptr<OrvantaPlatform::AnalyticsTracker>& tracker() const { return tracker_; }
  // Sets or clears the tracker subject's user id; nothing when the tracker
  // has no subject.
  void setSubjectUserId(std::optional<std::string> userId);
  // Waits up to timeout for the events sent so far to reach the tracker and
  // for the collector's answers to the sends in flight (for a host that
  // unloads the plug-in and ends). True when nothing is left in flight.
  bool finishSending(std::chrono::milliseconds timeout);

 private:
  explicit OVAnalytics(std::shared_ptr<OrvantaPlatform::AnalyticsTracker> tracker);
  void trackStructuredEvent(Category category, std::string action, std::optional<std::string> label,
                            std::optional<std::string> property, double value);

  OrvantaPlatform::DispatchQueuePtr dispatchQueue_;
  std::shared_ptr<OrvantaPlatform::AnalyticsTracker> tracker_;
  // Events on their way from the caller to the tracker.
  OrvantaPlatform::DispatchGroup onTheWay_;
};

}  // namespace OrvantaAmbrelPlugin
