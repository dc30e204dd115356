#pragma once

// The host's rendering of one photo as the plug-in's processing settings ask.
// Each call works on one file and shares nothing with another, so files may
// be rendered side by side.

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/base/Result.h"
#include "plugin/host/AXProcessSettings.h"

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

// Renders source into target, streamed row by row; returns the render's MD5
// digest as lower-case hex. A JPEG keeps its EXIF, XMP and ICC markers; one
// that libjpeg finds damaged (any warning), or that has more than the plan's
// maxPixels pixels, is refused. Errors read "Cannot render <source>:
// <why>."
OrvantaPlatform::Result<std::string> render(const std::filesystem::path& source,
                                            const std::filesystem::path& target,
                                            const RenderPlan& plan);

}  // namespace AmbrelHost
