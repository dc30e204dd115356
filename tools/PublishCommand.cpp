// The publish command: the host's part of a publishing task. It asks the
// plug-in for its publish action, the task for the files and the processing
// settings, renders every file into a temporary folder as those settings ask,
// hands the renders to the plug-in's publishing call and draws the progress
// the plug-in reports.

#include <stdlib.h>
#include <unistd.h>

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Result.h"
#include "plugin/host/AXProcessSettings.h"
#include "tools/HostSession.h"

namespace AmbrelHost {

using namespace AmbrelPlugins;
namespace fs = std::filesystem;

namespace {

// --- rendering -----------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void onJpegError(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// Re-encodes the JPEG in `in` into `out` at scaleNum/8 of its size, one row at
// a time, so memory does not grow with the image. Every object with a
// destructor is made before setjmp, so that the jump out of libjpeg skips none;
// the row buffer lives in libjpeg's own pool.
bool transcodeJpeg(std::FILE* in, std::FILE* out, unsigned scaleNum, int quality,
                   std::string& error) {
  jpeg_decompress_struct source{};
  jpeg_compress_struct target{};
  JpegError failure{};  // one error manager serves both sides
  source.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = onJpegError;
  target.err = &failure.manager;
  jpeg_create_decompress(&source);
  jpeg_create_compress(&target);
  if (setjmp(failure.jump)) {
    error = failure.message;
    jpeg_destroy_compress(&target);
    jpeg_destroy_decompress(&source);
    return false;
  }
  jpeg_stdio_src(&source, in);
  jpeg_read_header(&source, TRUE);
  source.scale_num = scaleNum;
  source.scale_denom = 8;
  jpeg_start_decompress(&source);

  jpeg_stdio_dest(&target, out);
  target.image_width = source.output_width;
  target.image_height = source.output_height;
  target.input_components = source.output_components;
  target.in_color_space = source.out_color_space;
  jpeg_set_defaults(&target);
  jpeg_set_quality(&target, quality, TRUE);
  jpeg_start_compress(&target, TRUE);

  JSAMPARRAY row = (*source.mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(&source), JPOOL_IMAGE,
      source.output_width * static_cast<JDIMENSION>(source.output_components), 1);
  while (source.output_scanline < source.output_height) {
    jpeg_read_scanlines(&source, row, 1);
    jpeg_write_scanlines(&target, row, 1);
  }
  jpeg_finish_compress(&target);
  jpeg_finish_decompress(&source);
  jpeg_destroy_compress(&target);
  jpeg_destroy_decompress(&source);
  return true;
}

// How the settings ask a file to be rendered.
struct RenderPlan {
  bool original = true;  // a byte copy
  int quality = 90;
  unsigned scaleNum = 8;  // eighths of the original size
  std::string describe() const {
    if (original) return "original";
    std::string text = "JPEG, quality " + std::to_string(quality);
    if (scaleNum != 8) text += ", " + std::to_string(scaleNum * 100 / 8) + "% size";
    return text;
  }
};

std::optional<std::int64_t> integerSetting(const AXProcessSettings& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::nullopt : it->second.asExactInteger();
}

OrvantaPlatform::Result<RenderPlan> planFor(const AXProcessSettings& settings) {
  RenderPlan plan;
  auto format = integerSetting(settings, AXProcessFileFormatKey);
  if (!format) return plan;  // no format asked: the file as it is
  if (*format != AXFileFormatJPEG)
    return OrvantaPlatform::makeError("AmbrelHost", 1,
                                      "The plug-in asks for file format " +
                                          std::to_string(*format) +
                                          ", which this host cannot render.");
  plan.original = false;
  if (auto quality = integerSetting(settings, AXProcessJpegQualityKey))
    plan.quality = static_cast<int>(std::clamp<std::int64_t>(*quality, 1, 100));
  auto method =
      integerSetting(settings, AXProcessScaleMethodKey).value_or(AXScaleMethodOriginalSize);
  auto longEdge = settings.find(AXProcessLongEdgeScaleKey);
  if (method != AXScaleMethodOriginalSize && longEdge != settings.end()) {
    if (auto percent = longEdge->second.getInteger(AXProcessFixedScaleKey)) {
      auto eighths = (std::clamp<std::int64_t>(*percent, 1, 100) * 8 + 50) / 100;
      plan.scaleNum = static_cast<unsigned>(std::clamp<std::int64_t>(eighths, 1, 8));
    }
  }
  return plan;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The MD5 digest of a file as lower-case hex, read in pieces.
std::optional<std::string> md5Hex(const fs::path& path) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || !EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr)) return std::nullopt;
  std::vector<unsigned char> buffer(1 << 20);
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0)
    EVP_DigestUpdate(context.get(), buffer.data(), got);
  if (std::ferror(file.get())) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xF]);
  }
  return text;
}

// The render of one file at target, streamed from disk to disk; its MD5 digest,
// or a message on failure.
OrvantaPlatform::Result<std::string> render(const fs::path& source, const fs::path& target,
                                            const RenderPlan& plan) {
  auto fail = [&](const std::string& why) {
    return OrvantaPlatform::makeError("AmbrelHost", 1,
                                      "Cannot render " + source.string() + ": " + why + ".");
  };
  if (plan.original) {
    std::error_code ec;
    if (!fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec))
      return fail("the file cannot be copied (" + ec.message() + ")");
  } else {
    FilePtr in(std::fopen(source.c_str(), "rb"));
    if (!in) return fail("the file cannot be read");
    unsigned char magic[2] = {0, 0};
    if (std::fread(magic, 1, 2, in.get()) != 2 || magic[0] != 0xFF || magic[1] != 0xD8)
      return fail("it is not a JPEG image");
    std::rewind(in.get());
    FilePtr out(std::fopen(target.c_str(), "wb"));
    if (!out) return fail("the render cannot be written");
    std::string why;
    if (!transcodeJpeg(in.get(), out.get(), plan.scaleNum, plan.quality, why)) return fail(why);
    if (std::fflush(out.get()) != 0 || std::ferror(out.get()))
      return fail("the render cannot be written");
  }
  auto digest = md5Hex(target);
  if (!digest) return fail("the render cannot be read back");
  return *digest;
}

// A fresh folder for the renders, removed with them at the end of the scope.
class RenderFolder {
 public:
  RenderFolder() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "ambrel-host-render-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~RenderFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  RenderFolder(const RenderFolder&) = delete;
  RenderFolder& operator=(const RenderFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// --- progress ------------------------------------------------------------------

// A bar on standard error, redrawn in place on a terminal and one line per
// update otherwise. The plug-in calls it from its own threads.
class ProgressBar {
 public:
  explicit ProgressBar(unsigned long total) : total_(total), terminal_(::isatty(STDERR_FILENO)) {}

  void draw(unsigned long done, const std::string& message) {
    std::lock_guard lock(m_);
    constexpr unsigned long kWidth = 30;
    const unsigned long filled = total_ ? std::min(done, total_) * kWidth / total_ : kWidth;
    std::string bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] " +
                      std::to_string(done) + "/" + std::to_string(total_) + " " + message;
    if (terminal_) {
      std::fprintf(stderr, "\r\033[K%s", bar.c_str());
      drawn_ = true;
    } else {
      std::fprintf(stderr, "%s\n", bar.c_str());
    }
    std::fflush(stderr);
  }
  // Ends a bar drawn in place, so that what follows starts on a line of its own.
  void close() {
    std::lock_guard lock(m_);
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  std::mutex m_;
  const unsigned long total_;
  const bool terminal_;
  bool drawn_ = false;
};

int usage() {
  std::fprintf(stderr, "usage: ambrel-host [--plugin DIR] publish FILE...\n");
  return kExitUsage;
}

}  // namespace

int publishCommand(HostSession& session, const Arguments& arguments) {
  if (arguments.empty()) return usage();
  for (const auto& a : arguments)
    if (a.size() > 1 && a[0] == '-') return usage();
  AXPublishingPlugin* plugin = session.publishing();
  if (!plugin) {
    std::fprintf(stderr, "The plug-in does not publish.\n");
    return kExitFailure;
  }

  auto actions = plugin->publishingActionsFileCount(arguments.size());
  if (!actions.ok()) {
    printError(actions.error());
    return kExitFailure;
  }
  if (actions->empty() || !actions->front()) {
    std::fprintf(stderr, "The plug-in offers no publishing action for these files.\n");
    return kExitFailure;
  }
  const AXPluginActionPtr action = actions->front();

  auto tasks = plugin->tasksForAction(action, arguments);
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

  RenderFolder folder;
  if (folder.path().empty()) {
    std::fprintf(stderr, "Cannot make a folder for the renders.\n");
    return kExitFailure;
  }
  // One sub-folder per file keeps every file's name, also when two share one.
  std::vector<std::string> rendered;
  const std::vector<std::string>& sources = task->files().value_or(arguments);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const fs::path source = sources[i];
    fs::path name = source.filename();
    if (!plan->original) name.replace_extension(".jpg");
    const fs::path dir = folder.path() / std::to_string(i + 1);
    std::error_code ec;
    fs::create_directory(dir, ec);
    auto digest = render(source, dir / name, *plan);
    if (!digest.ok()) {
      printError(digest.error());
      return kExitFailure;
    }
    std::printf("Rendered %s as %s (%s): md5 %s\n", source.string().c_str(), name.string().c_str(),
                plan->describe().c_str(), digest->c_str());
    rendered.push_back((dir / name).string());
  }
  std::fflush(stdout);

  auto renderedTask = std::make_shared<AXFileHandlingPluginTask>(task->action(), rendered);
  auto bar = std::make_shared<ProgressBar>(rendered.size());
  bar->draw(0, "Publishing");
  auto result = plugin->startPublishingTask(
      renderedTask, [bar](const AXPluginTaskPtr&, unsigned long done, unsigned long,
                          const std::string& message) { bar->draw(done, message); });
  bar->close();
  if (!result.ok()) {
    printError(result.error());
    return kExitFailure;
  }
  if (!*result) {
    std::fprintf(stderr, "The plug-in returned no publish result.\n");
    return kExitFailure;
  }
  std::printf("%s\n%s\n", (*result)->message().c_str(), (*result)->url().c_str());
  std::fflush(stdout);
  return kExitSuccess;
}

}  // namespace AmbrelHost
