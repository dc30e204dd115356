// ambrel-host [OPTIONS] COMMAND [ARGUMENTS]
//
// Loads the plug-in bundle (the one in the plug-ins folder of the host's own
// bundle, the folder of its executable, unless --plugin names another) and
// drives it as the host application does. Exit status 0 on success, 1 when
// the plug-in or the host failed (with the message on standard error), 2 for
// a usage error; a command ended by Ctrl-C, TERM or HUP ends by that signal
// once it has wound down.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvanta/platform/system/Bundle.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/tools/HostSession.h"
#include "orvanta/tools/Interrupts.h"
#include "orvanta/tools/MainRunLoop.h"
#include "orvanta/tools/TerminalOutput.h"

#ifndef AMBREL_HOST_PLUGINS_FOLDER
#define AMBREL_HOST_PLUGINS_FOLDER "plugins"
#endif
#ifndef AMBREL_HOST_DEFAULT_PLUGIN
#define AMBREL_HOST_DEFAULT_PLUGIN "OrvantaAmbrelPlugin.bundle"
#endif

namespace {

using namespace AmbrelHost;

// Found from where the executable lies, so an installed tree may move.
std::string defaultPluginPath() {
  return (OrvantaPlatform::Bundle::main()->bundlePath() / AMBREL_HOST_PLUGINS_FOLDER /
          AMBREL_HOST_DEFAULT_PLUGIN)
      .string();
}

int printUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: ambrel-host [OPTIONS] COMMAND [ARGUMENTS]\n\n"
               "options:\n"
               "  --plugin DIR   the plug-in bundle (default: %s)\n"
               "  --verbose, -v  show every line of the frameworks' log on standard error\n"
               "                 (without it only errors; the journal, where it runs, gets all)\n"
               "  --help, -h     this text; COMMAND --help describes one command\n\n"
               "commands:\n",
               defaultPluginPath().c_str());
  for (const auto& c : commands())
    std::fprintf(out, "  %s%s%s\n", c.name, *c.usage ? " " : "", c.usage);
  return out == stdout ? kExitSuccess : kExitUsage;
}

int run(int argc, char** argv) {
  std::string pluginPath = defaultPluginPath();
  bool verbose = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") return printUsage(stdout);
    if (a == "--verbose" || a == "-v") {
      verbose = true;
    } else if (a == "--plugin" && i + 1 < argc) {
      pluginPath = argv[++i];
    } else if (a.rfind("--plugin=", 0) == 0) {
      pluginPath = a.substr(9);
    } else if (!a.empty() && a[0] == '-') {
      printLine(stderr, "ambrel-host: unknown option " + a);
      return printUsage(stderr);
    } else {
      break;
    }
  }
  if (i >= argc) return printUsage(stderr);
  const std::string name = argv[i];
  const Arguments arguments(argv + i + 1, argv + argc);

  const Command* command = nullptr;
  for (const auto& c : commands())
    if (name == c.name) command = &c;
  if (!command) {
    printLine(stderr, "ambrel-host: unknown command " + name);
    return printUsage(stderr);
  }

  // The system log's lines stay off the terminal unless asked for; errors
  // still show. The plug-in's copy of the platform reads the same setting.
  ::setenv(OrvantaPlatform::SystemLog::kStandardErrorSetting, verbose ? "debug" : "error",
           verbose ? 1 : 0);

  // The host's thread makes, calls and releases the plug-in; the main thread
  // services the main queue meanwhile.
  return MainRunLoop::run([&] {
    PluginHost host(pluginPath);
    const int status = command->run(host, arguments);
    host.unload();
    return status;
  });
}

}  // namespace

int main(int argc, char** argv) {
  Interrupts::install();
  TerminalOutput::install();
  const int status = run(argc, argv);
  TerminalOutput::finish();
  Interrupts::endIfReceived();
  // The plug-in's detached tasks may still be running; ending here skips the
  // static destructors they could otherwise race with.
  std::_Exit(status);
}
