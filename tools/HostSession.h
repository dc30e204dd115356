#pragma once

// The host's side of one run: standard input, the session over the plug-in's
// settings page, and the commands.

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/Result.h"
#include "plugin/host/AXPluginProtocols.h"

namespace AmbrelHost {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Standard input as the commands read it.
class Console {
 public:
  static bool inputIsTerminal();
  // One line without its line end; nothing at the end of the input.
  static std::optional<std::string> readLine();
  // On a terminal: the label as a prompt on standard error, and no echo when
  // secret. Otherwise just the next line.
  static std::optional<std::string> prompt(const std::string& label, bool secret);
};

// The host's side of one run: the plug-in's protocols and its settings page
// driven the way the host's settings window drives it.
class HostSession {
 public:
  explicit HostSession(AmbrelPlugins::AXPluginBase& plugin);

  AmbrelPlugins::AXSettings* settings() const { return settings_; }
  AmbrelPlugins::AXPublishingPlugin* publishing() const { return publishing_; }

  // The page as the plug-in gives it now.
  OrvantaPlatform::Result<std::vector<AmbrelPlugins::AXSettingsElementsGroupPtr>> page() const;
  // The item with that identifier on the page now, or null.
  AmbrelPlugins::AXSettingsItemPtr findItem(const std::string& identifier) const;
  // Types text into a field, or presses a button, of the page now.
  OrvantaPlatform::Result<void> type(const std::string& identifier, const std::string& text);
  OrvantaPlatform::Result<void> press(const std::string& identifier);

  // The callback handed to the plug-in; it may run on any thread, also after
  // this session is gone.
  const AmbrelPlugins::AXSettingsCallback& callback() const { return callback_; }
  // How often the plug-in asked for the page to be rebuilt.
  int reloadRequests() const { return counters_->reloads.load(); }

 private:
  struct Counters {
    std::atomic<int> reloads{0};
    std::atomic<int> updates{0};
  };

  AmbrelPlugins::AXSettings* settings_ = nullptr;
  AmbrelPlugins::AXPublishingPlugin* publishing_ = nullptr;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  AmbrelPlugins::AXSettingsCallback callback_;
};

// The page, one line per element.
void printPage(std::ostream& out,
               const std::vector<AmbrelPlugins::AXSettingsElementsGroupPtr>& page);
// An error the plug-in returned, on standard error: its description, then
// its failure reason when it has one.
void printError(const OrvantaPlatform::ErrorPtr& error);

using Arguments = std::vector<std::string>;

struct Command {
  const char* name;
  const char* usage;
  int (*run)(HostSession& session, const Arguments& arguments);
};

// Every command, in the order the usage lists them.
const std::vector<Command>& commands();

int statusCommand(HostSession& session, const Arguments& arguments);
// The publishing actions the plug-in offers for one file: name and identifier.
int actionsCommand(HostSession& session, const Arguments& arguments);
int loginCommand(HostSession& session, const Arguments& arguments);
int logoutCommand(HostSession& session, const Arguments& arguments);
// Publishes files through the plug-in's publish action (PublishCommand.cpp).
int publishCommand(HostSession& session, const Arguments& arguments);

}  // namespace AmbrelHost
