#pragma once

// The host's own command line: the global options, the command and its
// arguments, and what to do with them.

#include <cstdio>
#include <filesystem>
#include <string>

#include "orvanta/tools/HostSession.h"

namespace AmbrelHost {

struct CommandLine {
  enum class Action { run, help, version, usageError };
  Action action = Action::usageError;
  std::filesystem::path pluginPath;
  bool verbose = false;
  // The command to run, or to describe (help) or whose usage to show (a usage
  // error); null for the host's own usage.
  const Command* command = nullptr;
  // The command's arguments without the global options.
  Arguments arguments;
  std::string problem;  // for a usage error; empty when nothing but the usage is to show
};

// Reads the arguments after the program's name. --plugin DIR (or
// --plugin=DIR) and --verbose (-v) may come before or after the command, but
// not after a "--" of the command's arguments nor as the value of one of its
// options; --help (-h) and --version come before it, as does any other option
// of the host's. "help [COMMAND]" is --help for the host or for COMMAND, as
// "COMMAND --help" is.
CommandLine parseCommandLine(const Arguments& arguments, std::filesystem::path defaultPluginPath);

// "ambrel-host <version>", then the version that the plug-in bundle's
// Info.plist declares, read without loading the plug-in; when it cannot be
// read, that the plug-in's version is unknown and why.
void printVersion(std::FILE* out, const std::filesystem::path& pluginPath);

}  // namespace AmbrelHost
