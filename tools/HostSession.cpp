/*
 * Carries out the host's commands by driving a plug-in's settings page and publishing interface,
 * and holds the console, output and argument helpers they share. A command first parses its
 * arguments, then asks PluginHost for the session, which loads the bundle on first use.
 * HostSession keeps no copy of the page: each lookup asks the plug-in again, so a command sees the
 * effect of its last step by looking for an item. The session points into the loaded plug-in and
 * must be dropped before the bundle.
 */
#include "orvanta/tools/HostSession.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string_view>

#include "orvanta/platform/base/TerminalText.h"
#include "orvanta/platform/storage/Keychain.h"
#include "orvanta/tools/Interrupts.h"
#include "orvanta/tools/PluginBundle.h"

namespace AmbrelHost {

using namespace AmbrelPlugins;
using OrvantaPlatform::Result;

namespace {

// Identifiers the page's elements are looked up by; they have to equal the plug-in's own. Which of
// them are present is also how the commands tell the sign-in state.
constexpr const char* kUsernameField = "usernameTextField";
constexpr const char* kPasswordField = "passwordTextField";
constexpr const char* kCodeField = "mfaTextField";
constexpr const char* kLoginButton = "loginButton";
constexpr const char* kLogoutButton = "logoutButton";
constexpr const char* kUserLabel = "currentUserLabel";

// Callers that return another Result type take just the error out of it, as page() does.
Result<void> hostError(const std::string& message) {
  return OrvantaPlatform::makeError("AmbrelHost", 1, message);
}

int showPage(const HostSession& session) {
  auto page = session.page();
  if (!page.ok()) {
    printError(page.error());
    return kExitFailure;
  }
  printPage(stdout, *page);
  std::fflush(stdout);
  return kExitSuccess;
}

}  // namespace

// --- console ---------------------------------------------------------------

bool Console::inputIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

std::optional<std::string> Console::readLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  // getline has removed the '\n' already; this handles input with "\r\n" line ends, so "abc\r\n"
  // gives "abc".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// An empty line comes back as an empty string; nullopt means that the input ended.
std::optional<std::string> Console::prompt(const std::string& label, bool secret) {
  const bool terminal = inputIsTerminal();
  if (terminal) {
    std::fprintf(stderr, "%s: ", label.c_str());
    std::fflush(stderr);
  }
  termios saved{};
  bool quiet = false;
  // saved holds real settings only once tcgetattr has succeeded, so nothing may restore it unless
  // quiet is true.
  if (terminal && secret && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios noEcho = saved;
    // Only the echo goes off; the terminal still delivers whole lines, as readLine expects.
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards what was typed but not yet read before the echo went off.
    quiet = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &noEcho) == 0;
  }
  // Ctrl-C at the prompt ends the host with the terminal's echo back on.
  Interrupts::Guard restoreEcho(
      nullptr,
      [&] {
        if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
      },
      std::chrono::milliseconds(0));
  auto line = readLine();
  if (quiet) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter that ended the hidden line was not echoed, so the cursor is moved to a new line
    // here.
    std::fputc('\n', stderr);
  }
  return line;
}

// --- session ---------------------------------------------------------------

HostSession::HostSession(AXPluginBase& plugin)
    : settings_(plugin.asSettings()), publishing_(plugin.asPublishingPlugin()) {
  // Captures the shared counters and not this: the lambda keeps them alive by itself, so a call
  // after the session's end still has something to count in.
  callback_ = [counters = counters_](AXSettingsCallbackAction action,
                                     const OrvantaPlatform::Value&) {
    if (action == AXSettingsCallbackActionReloadSettings)
      ++counters->reloads;
    else
      ++counters->updates;
  };
}

Result<std::vector<AXSettingsElementsGroupPtr>> HostSession::page() const {
  // settings_ is null for a plug-in without a settings interface, so this check guards the other
  // methods that go through page().
  if (!settings_) return hostError("The plug-in has no settings page.").error();
  return settings_->settings();
}

// Null stands both for an item that is not there and for a page that could not be read; call
// page() to get the error. The first match in page order wins.
AXSettingsItemPtr HostSession::findItem(const std::string& identifier) const {
  auto groups = page();
  if (!groups.ok()) return nullptr;
  for (const auto& group : *groups) {
    if (!group) continue;
    for (const auto& element : group->elements()) {
      // Groups are skipped before the cast below, because static_pointer_cast does not check that
      // the element really is an AXSettingsItem.
      if (!element || element->kind() == AXSettingsElement::Kind::group) continue;
      if (element->identifier() == identifier)
        return std::static_pointer_cast<AXSettingsItem>(element);
    }
  }
  return nullptr;
}

bool HostSession::offersSignOut() const {
  return findItem(kLogoutButton) != nullptr;
}

Result<void> HostSession::type(const std::string& identifier, const std::string& text) {
  if (!settings_ || !findItem(identifier))
    return hostError("The settings page has no field " + identifier + ".");
  // The update goes by identifier, unlike a button press, which hands over the item itself.
  return settings_->didUpdateValue(OrvantaPlatform::Value(text), identifier, callback_);
}

Result<void> HostSession::press(const std::string& identifier) {
  auto item = findItem(identifier);
  if (!settings_ || !item) return hostError("The settings page has no button " + identifier + ".");
  return settings_->handleEvent(AXSettingsEventButtonPressed, item, callback_);
}

// --- output ----------------------------------------------------------------

void printLine(std::FILE* out, std::string_view text) {
  // The line end is added after escaping, or it would be made visible like a line break inside the
  // text.
  const std::string shown = OrvantaPlatform::escapedForTerminal(text) + "\n";
  std::fwrite(shown.data(), 1, shown.size(), out);
}

void printPage(std::FILE* out, const std::vector<AXSettingsElementsGroupPtr>& page) {
  for (const auto& group : page) {
    if (!group) continue;
    printLine(out, group->title());
    for (const auto& element : group->elements()) {
      if (!element) continue;
      // The casts below are unchecked and rely on kind() naming the element's real class.
      switch (element->kind()) {
        case AXSettingsElement::Kind::label: {
          const auto& label = static_cast<const AXSettingsLabelItem&>(*element);
          printLine(out, "  " + label.title() + ": " + label.value().value_or("(none)"));
          break;
        }
        case AXSettingsElement::Kind::text: {
          const auto& field = static_cast<const AXSettingsTextItem&>(*element);
          // Shows that the field exists and whether it is secure, but not what has been typed into
          // it.
          printLine(out, "  " + field.title() +
                             (field.secure() ? " (secure text field)" : " (text field)"));
          break;
        }
        case AXSettingsElement::Kind::button:
          printLine(out, "  [" + element->title() + "]");
          break;
        // A group nested in a group lands here too: its title is printed, its elements are not.
        default:
          printLine(out, "  " + element->title());
          break;
      }
    }
  }
}

void printError(const OrvantaPlatform::ErrorPtr& error) {
  if (!error) return;
  printLine(stderr, error->localizedDescription());
  if (auto reason = error->localizedFailureReason(); reason && !reason->empty())
    printLine(stderr, *reason);
}

// --- plug-in ---------------------------------------------------------------

PluginHost::PluginHost(std::filesystem::path bundlePath) : bundlePath_(std::move(bundlePath)) {}

// Has to be defined here, where PluginBundle is a complete type; the header only declares it, and
// unique_ptr cannot delete an incomplete type.
PluginHost::~PluginHost() {
  unload();
}

HostSession* PluginHost::session() {
  // Later calls return the same session. After a failed load session_ is still empty, so another
  // call tries the load again.
  if (session_) return session_.get();
  auto bundle = PluginBundle::load(bundlePath_, "ambrel-host");
  if (!bundle.ok()) {
    printLine(stderr, "ambrel-host: " + bundle.error()->localizedDescription());
    return nullptr;
  }
  bundle_ = std::move(*bundle);
  // The session takes its interfaces from the plug-in in bundle_, so bundle_ is set first.
  session_ = std::make_unique<HostSession>(bundle_->plugin());
  return session_.get();
}

void PluginHost::unload() {
  // The session goes first because it holds plain pointers obtained from the plug-in. Calling this
  // twice does no harm, and session() may load the bundle again afterwards.
  session_.reset();
  bundle_.reset();
}

// --- arguments ---------------------------------------------------------------

std::optional<std::string> ParsedArguments::value(const std::string& option) const {
  // A flag that was given yields an empty string, an absent option nullopt.
  auto it = values.find(option);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

ParsedArguments parseArguments(const Arguments& arguments, const std::vector<OptionSpec>& options) {
  ParsedArguments parsed;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--") {
      // Starts one past the "--", which is itself no operand.
      parsed.operands.insert(parsed.operands.end(), arguments.begin() + i + 1, arguments.end());
      break;
    }
    // A lone "-" and an empty argument count as operands.
    if (a.size() < 2 || a[0] != '-') {
      parsed.operands.push_back(a);
      continue;
    }
    if (a == "--help" || a == "-h") {
      parsed.help = true;
      continue;
    }
    // Cuts at the first '=', so "--code=1=2" has the name "--code" and the value "1=2". Without a
    // '=' the name is the whole argument.
    const std::string name = a.substr(0, a.find('='));
    const OptionSpec* spec = nullptr;
    for (const auto& o : options)
      if (name == o.name) spec = &o;
    if (!spec) {
      // Reading goes on after a problem, so a later --help is still noticed; only the first
      // problem is kept.
      if (!parsed.problem) parsed.problem = "unknown option " + name;
      continue;
    }
    if (!spec->takesValue) {
      // The name differs from the argument only when a "=..." was attached, as in
      // "--password-stdin=x".
      if (name != a && !parsed.problem) parsed.problem = name + " takes no value";
      // operator[] creates the entry with an empty value, which is enough for has() to find the
      // flag.
      parsed.values[name];
    } else if (name != a) {
      parsed.values[name] = a.substr(name.size() + 1);
    } else if (i + 1 < arguments.size()) {
      // The next argument is the value even when it starts with '-'. parseCommandLine skips over
      // the same argument when it lifts out the global options, so the two must agree.
      parsed.values[name] = arguments[++i];
    } else if (!parsed.problem) {
      parsed.problem = name + " needs a value";
    }
  }
  return parsed;
}

// Uses fprintf because printLine would escape the line breaks in the summary.
void printCommandUsage(std::FILE* out, const Command& command) {
  std::fprintf(out, "usage: ambrel-host [OPTIONS] %s%s%s\n\n%s\n", command.name,
               *command.usage ? " " : "", command.usage, command.summary);
}

// The pointer leads into the static table of commands(), so it stays valid and the caller does not
// own it.
const Command* findCommand(std::string_view name) {
  for (const auto& c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

ParsedArguments parseCommandArguments(const char* commandName, const Arguments& arguments) {
  const Command* command = findCommand(commandName);
  // For a name not in the table the option list is empty, and an option such as "--code" is then
  // reported as unknown.
  return parseArguments(arguments, command ? command->options : std::vector<OptionSpec>{});
}

int usageError(const char* commandName, const std::string& problem) {
  printLine(stderr, std::string("ambrel-host ") + commandName + ": " + problem);
  if (const Command* command = findCommand(commandName)) printCommandUsage(stderr, *command);
  return kExitUsage;
}

std::optional<int> helpOrUsageError(const char* commandName, const ParsedArguments& parsed,
                                    bool takesOperands) {
  // Help comes before the problem check: "login --help --bogus" prints the usage and returns 0.
  if (parsed.help) {
    if (const Command* command = findCommand(commandName)) printCommandUsage(stdout, *command);
    return kExitSuccess;
  }
  if (parsed.problem) return usageError(commandName, *parsed.problem);
  if (!takesOperands && !parsed.operands.empty())
    return usageError(commandName, "unexpected argument " + parsed.operands.front());
  return std::nullopt;
}

// --- commands ----------------------------------------------------------------

const std::vector<Command>& commands() {
  // Built once, on the first call, and never changed, which keeps the pointers from findCommand
  // valid. The option lists serve both parsers: parseCommandLine uses them to step over values,
  // parseArguments to read them.
  static const std::vector<Command> all = {
      {"status", "", "Shows the plug-in's settings page: who is signed in.", {}, &statusCommand},
      {"actions", "", "Lists the publishing actions the plug-in offers.", {}, &actionsCommand},
      {"login",
       "--username NAME [--password-stdin] [--code CODE]",
       "Signs in on the plug-in's settings page.\n"
       "The password is asked for on the terminal, or read as one line from standard input\n"
       "with --password-stdin; --code answers a request for a one-time code (asked for when\n"
       "it is missing).",
       {{"--username", true}, {"--code", true}, {"--password-stdin", false}},
       &loginCommand},
      {"logout", "", "Signs out on the plug-in's settings page.", {}, &logoutCommand},
      {"publish",
       "[--max-pixels N] [--] FILE...",
       "Renders photos as the plug-in asks and publishes them with its publish action.\n"
       "Takes JPEG, PNG and camera-raw files (DNG and the raw formats of most cameras);\n"
       "anything else is refused by name before anything is published. Each file is rendered\n"
       "to a JPEG as the plug-in's processing settings ask: a JPEG is re-encoded row by row,\n"
       "keeping its EXIF, XMP and ICC markers; a PNG or raw file is decoded whole (up to\n"
       "200000000 pixels and 1 GiB), keeping a PNG's ICC profile. An image of more than\n"
       "--max-pixels pixels (500000000 unless given) is refused.\n"
       "Ctrl-C cancels the publishing (uploads under way may take up to 10 s to end; a\n"
       "second Ctrl-C stops at once), removes the renders and says how many files arrived.",
       {{"--max-pixels", true}},
       &publishCommand},
  };
  return all;
}

int statusCommand(PluginHost& host, const Arguments& arguments) {
  if (auto done = helpOrUsageError("status", parseCommandArguments("status", arguments), false))
    return *done;
  HostSession* session = host.session();
  if (!session) return kExitFailure;
  return showPage(*session);
}

int actionsCommand(PluginHost& host, const Arguments& arguments) {
  if (auto done = helpOrUsageError("actions", parseCommandArguments("actions", arguments), false))
    return *done;
  HostSession* session = host.session();
  if (!session) return kExitFailure;
  // Null when the plug-in has no publishing interface, which is a failure here and not an empty
  // list.
  AXPublishingPlugin* plugin = session->publishing();
  if (!plugin) {
    std::fprintf(stderr, "The plug-in does not publish.\n");
    return kExitFailure;
  }
  auto actions = plugin->publishingActionsFileCount(1);
  if (!actions.ok()) {
    printError(actions.error());
    return kExitFailure;
  }
  for (const AXPluginActionPtr& action : *actions) {
    if (action) {
      printLine(stdout, action->displayName() + " (" + action->identifier() + ")");
      if (action->image())
        printLine(stdout, "  icon: " + std::to_string(action->image()->size()) + " bytes");
    }
  }
  std::fflush(stdout);
  return kExitSuccess;
}

int loginCommand(PluginHost& host, const Arguments& arguments) {
  // Kept in a variable, unlike in the other commands here, because the options are read after the
  // check for help and problems.
  const auto parsed = parseCommandArguments("login", arguments);
  if (auto done = helpOrUsageError("login", parsed, false)) return *done;
  const std::optional<std::string> username = parsed.value("--username");
  std::optional<std::string> code = parsed.value("--code");
  if (!username) return usageError("login", "--username NAME is needed");
  // A keychain that cannot take the token would fail the sign-in only after
  // the service has issued one.
  if (auto access = OrvantaPlatform::Keychain::checkAccess(); !access.ok()) {
    printError(access.error());
    return kExitFailure;
  }
  HostSession* loaded = host.session();
  if (!loaded) return kExitFailure;
  HostSession& session = *loaded;
  // Without a settings page showPage prints the reason and returns the failure code.
  if (!session.settings()) return showPage(session);

  // The user label on the page is taken to mean that someone is signed in; the same test decides
  // at the end whether the sign-in worked.
  if (session.findItem(kUserLabel)) {
    std::fprintf(stderr, "Already signed in; run \"ambrel-host logout\" first.\n");
    return kExitFailure;
  }
  // With --password-stdin the line is read without a prompt and without touching the echo, even on
  // a terminal.
  auto password =
      parsed.has("--password-stdin") ? Console::readLine() : Console::prompt("Password", true);
  if (!password) {
    std::fprintf(stderr, "No password given.\n");
    return kExitFailure;
  }

  // Each step runs only when the one before it succeeded.
  auto done = [](const Result<void>& step) {
    if (!step.ok()) printError(step.error());
    return step.ok();
  };
  // The || chain stops at the first failed step, so the button is not pressed with a field
  // missing.
  if (!done(session.type(kUsernameField, *username)) ||
      !done(session.type(kPasswordField, *password)) || !done(session.press(kLoginButton)))
    return kExitFailure;

  // The page is read again right after the press, so this relies on the press having done its work
  // by the time it returns.
  if (session.findItem(kCodeField)) {
    // A code given with --code is used only when the page asks for one. Without a terminal the
    // prompt reads the next input line, so with --password-stdin the code can follow the password
    // on a second line.
    if (!code) code = Console::prompt("Multi-Factor Code", false);
    if (!code) {
      std::fprintf(stderr, "The account asks for a one-time code; give it with --code CODE.\n");
      return kExitFailure;
    }
    // The login button submits the code too.
    if (!done(session.type(kCodeField, *code)) || !done(session.press(kLoginButton)))
      return kExitFailure;
    // There is one attempt only; a code field still on the page ends the command.
    if (session.findItem(kCodeField)) {
      std::fprintf(stderr, "The service asked for a one-time code again.\n");
      return kExitFailure;
    }
  }

  // A press without an error is not enough: success is judged by what the page shows now.
  if (!session.findItem(kUserLabel)) {
    std::fprintf(stderr, "The sign-in did not complete.\n");
    return kExitFailure;
  }
  return showPage(session);
}

int logoutCommand(PluginHost& host, const Arguments& arguments) {
  if (auto done = helpOrUsageError("logout", parseCommandArguments("logout", arguments), false))
    return *done;
  HostSession* session = host.session();
  if (!session) return kExitFailure;
  // Having nothing to sign out of is no failure in itself; the exit code is then that of showing
  // the page.
  if (!session->offersSignOut()) {
    std::printf("Not signed in.\n");
    return showPage(*session);
  }
  if (auto pressed = session->press(kLogoutButton); !pressed.ok()) {
    printError(pressed.error());
    return kExitFailure;
  }
  // Reads the page anew, so the output shows the state after signing out.
  return showPage(*session);
}

}  // namespace AmbrelHost
