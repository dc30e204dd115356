// ambrel-host [--plugin DIR] COMMAND [OPTIONS]
//
// Loads the plug-in bundle (the one in the build tree unless --plugin names
// another) and drives it as the host application does. Exit status 0 on
// success, 1 when the plug-in or the host failed (with the message on
// standard error), 2 for a usage error.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tools/HostSession.h"
#include "tools/PluginBundle.h"

#ifndef AMBREL_HOST_DEFAULT_PLUGIN
#define AMBREL_HOST_DEFAULT_PLUGIN "OrvantaAmbrelPlugin.bundle"
#endif

namespace {

using namespace AmbrelHost;

int printUsage(std::FILE* out) {
  std::fprintf(out, "usage: ambrel-host [--plugin DIR] COMMAND [OPTIONS]\n\ncommands:\n");
  for (const auto& c : commands()) std::fprintf(out, "  %s\n", c.usage);
  std::fprintf(out, "\nThe plug-in bundle defaults to %s.\n", AMBREL_HOST_DEFAULT_PLUGIN);
  return out == stdout ? kExitSuccess : kExitUsage;
}

int run(int argc, char** argv) {
  std::string pluginPath = AMBREL_HOST_DEFAULT_PLUGIN;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") return printUsage(stdout);
    if (a == "--plugin" && i + 1 < argc) {
      pluginPath = argv[++i];
    } else if (a.rfind("--plugin=", 0) == 0) {
      pluginPath = a.substr(9);
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "ambrel-host: unknown option %s\n", a.c_str());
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
    std::fprintf(stderr, "ambrel-host: unknown command %s\n", name.c_str());
    return printUsage(stderr);
  }

  auto bundle = PluginBundle::load(pluginPath, "ambrel-host");
  if (!bundle.ok()) {
    std::fprintf(stderr, "ambrel-host: %s\n", bundle.error()->localizedDescription().c_str());
    return kExitFailure;
  }
  int status;
  {
    HostSession session((*bundle)->plugin());
    status = command->run(session, arguments);
  }
  bundle->reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  std::cout.flush();
  std::fflush(nullptr);
  // The plug-in's detached tasks may still be running; ending here skips the
  // static destructors they could otherwise race with.
  std::_Exit(status);
}
