/*
 * Answers two questions from two fixed tables: which type a file name extension stands for, and
 * whether one type descends from another. A lookup by extension yields a UniformType holding just
 * the identifier; the ancestry is worked out afresh on each conformsTo call by walking the
 * supertype table upwards. Both tables are built on first use and not changed afterwards. A type
 * named in the extension table needs its own row in the supertype table, or it would conform only
 * to itself.
 */
#include "orvanta/platform/data/UniformType.h"

#include <map>
#include <vector>

#include "orvanta/platform/base/TextUtilities.h"

namespace OrvantaPlatform {

namespace {

// Each known type with its direct supertypes.
const std::map<std::string, std::vector<std::string_view>, std::less<>>& supertypes() {
  // The views point at string literals, which outlive the table. std::less<> lets find take a
  // string_view without building a string.
  static const std::map<std::string, std::vector<std::string_view>, std::less<>> table = {
      {"public.item", {}},
      {"public.content", {"public.item"}},
      {"public.data", {"public.item"}},
      {"public.image", {"public.data", "public.content"}},
      {"public.jpeg", {"public.image"}},
      {"public.png", {"public.image"}},
      {"public.tiff", {"public.image"}},
      {"public.heif", {"public.image"}},
      {"public.heic", {"public.heif"}},
      {"com.compuserve.gif", {"public.image"}},
      {"public.camera-raw-image", {"public.image"}},
      {"com.adobe.raw-image", {"public.camera-raw-image"}},
      {"com.canon.cr2-raw-image", {"public.camera-raw-image"}},
      {"com.canon.cr3-raw-image", {"public.camera-raw-image"}},
      {"com.nikon.raw-image", {"public.camera-raw-image"}},
      {"com.sony.arw-raw-image", {"public.camera-raw-image"}},
      {"com.fuji.raw-image", {"public.camera-raw-image"}},
      {"com.olympus.raw-image", {"public.camera-raw-image"}},
      {"com.panasonic.rw2-raw-image", {"public.camera-raw-image"}},
      {"public.audiovisual-content", {"public.data", "public.content"}},
      {"public.movie", {"public.audiovisual-content"}},
      {"public.video", {"public.movie"}},
      {"com.apple.quicktime-movie", {"public.movie"}},
      {"public.mpeg-4", {"public.movie"}},
      {"com.apple.m4v-video", {"public.movie"}},
      {"public.avi", {"public.movie"}},
      {"public.audio", {"public.audiovisual-content"}},
      {"public.mp3", {"public.audio"}},
      {"public.mpeg-4-audio", {"public.audio"}},
      {"com.apple.m4a-audio", {"public.mpeg-4-audio"}},
      {"com.microsoft.waveform-audio", {"public.audio"}},
      {"public.aiff-audio", {"public.audio"}},
  };
  return table;
}

// File name extensions, in lower case, with their types.
const std::map<std::string, std::string_view, std::less<>>& extensions() {
  static const std::map<std::string, std::string_view, std::less<>> table = {
      {"jpg", "public.jpeg"},
      {"jpeg", "public.jpeg"},
      {"jpe", "public.jpeg"},
      {"png", "public.png"},
      {"tif", "public.tiff"},
      {"tiff", "public.tiff"},
      {"heif", "public.heif"},
      {"heic", "public.heic"},
      {"gif", "com.compuserve.gif"},
      {"dng", "com.adobe.raw-image"},
      {"cr2", "com.canon.cr2-raw-image"},
      {"cr3", "com.canon.cr3-raw-image"},
      {"nef", "com.nikon.raw-image"},
      {"arw", "com.sony.arw-raw-image"},
      {"raf", "com.fuji.raw-image"},
      {"orf", "com.olympus.raw-image"},
      {"rw2", "com.panasonic.rw2-raw-image"},
      {"mov", "com.apple.quicktime-movie"},
      {"qt", "com.apple.quicktime-movie"},
      {"mp4", "public.mpeg-4"},
      {"m4v", "com.apple.m4v-video"},
      {"avi", "public.avi"},
      {"mp3", "public.mp3"},
      {"m4a", "com.apple.m4a-audio"},
      {"wav", "com.microsoft.waveform-audio"},
      {"aif", "public.aiff-audio"},
      {"aiff", "public.aiff-audio"},
  };
  return table;
}

// Depth-first walk up the supertypes, where depth is the number of upward steps still allowed.
// From public.heic to public.data with 8 steps it passes public.heif (7) and public.image (6),
// then matches at public.data (5).
bool descends(std::string_view type, std::string_view ancestor, int depth) {
  if (type == ancestor) return true;
  // Ends the walk even if a row should ever form a cycle. The longest chain now, from
  // com.apple.m4a-audio to public.item, takes 5 steps, so a much deeper table needs a larger
  // starting depth.
  if (depth == 0) return false;
  const auto& table = supertypes();
  auto it = table.find(type);
  // Equality was tested first, so a type without a row still conforms to itself.
  if (it == table.end()) return false;
  for (std::string_view parent : it->second)
    if (descends(parent, ancestor, depth - 1)) return true;
  return false;
}

}  // namespace

std::optional<UniformType> UniformType::fromFilenameExtension(std::string_view extension) {
  // The keys are lower case and have no leading dot: "JPG" is found as "jpg".
  const auto it = extensions().find(asciiLowercased(extension));
  if (it == extensions().end()) return std::nullopt;
  return UniformType(std::string(it->second));
}

bool UniformType::conformsTo(const UniformType& other) const {
  // Without this test two empty identifiers would compare equal in descends and conform to each
  // other.
  if (identifier_.empty()) return false;
  return descends(identifier_, other.identifier_, 8);
}

}  // namespace OrvantaPlatform
