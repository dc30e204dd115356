#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/plugin/host/AXPluginAction.h"

namespace AmbrelPlugins {

// A unit of work the host hands to the plug-in. The host may cancel it from
// any thread; the flag may be read from any thread.
class AXPluginTask {
 public:
  virtual ~AXPluginTask() = default;

  bool cancelled() const { return cancelled_.load(); }
  void setCancelled(bool cancelled) { cancelled_.store(cancelled); }

 private:
  std::atomic<bool> cancelled_{false};
};

// An action applied to files that the host has rendered.
class AXFileHandlingPluginTask : public AXPluginTask {
 public:
  // files is nothing when the host supplies none.
  AXFileHandlingPluginTask(AXPluginActionPtr action, std::optional<std::vector<std::string>> files)
      : action_(std::move(action)), files_(std::move(files)) {}

  const AXPluginActionPtr& action() const { return action_; }
  const std::optional<std::vector<std::string>>& files() const { return files_; }

 private:
  AXPluginActionPtr action_;
  std::optional<std::vector<std::string>> files_;
};

using AXPluginTaskPtr = std::shared_ptr<AXPluginTask>;
using AXFileHandlingPluginTaskPtr = std::shared_ptr<AXFileHandlingPluginTask>;

}  // namespace AmbrelPlugins
