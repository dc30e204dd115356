#pragma once

// The committed photo library of testing/fixtures/photo-library (see its
// README), for the suites of the photo library and its upload sources.
// Header-only; tests read it and never write into it.

#include <filesystem>
#include <memory>
#include <string>

#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/photos/PHPhotoLibrary.h"
#include "orvanta/testing/MediaFiles.h"

namespace OrvantaTesting {

inline std::filesystem::path photoLibraryFixture() {
  return std::filesystem::path(__FILE__).parent_path() / "fixtures" / "photo-library";
}

// The library in folder, or nothing when it cannot be opened.
inline std::shared_ptr<const OrvantaPlatform::PHPhotoLibrary> openPhotoLibrary(
    const std::filesystem::path& folder = photoLibraryFixture()) {
  auto library = OrvantaPlatform::PHPhotoLibrary::open(folder);
  return library.ok() ? library.value() : nullptr;
}

// The library's asset whose "filename" is filename, or nothing.
inline OrvantaPlatform::PHAssetPtr assetNamed(const OrvantaPlatform::PHPhotoLibrary& library,
                                              const std::string& filename) {
  for (const auto& asset : library.assets()) {
    const auto* name = asset->value("filename");
    if (name && name->asString() && *name->asString() == filename) return asset;
  }
  return nullptr;
}

}  // namespace OrvantaTesting
