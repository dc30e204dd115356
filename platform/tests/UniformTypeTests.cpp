#include "orvanta/platform/data/UniformType.h"

#include <gtest/gtest.h>

namespace OrvantaPlatform {
namespace {

TEST(UniformTypeTest, ConformsAlongTheTypeTree) {
  struct Row {
    std::string type;
    std::string ancestor;
    bool conforms;
  };
  const std::vector<Row> rows = {
      {"public.jpeg", "public.jpeg", true},
      {"public.jpeg", "public.image", true},
      {"public.jpeg", "public.item", true},
      {"com.adobe.raw-image", "public.camera-raw-image", true},
      {"com.nikon.raw-image", "public.image", true},
      {"public.heic", "public.content", true},
      {"com.apple.quicktime-movie", "public.movie", true},
      {"public.mpeg-4", "public.audiovisual-content", true},
      {"com.apple.m4a-audio", "public.audio", true},
      {"com.microsoft.waveform-audio", "public.data", true},
      {"public.image", "public.jpeg", false},
      {"public.png", "public.jpeg", false},
      {"public.jpeg", "public.camera-raw-image", false},
      {"public.audio", "public.movie", false},
      {"com.apple.quicktime-movie", "public.image", false},
      {"com.example.unknown", "public.data", false},
      {"com.example.unknown", "com.example.unknown", true},
      // The empty text conforms to nothing, not even to itself.
      {"", "", false},
      {"", "public.item", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(UniformType(row.type).conformsTo(UniformType(row.ancestor)), row.conforms)
        << row.type << " to " << row.ancestor;
}

TEST(UniformTypeTest, KnowsFileNameExtensionsInAnyLetterCase) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"jpg", "public.jpeg"},
      {"JPEG", "public.jpeg"},
      {"DNG", "com.adobe.raw-image"},
      {"Cr2", "com.canon.cr2-raw-image"},
      {"heic", "public.heic"},
      {"MOV", "com.apple.quicktime-movie"},
      {"mp4", "public.mpeg-4"},
      {"m4a", "com.apple.m4a-audio"},
      {"wav", "com.microsoft.waveform-audio"},
      {"txt", std::nullopt},
      {"", std::nullopt},
      {"jpg ", std::nullopt},
  };
  for (const auto& [extension, type] : rows) {
    const auto found = UniformType::fromFilenameExtension(extension);
    EXPECT_EQ(found ? std::optional(found->identifier()) : std::nullopt, type) << extension;
  }
}

}  // namespace
}  // namespace OrvantaPlatform
