#pragma once

// The host's rendering of one photo as the plug-in's processing settings ask.
// Each call works on one file and shares nothing with another, so files may
// be rendered side by side.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orvanta/platform/base/Result.h"
#include "orvanta/plugin/host/AXProcessSettings.h"

namespace AmbrelHost {

// The largest image this host renders by default, in pixels (25000 × 20000),
// as photo editors bound theirs: a few bytes of JPEG header can claim up to
// 65535 × 65535.
inline constexpr std::uint64_t kMaxRenderPixels = 500'000'000;

// How the settings ask a file to be rendered.
struct RenderPlan {
  bool original = true;  // a byte copy
  int quality = 90;
  unsigned scaleNum = 8;  // eighths of the original size
  std::uint64_t maxPixels = kMaxRenderPixels;
  std::string describe() const;
};

OrvantaPlatform::Result<RenderPlan> planFor(const AmbrelPlugins::AXProcessSettings& settings);

// Succeeds for a regular file (or a link to one); otherwise says what the path
// names instead. Looks without opening, so a named pipe cannot block.
OrvantaPlatform::Result<void> checkSource(const std::filesystem::path& source);

// Renders source into target; returns the render's MD5 digest as lower-case
// hex. A JPEG is re-encoded row by row as it streams and keeps its EXIF, XMP
// and ICC markers; one that libjpeg finds damaged (any warning) is refused.
// Any other file goes whole to the image layer, which decodes PNG and camera
// raw; what it cannot decode is refused. So is an image of more than the
// plan's maxPixels pixels. Errors read "Cannot render <source>: <why>."
OrvantaPlatform::Result<std::string> render(const std::filesystem::path& source,
                                            const std::filesystem::path& target,
                                            const RenderPlan& plan);

struct RenderJob {
  std::filesystem::path source;
  std::filesystem::path target;
};

// Renders every job, up to `threads` of them side by side, and hands each
// outcome (as render() gives it) to report in the jobs' order, as soon as it
// and every earlier one are done. report runs one call at a time; false from
// it, or true from shouldStop (asked before each job starts), leaves the jobs
// not yet started. Returns how many outcomes were reported.
std::size_t renderAll(
    const std::vector<RenderJob>& jobs, const RenderPlan& plan, unsigned threads,
    const std::function<bool()>& shouldStop,
    const std::function<bool(std::size_t, const OrvantaPlatform::Result<std::string>&)>& report);

// Calls each(0), each(1), ... each(count - 1) on up to `threads` threads at
// once, the calling thread among them (fewer when the system refuses
// threads); once a call returns false, no further one starts. Returns when
// every call made has returned.
void forEachSideBySide(std::size_t count, unsigned threads,
                       const std::function<bool(std::size_t)>& each);

// The processors to render on: at least one.
unsigned renderThreads();

}  // namespace AmbrelHost
