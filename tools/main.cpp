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

#include "orvanta/platform/system/Bundle.h"
#include "orvanta/platform/system/SystemLog.h"
#include "orvanta/tools/CommandLine.h"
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

void printUsage(std::FILE* out) {
  std::fprintf(out, "usage: ambrel-host [OPTIONS] COMMAND [ARGUMENTS]\n\ncommands:\n");
  auto describe = [out](const std::string& name, const std::string& summary) {
    std::fprintf(out, "  %-9s %s\n", name.c_str(), summary.substr(0, summary.find('\n')).c_str());
  };
  for (const auto& c : commands()) describe(c.name, c.summary);
  describe("help", "Shows this text; \"help COMMAND\" describes one command.");
  std::fprintf(out,
               "\noptions, before or after the command:\n"
               "  --plugin DIR   the plug-in bundle (default: %s)\n"
               "  --verbose, -v  show every line of the frameworks' log on standard error\n"
               "                 (without it only errors; the journal, where it runs, gets all)\n"
               "before the command:\n"
               "  --help, -h     this text\n"
               "  --version      the host's and the plug-in's versions\n\n"
               "\"ambrel-host help COMMAND\" or \"ambrel-host COMMAND --help\" describes one "
               "command.\n",
               defaultPluginPath().c_str());
}

int run(int argc, char** argv) {
  const CommandLine line = parseCommandLine(Arguments(argv + 1, argv + argc), defaultPluginPath());
  switch (line.action) {
    case CommandLine::Action::help:
      if (line.command)
        printCommandUsage(stdout, *line.command);
      else
        printUsage(stdout);
      return kExitSuccess;
    case CommandLine::Action::version:
      printVersion(stdout, line.pluginPath);
      return kExitSuccess;
    case CommandLine::Action::usageError:
      if (line.command) return usageError(line.command->name, line.problem);
      if (!line.problem.empty()) printLine(stderr, "ambrel-host: " + line.problem);
      printUsage(stderr);
      return kExitUsage;
    case CommandLine::Action::run:
      break;
  }

  // The system log's lines stay off the terminal unless asked for; errors
  // still show. The plug-in's copy of the platform reads the same setting.
  ::setenv(OrvantaPlatform::SystemLog::kStandardErrorSetting, line.verbose ? "debug" : "error",
           line.verbose ? 1 : 0);

  // The host's thread makes, calls and releases the plug-in; the main thread
  // services the main queue meanwhile.
  return MainRunLoop::run([&] {
    PluginHost host(line.pluginPath);
    const int status = line.command->run(host, line.arguments);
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
