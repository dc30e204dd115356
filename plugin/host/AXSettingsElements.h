#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/platform/data/Value.h"

namespace AmbrelPlugins {

// What the host should do after a settings callback.
using AXSettingsCallbackAction = unsigned;
// A typed value was taken; nothing to rebuild.
inline constexpr AXSettingsCallbackAction AXSettingsCallbackActionValueUpdated = 0;
// The plug-in's settings changed; the host asks for them again.
inline constexpr AXSettingsCallbackAction AXSettingsCallbackActionReloadSettings = 1;

// Settings events the host reports.
using AXSettingsEvent = unsigned;
inline constexpr AXSettingsEvent AXSettingsEventButtonPressed = 1;

// Called with the action and a payload (null when there is none), on any
// thread, also after the host's call has returned.
using AXSettingsCallback =
    std::function<void(AXSettingsCallbackAction action, const OrvantaPlatform::Value& payload)>;

// One element of a settings page. kind() tells the concrete type without
// run-time type information crossing the library boundary.
class AXSettingsElement {
 public:
  enum class Kind { group, item, text, button, label };

  virtual ~AXSettingsElement() = default;
  virtual Kind kind() const = 0;

  const std::string& identifier() const { return identifier_; }
  const std::string& title() const { return title_; }

 protected:
  AXSettingsElement(std::string identifier, std::string title)
      : identifier_(std::move(identifier)), title_(std::move(title)) {}

 private:
  std::string identifier_;
  std::string title_;
};

using AXSettingsElementPtr = std::shared_ptr<AXSettingsElement>;

class AXSettingsItem : public AXSettingsElement {
 public:
  explicit AXSettingsItem(std::string identifier, std::string title = {})
      : AXSettingsElement(std::move(identifier), std::move(title)) {}
  Kind kind() const override { return Kind::item; }
};

using AXSettingsItemPtr = std::shared_ptr<AXSettingsItem>;

class AXSettingsTextItem : public AXSettingsItem {
 public:
  AXSettingsTextItem(std::string identifier, std::string title, bool secure = false)
      : AXSettingsItem(std::move(identifier), std::move(title)), secure_(secure) {}
  Kind kind() const override { return Kind::text; }
  // Typed characters are hidden.
  bool secure() const { return secure_; }

 private:
  bool secure_;
};

class AXSettingsButtonItem : public AXSettingsItem {
 public:
  AXSettingsButtonItem(std::string identifier, std::string title,
                       std::optional<std::string> context = {})
      : AXSettingsItem(std::move(identifier), std::move(title)), context_(std::move(context)) {}
  Kind kind() const override { return Kind::button; }
  const std::optional<std::string>& context() const { return context_; }

 private:
  std::optional<std::string> context_;
};

class AXSettingsLabelItem : public AXSettingsItem {
 public:
  AXSettingsLabelItem(std::string identifier, std::string title,
                      std::optional<std::string> value = {})
      : AXSettingsItem(std::move(identifier), std::move(title)), value_(std::move(value)) {}
  Kind kind() const override { return Kind::label; }
  const std::optional<std::string>& value() const { return value_; }

 private:
  std::optional<std::string> value_;
};

class AXSettingsElementsGroup : public AXSettingsElement {
 public:
  AXSettingsElementsGroup(std::string identifier, std::string title,
                          std::vector<AXSettingsElementPtr> elements)
      : AXSettingsElement(std::move(identifier), std::move(title)),
        elements_(std::move(elements)) {}
  Kind kind() const override { return Kind::group; }
  const std::vector<AXSettingsElementPtr>& elements() const { return elements_; }

 private:
  std::vector<AXSettingsElementPtr> elements_;
};

using AXSettingsElementsGroupPtr = std::shared_ptr<AXSettingsElementsGroup>;

}  // namespace AmbrelPlugins
