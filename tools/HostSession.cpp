#include "tools/HostSession.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "platform/storage/Keychain.h"

namespace AmbrelHost {

using namespace AmbrelPlugins;
using OrvantaPlatform::Result;

namespace {

constexpr const char* kUsernameField = "usernameTextField";
constexpr const char* kPasswordField = "passwordTextField";
constexpr const char* kCodeField = "mfaTextField";
constexpr const char* kLoginButton = "loginButton";
constexpr const char* kLogoutButton = "logoutButton";
constexpr const char* kUserLabel = "currentUserLabel";

Result<void> hostError(const std::string& message) {
  return OrvantaPlatform::makeError("AmbrelHost", 1, message);
}

// "--name value" or "--name=value".
bool takeOption(const Arguments& args, std::size_t& i, const std::string& name,
                std::optional<std::string>& value) {
  const std::string& a = args[i];
  if (a == name && i + 1 < args.size()) {
    value = args[++i];
    return true;
  }
  if (a.rfind(name + "=", 0) == 0) {
    value = a.substr(name.size() + 1);
    return true;
  }
  return false;
}

int usage(const char* command) {
  for (const auto& c : commands())
    if (std::string(c.name) == command)
      std::fprintf(stderr, "usage: ambrel-host [--plugin DIR] %s\n", c.usage);
  return kExitUsage;
}

int showPage(const HostSession& session) {
  auto page = session.page();
  if (!page.ok()) {
    printError(page.error());
    return kExitFailure;
  }
  printPage(std::cout, *page);
  std::cout.flush();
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
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> Console::prompt(const std::string& label, bool secret) {
  const bool terminal = inputIsTerminal();
  if (terminal) {
    std::fprintf(stderr, "%s: ", label.c_str());
    std::fflush(stderr);
  }
  termios saved{};
  bool quiet = false;
  if (terminal && secret && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios noEcho = saved;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &noEcho) == 0;
  }
  auto line = readLine();
  if (quiet) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  }
  return line;
}

// --- session ---------------------------------------------------------------

HostSession::HostSession(AXPluginBase& plugin)
    : settings_(plugin.asSettings()), publishing_(plugin.asPublishingPlugin()) {
  callback_ = [counters = counters_](AXSettingsCallbackAction action,
                                     const OrvantaPlatform::Value&) {
    if (action == AXSettingsCallbackActionReloadSettings)
      ++counters->reloads;
    else
      ++counters->updates;
  };
}

Result<std::vector<AXSettingsElementsGroupPtr>> HostSession::page() const {
  if (!settings_) return hostError("The plug-in has no settings page.").error();
  return settings_->settings();
}

AXSettingsItemPtr HostSession::findItem(const std::string& identifier) const {
  auto groups = page();
  if (!groups.ok()) return nullptr;
  for (const auto& group : *groups) {
    if (!group) continue;
    for (const auto& element : group->elements()) {
      if (!element || element->kind() == AXSettingsElement::Kind::group) continue;
      if (element->identifier() == identifier)
        return std::static_pointer_cast<AXSettingsItem>(element);
    }
  }
  return nullptr;
}

Result<void> HostSession::type(const std::string& identifier, const std::string& text) {
  if (!settings_ || !findItem(identifier))
    return hostError("The settings page has no field " + identifier + ".");
  return settings_->didUpdateValue(OrvantaPlatform::Value(text), identifier, callback_);
}

Result<void> HostSession::press(const std::string& identifier) {
  auto item = findItem(identifier);
  if (!settings_ || !item) return hostError("The settings page has no button " + identifier + ".");
  return settings_->handleEvent(AXSettingsEventButtonPressed, item, callback_);
}

// --- output ----------------------------------------------------------------

void printPage(std::ostream& out, const std::vector<AXSettingsElementsGroupPtr>& page) {
  for (const auto& group : page) {
    if (!group) continue;
    out << group->title() << "\n";
    for (const auto& element : group->elements()) {
      if (!element) continue;
      switch (element->kind()) {
        case AXSettingsElement::Kind::label: {
          const auto& label = static_cast<const AXSettingsLabelItem&>(*element);
          out << "  " << label.title() << ": " << label.value().value_or("(none)") << "\n";
          break;
        }
        case AXSettingsElement::Kind::text: {
          const auto& field = static_cast<const AXSettingsTextItem&>(*element);
          out << "  " << field.title()
              << (field.secure() ? " (secure text field)" : " (text field)") << "\n";
          break;
        }
        case AXSettingsElement::Kind::button:
          out << "  [" << element->title() << "]\n";
          break;
        default:
          out << "  " << element->title() << "\n";
          break;
      }
    }
  }
}

void printError(const OrvantaPlatform::ErrorPtr& error) {
  if (!error) return;
  std::fprintf(stderr, "%s\n", error->localizedDescription().c_str());
  if (auto reason = error->localizedFailureReason(); reason && !reason->empty())
    std::fprintf(stderr, "%s\n", reason->c_str());
}

// --- commands ----------------------------------------------------------------

const std::vector<Command>& commands() {
  static const std::vector<Command> all = {
      {"status", "status", &statusCommand},
      {"actions", "actions", &actionsCommand},
      {"login", "login --username NAME [--password-stdin] [--code CODE]", &loginCommand},
      {"logout", "logout", &logoutCommand},
      {"publish", "publish FILE...", &publishCommand},
  };
  return all;
}

int statusCommand(HostSession& session, const Arguments& arguments) {
  if (!arguments.empty()) return usage("status");
  return showPage(session);
}

int actionsCommand(HostSession& session, const Arguments& arguments) {
  if (!arguments.empty()) return usage("actions");
  AXPublishingPlugin* plugin = session.publishing();
  if (!plugin) {
    std::fprintf(stderr, "The plug-in does not publish.\n");
    return kExitFailure;
  }
  auto actions = plugin->publishingActionsFileCount(1);
  if (!actions.ok()) {
    printError(actions.error());
    return kExitFailure;
  }
  for (const AXPluginActionPtr& action : *actions)
    if (action)
      std::printf("%s (%s)\n", action->displayName().c_str(), action->identifier().c_str());
  std::fflush(stdout);
  return kExitSuccess;
}

int loginCommand(HostSession& session, const Arguments& arguments) {
  std::optional<std::string> username, code;
  bool passwordFromInput = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (takeOption(arguments, i, "--username", username)) continue;
    if (takeOption(arguments, i, "--code", code)) continue;
    if (arguments[i] == "--password-stdin") {
      passwordFromInput = true;
      continue;
    }
    return usage("login");
  }
  if (!username) return usage("login");
  if (!session.settings()) return showPage(session);

  if (session.findItem(kUserLabel)) {
    std::fprintf(stderr, "Already signed in; run \"ambrel-host logout\" first.\n");
    return kExitFailure;
  }
  // A keychain that cannot take the token would fail the sign-in only after
  // the service has issued one.
  if (auto access = OrvantaPlatform::Keychain::checkAccess(); !access.ok()) {
    printError(access.error());
    return kExitFailure;
  }
  auto password = passwordFromInput ? Console::readLine() : Console::prompt("Password", true);
  if (!password) {
    std::fprintf(stderr, "No password given.\n");
    return kExitFailure;
  }

  // Each step runs only when the one before it succeeded.
  auto done = [](const Result<void>& step) {
    if (!step.ok()) printError(step.error());
    return step.ok();
  };
  if (!done(session.type(kUsernameField, *username)) ||
      !done(session.type(kPasswordField, *password)) || !done(session.press(kLoginButton)))
    return kExitFailure;

  if (session.findItem(kCodeField)) {
    if (!code) code = Console::prompt("Multi-Factor Code", false);
    if (!code) {
      std::fprintf(stderr, "The account asks for a one-time code; give it with --code CODE.\n");
      return kExitFailure;
    }
    if (!done(session.type(kCodeField, *code)) || !done(session.press(kLoginButton)))
      return kExitFailure;
    if (session.findItem(kCodeField)) {
      std::fprintf(stderr, "The service asked for a one-time code again.\n");
      return kExitFailure;
    }
  }

  if (!session.findItem(kUserLabel)) {
    std::fprintf(stderr, "The sign-in did not complete.\n");
    return kExitFailure;
  }
  return showPage(session);
}

int logoutCommand(HostSession& session, const Arguments& arguments) {
  if (!arguments.empty()) return usage("logout");
  if (!session.findItem(kLogoutButton)) {
    std::cout << "Not signed in.\n";
    return showPage(session);
  }
  if (auto pressed = session.press(kLogoutButton); !pressed.ok()) {
    printError(pressed.error());
    return kExitFailure;
  }
  return showPage(session);
}

}  // namespace AmbrelHost
