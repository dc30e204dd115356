// The publish command: the host's part of a publishing task. It asks the
// plug-in for its publish action, the task for the files and the processing
// settings, renders every file into a temporary folder as those settings ask,
// hands the renders to the plug-in's publishing call and draws the progress
// the plug-in reports. Ctrl-C, TERM and HUP cancel the task; the renders are
// removed whatever happens.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvanta/plugin/OVAXPluginError.h"
#include "orvanta/tools/HostSession.h"
#include "orvanta/tools/Interrupts.h"
#include "orvanta/tools/Render.h"
#include "orvanta/tools/TerminalOutput.h"

namespace AmbrelHost {

using namespace AmbrelPlugins;
namespace fs = std::filesystem;

namespace {

// How long an interrupted publish may take to wind down: uploads under way
// run to their end. A second signal stops at once.
constexpr std::chrono::seconds kInterruptGrace{10};

// A fresh folder for the renders, removed with them at the end of the scope
// or by remove(), whichever comes first.
class RenderFolder {
 public:
  RenderFolder() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "ambrel-host-render-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~RenderFolder() { remove(); }
  RenderFolder(const RenderFolder&) = delete;
  RenderFolder& operator=(const RenderFolder&) = delete;
  const fs::path& path() const { return path_; }
  // Side by side, one per processor: a file system that discards freed
  // blocks makes each removal slow, and a large publish has many renders.
  void remove() {
    if (path_.empty()) return;
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    forEachSideBySide(entries.size(), renderThreads(), [&](std::size_t i) {
      std::error_code ignored;
      fs::remove_all(entries[i], ignored);
      return true;
    });
    fs::remove_all(path_, ec);
  }

 private:
  fs::path path_;
};

// A bar in the status line, redrawn in place on a terminal and one line per
// update otherwise. The plug-in calls it from its own threads.
class ProgressBar {
 public:
  explicit ProgressBar(unsigned long total) : total_(total) {}

  void draw(unsigned long done, const std::string& message) {
    constexpr unsigned long kWidth = 30;
    const unsigned long filled = total_ ? std::min(done, total_) * kWidth / total_ : kWidth;
    TerminalOutput::showStatus("[" + std::string(filled, '#') + std::string(kWidth - filled, '-') +
                               "] " + std::to_string(done) + "/" + std::to_string(total_) + " " +
                               message);
  }
  // Ends a bar drawn in place, so that what follows starts on a line of its own.
  void close() { TerminalOutput::endStatus(); }

 private:
  const unsigned long total_;
};

// What an interruption needs to know of the publish under way.
struct PublishRun {
  std::mutex m;
  unsigned long total = 0;
  bool stopped = false;     // by a signal
  bool publishing = false;  // the plug-in has the renders
  unsigned long published = 0;
  AXFileHandlingPluginTaskPtr task;
  std::shared_ptr<ProgressBar> bar;

  void stop() {
    std::lock_guard lock(m);
    stopped = true;
    if (task) task->setCancelled(true);
  }
  bool wasStopped() {
    std::lock_guard lock(m);
    return stopped;
  }
  // "Publishing interrupted: 1 of 3 files was published to Orvanta.", and
  // when the host stops without waiting, how many uploads were still under
  // way (nothing: not known).
  void report(std::optional<std::size_t> underWay = 0) {
    std::lock_guard lock(m);
    if (bar) bar->close();
    if (!publishing) {
      std::fprintf(stderr, "Interrupted before publishing: no file was published to Orvanta.\n");
    } else {
      std::string said = "Publishing interrupted: " + std::to_string(published) + " of " +
                         std::to_string(total) + (total == 1 ? " file " : " files ") +
                         (published == 1 ? "was" : "were") + " published to Orvanta";
      if (!underWay)
        said += "; uploads still under way may have arrived too";
      else if (*underWay > 0)
        said += "; " + std::to_string(*underWay) + " more " + (*underWay == 1 ? "was" : "were") +
                " still being uploaded and may have arrived";
      std::fprintf(stderr, "%s.\n", said.c_str());
    }
    std::fflush(stderr);
  }
};

// The renders in folder that this process holds open: an upload reads its
// file until the service has answered, so these are the uploads under way.
// Nothing when the process's open files cannot be listed.
std::optional<std::size_t> rendersOpen(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it("/proc/self/fd", ec);
  if (ec || folder.empty()) return std::nullopt;
  const std::string prefix = folder.string() + "/";
  std::set<std::string> open;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code linkError;
    const std::string target = fs::read_symlink(it->path(), linkError).string();
    if (!linkError && target.rfind(prefix, 0) == 0) open.insert(target);
  }
  return open.size();
}

// The plug-in's error; where it asks for a step the host offers, what to do
// next in the host's own commands instead of its reason.
void printPublishingError(const OrvantaPlatform::ErrorPtr& error) {
  using OrvantaAmbrelPlugin::OVAXPluginError;
  if (error && OrvantaPlatform::isError(error->underlying, OVAXPluginError::Case::signInRejected)) {
    printLine(stderr, error->localizedDescription());
    printLine(stderr, error->underlying->localizedDescription() +
                          " The service no longer accepts it: run \"ambrel-host logout\", then "
                          "\"ambrel-host login\".");
    return;
  }
  printError(error);
}

}  // namespace

int publishCommand(PluginHost& host, const Arguments& arguments) {
  const auto parsed = parseCommandArguments("publish", arguments);
  if (auto done = helpOrUsageError("publish", parsed, true)) return *done;
  const std::vector<std::string>& files = parsed.operands;
  if (files.empty()) return usageError("publish", "no files given");
  std::uint64_t maxPixels = kMaxRenderPixels;
  if (auto text = parsed.value("--max-pixels")) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text->c_str(), &end, 10);
    if (text->empty() || *end || errno || n == 0 || (*text)[0] == '-')
      return usageError("publish", "--max-pixels needs a whole number above 0");
    maxPixels = n;
  }
  // What is not a file is refused before anything is opened or loaded.
  for (const auto& file : files) {
    if (auto checked = checkSource(file); !checked.ok()) {
      printLine(stderr,
                "Cannot publish " + file + ": " + checked.error()->localizedDescription() + ".");
      return kExitFailure;
    }
  }

  HostSession* session = host.session();
  if (!session) return kExitFailure;
  if (session->settings() && !session->offersSignOut()) {
    std::fprintf(stderr, "Not signed in: run \"ambrel-host login\" first.\n");
    return kExitFailure;
  }
  AXPublishingPlugin* plugin = session->publishing();
  if (!plugin) {
    std::fprintf(stderr, "The plug-in does not publish.\n");
    return kExitFailure;
  }
  auto actions = plugin->publishingActionsFileCount(files.size());
  if (!actions.ok()) {
    printError(actions.error());
    return kExitFailure;
  }
  if (actions->empty() || !actions->front()) {
    std::fprintf(stderr, "The plug-in offers no publishing action for these files.\n");
    return kExitFailure;
  }
  const AXPluginActionPtr action = actions->front();

  auto tasks = plugin->tasksForAction(action, files);
  if (!tasks.ok()) {
    printError(tasks.error());
    return kExitFailure;
  }
  if (tasks->empty() || !tasks->front()) {
    std::fprintf(stderr, "The plug-in made no task for these files.\n");
    return kExitFailure;
  }
  const AXFileHandlingPluginTaskPtr task = tasks->front();

  auto settings = plugin->processingSettingsForAction(action);
  if (!settings.ok()) {
    printError(settings.error());
    return kExitFailure;
  }
  auto plan = planFor(*settings);
  if (!plan.ok()) {
    printError(plan.error());
    return kExitFailure;
  }
  plan->maxPixels = maxPixels;

  RenderFolder folder;
  if (folder.path().empty()) {
    std::fprintf(stderr, "Cannot make a folder for the renders.\n");
    return kExitFailure;
  }
  auto run = std::make_shared<PublishRun>();
  Interrupts::Guard guard([run](int) { run->stop(); },
                          [run, &folder] {
                            const auto underWay = rendersOpen(folder.path());
                            folder.remove();
                            run->report(underWay);
                          },
                          kInterruptGrace);

  // One sub-folder per file keeps every file's name, also when two share one.
  // The files are rendered side by side, one per processor, and reported and
  // handed over in their order.
  const std::vector<std::string>& sources = task->files().value_or(files);
  std::vector<RenderJob> jobs;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const fs::path source = sources[i];
    fs::path name = source.filename();
    if (!plan->original) name.replace_extension(".jpg");
    const fs::path dir = folder.path() / std::to_string(i + 1);
    std::error_code ec;
    fs::create_directory(dir, ec);
    jobs.push_back({source, dir / name});
  }
  std::vector<std::string> rendered;
  bool failed = false;
  renderAll(
      jobs, *plan, renderThreads(), [&run] { return run->wasStopped(); },
      [&](std::size_t i, const OrvantaPlatform::Result<std::string>& digest) {
        if (!digest.ok()) {
          printError(digest.error());
          failed = true;
          return false;
        }
        printLine(stdout, "Rendered " + jobs[i].source.string() + " as " +
                              jobs[i].target.filename().string() + " (" + plan->describe() +
                              "): md5 " + *digest);
        rendered.push_back(jobs[i].target.string());
        return true;
      });
  std::fflush(stdout);
  if (failed) return kExitFailure;

  if (run->wasStopped()) {
    run->report();
    return kExitFailure;
  }

  auto renderedTask = std::make_shared<AXFileHandlingPluginTask>(task->action(), rendered);
  auto bar = std::make_shared<ProgressBar>(rendered.size());
  {
    std::lock_guard lock(run->m);
    run->total = rendered.size();
    run->publishing = true;
    run->task = renderedTask;
    run->bar = bar;
    if (run->stopped) renderedTask->setCancelled(true);
  }
  bar->draw(0, "Publishing");
  auto result = plugin->startPublishingTask(
      renderedTask, [bar, run](const AXPluginTaskPtr&, unsigned long done, unsigned long,
                               const std::string& message) {
        {
          std::lock_guard lock(run->m);
          run->published = std::max(run->published, done);
        }
        bar->draw(done, message);
      });
  bar->close();
  if (!result.ok()) printPublishingError(result.error());
  if (run->wasStopped()) {
    run->report();
    return kExitFailure;
  }
  if (!result.ok()) return kExitFailure;
  if (!*result) {
    std::fprintf(stderr, "The plug-in returned no publish result.\n");
    return kExitFailure;
  }
  printLine(stdout, (*result)->message());
  printLine(stdout, (*result)->url());
  std::fflush(stdout);
  return kExitSuccess;
}

}  // namespace AmbrelHost
