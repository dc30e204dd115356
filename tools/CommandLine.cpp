/*
 * Turns the program's arguments into a CommandLine that says what to do, and prints the version
 * text. parseCommandLine works in two passes: options up to the first plain word, which names the
 * command, then that command's arguments with the global options lifted out. Both passes and
 * helpFor share takeGlobalOption, which notes a problem in the line instead of stopping. Each pass
 * therefore has to look at that problem when its loop ends, and usageError turns it into the
 * result.
 */
#include "orvanta/tools/CommandLine.h"

#include <utility>

#include "orvanta/platform/system/Bundle.h"
#include "orvanta/tools/HostVersion.h"

namespace AmbrelHost {

namespace fs = std::filesystem;

namespace {

// Not an entry of commands(), so findCommand does not know it and the parser compares with this
// name separately.
constexpr const char* kHelpCommand = "help";
constexpr const char* kPluginNeedsValue = "--plugin needs a value: the plug-in bundle's folder";

// A lone "-" is no option, but "--" is one here: before the command it ends as "unknown option
// --".
bool isOption(const std::string& argument) {
  return argument.size() > 1 && argument[0] == '-';
}

// Takes the global option at arguments[i], and its value, when it is one.
bool takeGlobalOption(const Arguments& arguments, std::size_t& i, CommandLine& line) {
  const std::string& a = arguments[i];
  // Keeps the first problem only, and returns true so that the caller counts the argument as
  // consumed and reads on.
  auto fail = [&](const std::string& problem) {
    if (line.problem.empty()) line.problem = problem;
    return true;
  };
  if (a == "--verbose" || a == "-v") {
    line.verbose = true;
    return true;
  }
  if (a.rfind("--verbose=", 0) == 0) return fail("--verbose takes no value");
  if (a != "--plugin" && a.rfind("--plugin=", 0) != 0) return false;
  std::string value;
  if (a != "--plugin")
    value = a.substr(a.find('=') + 1);
  else if (i + 1 < arguments.size())
    value = arguments[++i];
  // Reached with an empty value by "--plugin=" and by "--plugin" as the last argument. A later
  // --plugin replaces an earlier one.
  if (value.empty()) return fail(kPluginNeedsValue);
  line.pluginPath = value;
  return true;
}

// Matches the bare name only: "--code" claims the argument after it, while "--code=12" already
// carries its value.
bool takesValue(const Command& command, const std::string& argument) {
  for (const auto& option : command.options)
    if (option.takesValue && argument == option.name) return true;
  return false;
}

// A problem already noted in the line wins over the one passed in, which is why callers pass {}
// when they only report the noted one.
CommandLine usageError(CommandLine line, std::string problem, const Command* command = nullptr) {
  line.action = CommandLine::Action::usageError;
  if (line.problem.empty()) line.problem = std::move(problem);
  line.command = command;
  line.arguments.clear();
  return line;
}

// "help [COMMAND]": the arguments after "help".
CommandLine helpFor(CommandLine line, const Arguments& arguments, std::size_t i) {
  std::vector<std::string> names;
  for (; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // The global options come first because "--plugin DIR" moves i past its value, which would
    // otherwise count as a name.
    if (takeGlobalOption(arguments, i, line) || a == "--help" || a == "-h") continue;
    if (isOption(a))
      return usageError(std::move(line), "unknown option " + a.substr(0, a.find('=')));
    names.push_back(a);
  }
  if (!line.problem.empty()) return usageError(std::move(line), {});
  if (names.size() > 1) return usageError(std::move(line), "unexpected argument " + names[1]);
  line.action = CommandLine::Action::help;
  // Leaves the command null, so "help" and "help help" both describe the host itself.
  if (names.empty() || names.front() == kHelpCommand) return line;
  line.command = findCommand(names.front());
  if (!line.command) return usageError(std::move(line), "unknown command " + names.front());
  return line;
}

}  // namespace

CommandLine parseCommandLine(const Arguments& arguments, fs::path defaultPluginPath) {
  CommandLine line;
  line.pluginPath = std::move(defaultPluginPath);
  bool help = false;
  bool version = false;
  std::string pluginValue;  // the last --plugin DIR's value, when it came as its own argument
  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (a == "--plugin" && i + 1 < arguments.size()) {
      pluginValue = arguments[i + 1];
      takeGlobalOption(arguments, i, line);
    } else if (!takeGlobalOption(arguments, i, line)) {
      // The first plain word is the command's name; i stays on it for the code after the loop.
      if (!isOption(a)) break;
      return usageError(std::move(line), "unknown option " + a.substr(0, a.find('=')));
    }
  }
  if (!line.problem.empty()) return usageError(std::move(line), {});

  if (i == arguments.size()) {
    if (help || version) {
      line.action = help ? CommandLine::Action::help : CommandLine::Action::version;
      return line;
    }
    // "--plugin status": the command was taken for the folder.
    if (findCommand(pluginValue) || pluginValue == kHelpCommand)
      return usageError(std::move(line), kPluginNeedsValue);
    return usageError(std::move(line), arguments.empty() ? "" : "no command given");
  }

  const std::string& name = arguments[i++];
  if (name == kHelpCommand) return helpFor(std::move(line), arguments, i);
  const Command* command = findCommand(name);
  if (!command) return usageError(std::move(line), "unknown command " + name);
  line.command = command;

  // The command's arguments, less the global options among them.
  for (; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--") {
      // The "--" is passed on too, since parseArguments needs it: in "publish -- -v" the "-v"
      // reaches the command as a file name, not as the global option.
      line.arguments.insert(line.arguments.end(), arguments.begin() + static_cast<long>(i),
                            arguments.end());
      break;
    }
    if (takeGlobalOption(arguments, i, line)) continue;
    line.arguments.push_back(a);
    // The option's value is copied unexamined, so in "login --username -v" the "-v" is the name
    // and does not switch on verbose.
    if (takesValue(*command, a) && i + 1 < arguments.size())
      line.arguments.push_back(arguments[++i]);
  }
  if (!line.problem.empty()) return usageError(std::move(line), {}, command);

  // These flags come from before the command. A "--help" after it stays in the arguments, and the
  // command answers it itself.
  line.action = help      ? CommandLine::Action::help
                : version ? CommandLine::Action::version
                          : CommandLine::Action::run;
  if (version) line.command = nullptr;
  return line;
}

void printVersion(std::FILE* out, const fs::path& pluginPath) {
  printLine(out, std::string("ambrel-host ") + kHostVersion);
  const auto bundle = OrvantaPlatform::Bundle::atPath(pluginPath);
  const OrvantaPlatform::Value* version =
      bundle ? bundle->objectForInfoDictionaryKey("CFBundleShortVersionString") : nullptr;
  const std::string* text = version ? version->asString() : nullptr;
  // A missing bundle, a missing key, a value that is no string and an empty string all end here.
  if (!text || text->empty()) {
    printLine(out, "plug-in: version unknown");
    // Flushed before the reason goes to standard error, so the two lines keep their order when
    // both streams share a terminal.
    std::fflush(out);
    printLine(stderr,
              "ambrel-host: " + (bundle ? "the plug-in bundle at " + pluginPath.string() +
                                              " declares no version in its Info.plist."
                                        : "No plug-in bundle at " + pluginPath.string() + "."));
    return;
  }
  const OrvantaPlatform::Value* name = bundle->objectForInfoDictionaryKey("CFBundleName");
  const std::string* nameText = name ? name->asString() : nullptr;
  // Without a name in the bundle its folder's stem stands in: "Sample.bundle" is shown as
  // "Sample".
  printLine(out, "plug-in: " + (nameText ? *nameText : pluginPath.stem().string()) + " " + *text +
                     " (" + pluginPath.string() + ")");
}

}  // namespace AmbrelHost
