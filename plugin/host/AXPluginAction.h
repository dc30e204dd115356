#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orvanta/platform/data/Value.h"

namespace AmbrelPlugins {

// An action the plug-in offers in the host's menus. Set up once, then shared
// read-only.
class AXPluginAction {
 public:
  explicit AXPluginAction(std::string displayName) : displayName_(std::move(displayName)) {}

  const std::string& displayName() const { return displayName_; }
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  // The encoded picture shown with the action, if any.
  const std::optional<OrvantaPlatform::Data>& image() const { return image_; }
  void setImage(std::optional<OrvantaPlatform::Data> image) { image_ = std::move(image); }

  // Same identifier and display name.
  bool isEqualToPluginAction(const AXPluginAction& other) const {
    return identifier_ == other.identifier_ && displayName_ == other.displayName_;
  }

 private:
  std::string displayName_;
  std::string identifier_;
  std::optional<OrvantaPlatform::Data> image_;
};

using AXPluginActionPtr = std::shared_ptr<AXPluginAction>;

// What a finished publishing task shows: a link and a message.
class AXPluginActionPublishResult {
 public:
  AXPluginActionPublishResult(std::string url, std::string message)
      : url_(std::move(url)), message_(std::move(message)) {}

  const std::string& url() const { return url_; }
  const std::string& message() const { return message_; }

 private:
  std::string url_;
  std::string message_;
};

}  // namespace AmbrelPlugins
