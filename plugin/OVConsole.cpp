#include "orvanta/plugin/OVConsole.h"

#include <mutex>

#include "orvanta/platform/base/Console.h"

namespace OrvantaAmbrelPlugin {

namespace {

struct Target {
  std::mutex m;
  AXPluginConsoleFunction function = nullptr;
  void* context = nullptr;
};

// Never destroyed: detached tasks may write while the process ends.
Target& target() {
  static auto* t = new Target();
  return *t;
}

}  // namespace

void consoleLine(std::string_view text) {
  Target& t = target();
  AXPluginConsoleFunction function;
  void* context;
  {
    std::lock_guard lock(t.m);
    function = t.function;
    context = t.context;
  }
  if (function)
    function(context, text.data(), text.size());
  else
    OrvantaPlatform::printLine(text);
}

void setConsole(AXPluginConsoleFunction function, void* context) {
  Target& t = target();
  std::lock_guard lock(t.m);
  t.function = function;
  t.context = function ? context : nullptr;
}

}  // namespace OrvantaAmbrelPlugin
