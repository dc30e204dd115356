#pragma once

// The host's side of one run: standard input, the session over the plug-in's
// settings page, and the commands.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/platform/base/Result.h"
#include "orvanta/plugin/host/AXPluginProtocols.h"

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
  // Whether the page now offers to sign out.
  bool offersSignOut() const;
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

class PluginBundle;

// The plug-in as the commands reach it: loaded when a command first asks for
// it, so that usage errors and help never load it, and unloaded (its destroy
// entry point called) when the host is done.
class PluginHost {
 public:
  explicit PluginHost(std::filesystem::path bundlePath);
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // The session over the loaded plug-in; nothing, with the reason printed,
  // when the bundle cannot be loaded.
  HostSession* session();
  void unload();

 private:
  std::filesystem::path bundlePath_;
  std::unique_ptr<PluginBundle> bundle_;
  std::unique_ptr<HostSession> session_;
};

// One line of text from elsewhere (a file name, the plug-in's words), with
// its control characters and line breaks made visible, and a line end.
void printLine(std::FILE* out, std::string_view text);

// The page, one line per element.
void printPage(std::FILE* out, const std::vector<AmbrelPlugins::AXSettingsElementsGroupPtr>& page);
// An error the plug-in returned, on standard error: its description, then
// its failure reason when it has one.
void printError(const OrvantaPlatform::ErrorPtr& error);

using Arguments = std::vector<std::string>;

struct OptionSpec {
  const char* name;
  bool takesValue;
};

struct Command {
  const char* name;
  const char* usage;    // the arguments after the command's name
  const char* summary;  // its first line is the command's one-line description
  std::vector<OptionSpec> options;
  int (*run)(PluginHost& host, const Arguments& arguments);
};

// Every command, in the order the usage lists them.
const std::vector<Command>& commands();
// The command of that name, or null.
const Command* findCommand(std::string_view name);
// "usage: ambrel-host [OPTIONS] <name> <usage>" and the summary.
void printCommandUsage(std::FILE* out, const Command& command);

// A command's arguments: its options ("--name VALUE", "--name=VALUE" or a
// flag), "--help" or "-h", and operands; after "--" every argument is an
// operand.
struct ParsedArguments {
  std::map<std::string, std::string> values;  // options with a value, and flags (empty)
  std::vector<std::string> operands;
  bool help = false;
  std::optional<std::string> problem;  // "unknown option --x", "--username needs a value"

  bool has(const std::string& option) const { return values.count(option) != 0; }
  std::optional<std::string> value(const std::string& option) const;
};

ParsedArguments parseArguments(const Arguments& arguments, const std::vector<OptionSpec>& options);
// The arguments as the named command's options read them.
ParsedArguments parseCommandArguments(const char* commandName, const Arguments& arguments);
// For "--help": the usage on standard output and 0. For a problem, or when
// operands were given to a command that takes none: the problem and the
// usage on standard error and 2. Otherwise nothing: the command goes on.
std::optional<int> helpOrUsageError(const char* commandName, const ParsedArguments& parsed,
                                    bool takesOperands);
// The problem and the command's usage on standard error; 2.
int usageError(const char* commandName, const std::string& problem);

int statusCommand(PluginHost& host, const Arguments& arguments);
// The publishing actions the plug-in offers for one file: name, identifier
// and the size of the icon.
int actionsCommand(PluginHost& host, const Arguments& arguments);
int loginCommand(PluginHost& host, const Arguments& arguments);
int logoutCommand(PluginHost& host, const Arguments& arguments);
// Publishes files through the plug-in's publish action (PublishCommand.cpp).
int publishCommand(PluginHost& host, const Arguments& arguments);

}  // namespace AmbrelHost
