#include "orvanta/platform/photos/PHPhotoLibrary.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "orvanta/platform/base/TextUtilities.h"
#include "orvanta/platform/data/UUID.h"
#include "orvanta/platform/data/UniformType.h"
#include "orvanta/platform/net/URL.h"
#include "orvanta/platform/storage/FileCoordinator.h"

namespace OrvantaPlatform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRenderMarker = ".render";

enum class Kind { image, rawImage, video, audio };

struct MediaFile {
  fs::path path;
  std::string name;
  std::string type;
  Kind kind;
  bool render;
  std::int64_t size;
};

// Camera raw is tested before image because raw types conform to the general image type as well;
// in the other order a raw file would count as an ordinary image and lose its place as the photo.
std::optional<Kind> kindOf(const UniformType& type) {
  if (type.conformsTo(UniformType::cameraRawImage())) return Kind::rawImage;
  if (type.conformsTo(UniformType::image())) return Kind::image;
  if (type.conformsTo(UniformType::movie())) return Kind::video;
  if (type.conformsTo(UniformType::audio())) return Kind::audio;
  return std::nullopt;
}

bool isImage(Kind kind) {
  return kind == Kind::image || kind == Kind::rawImage;
}

// The base name of a media file and whether it is a render: "IMG.render.jpg"
// renders the asset "IMG"; audio has no renders.
std::pair<std::string, bool> baseName(std::string_view stem, Kind kind) {
  // The stem must be longer than the marker, so the base is never empty. For "IMG.render" the
  // marker takes the last 7 of 10 characters and leaves "IMG".
  if (kind != Kind::audio && stem.size() > kRenderMarker.size() &&
      equalsIgnoringCase(stem.substr(stem.size() - kRenderMarker.size()), kRenderMarker))
    return {std::string(stem.substr(0, stem.size() - kRenderMarker.size())), true};
  return {std::string(stem), false};
}

PHAssetResource makeResource(PHAssetResourceType type, const MediaFile& file) {
  return PHAssetResource(type, file.type, file.name, file.path, Map{{"fileSize", file.size}});
}

PHAssetPtr makeAsset(const fs::path& folder, const std::string& base,
                     const std::vector<MediaFile>& files) {
  std::vector<const MediaFile*> images;
  for (const auto& f : files)
    if (!f.render && isImage(f.kind)) images.push_back(&f);
  // A raw file is the photo its camera JPEG accompanies.
  const auto photo = std::find_if(images.begin(), images.end(),
                                  [](const MediaFile* f) { return f->kind == Kind::rawImage; });
  // Stays null when the group holds no image or only renders of images; then no photo resource is
  // made. Without a raw file the name order decides: of IMG.HEIC and IMG.JPG the first is the
  // photo.
  const MediaFile* primary = images.empty() ? nullptr : photo != images.end() ? *photo : images[0];

  std::vector<PHAssetResource> resources;
  if (primary) resources.push_back(makeResource(PHAssetResourceType::photo, *primary));
  for (const MediaFile* f : images)
    if (f != primary) resources.push_back(makeResource(PHAssetResourceType::alternatePhoto, *f));
  auto add = [&](PHAssetResourceType type, bool render, auto matches) {
    for (const auto& f : files)
      if (f.render == render && matches(f.kind)) resources.push_back(makeResource(type, f));
  };
  add(PHAssetResourceType::video, false, [](Kind k) { return k == Kind::video; });
  add(PHAssetResourceType::audio, false, [](Kind k) { return k == Kind::audio; });
  add(PHAssetResourceType::fullSizePhoto, true, isImage);
  add(PHAssetResourceType::fullSizeVideo, true, [](Kind k) { return k == Kind::video; });

  // Renders count here too, so a group that holds nothing but a rendered image still has the image
  // media type.
  auto holds = [&](auto matches) {
    return std::any_of(files.begin(), files.end(),
                       [&](const MediaFile& f) { return matches(f.kind); });
  };
  const PHAssetMediaType mediaType = holds(isImage) ? PHAssetMediaType::image
                                     : holds([](Kind k) { return k == Kind::video; })
                                         ? PHAssetMediaType::video
                                         : PHAssetMediaType::audio;
  // Built from the folder and base name without an extension, so adding a render or a camera JPEG
  // to a group keeps its identifier.
  const std::string identifier =
      makeNameBasedUUIDString(URL::fileURL((folder / base).string()).absoluteString()) + "/L0/001";
  // A group has at least one file, and each file lands in one of the resource lists above, so
  // front() exists. It must be read before resources is moved away below.
  Map values{{"filename", resources.front().originalFilename()}};
  return std::make_shared<const PHAsset>(identifier, mediaType, std::move(resources),
                                         std::move(values));
}

}  // namespace

PHPhotoLibrary::PHPhotoLibrary(fs::path folder, std::vector<PHAssetPtr> assets)
    : folder_(std::move(folder)), assets_(std::move(assets)) {}

Result<std::shared_ptr<const PHPhotoLibrary>> PHPhotoLibrary::open(const fs::path& folder) {
  std::error_code ec;
  // Resolves links and relative parts, so one folder reached by two paths gives the same
  // identifiers.
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fileSystemError(ec, folder, FileOperation::read);
  std::map<std::string, std::vector<MediaFile>> groups;
  // A failed increment sets ec and ends the loop; the check after the loop then returns an error
  // instead of a library with part of its files.
  for (fs::directory_iterator it(canonical, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code entryError;
    if (!entry.is_regular_file(entryError)) continue;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    const auto type = UniformType::fromFilenameExtension(std::string_view(name).substr(dot + 1));
    const auto kind = type ? kindOf(*type) : std::nullopt;
    if (!kind) continue;
    const auto size = entry.file_size(entryError);
    // A file whose size cannot be read, perhaps because it has just been deleted, is passed over
    // without failing the whole library.
    if (entryError) continue;
    auto [base, render] = baseName(std::string_view(name).substr(0, dot), *kind);
    groups[base].push_back(MediaFile{entry.path(), name, type->identifier(), *kind, render,
                                     static_cast<std::int64_t>(size)});
  }
  if (ec) return fileSystemError(ec, folder, FileOperation::read);

  std::vector<PHAssetPtr> assets;
  for (auto& [base, files] : groups) {
    // makeAsset relies on this order both for choosing the photo and for listing the resources of
    // a type.
    std::sort(files.begin(), files.end(),
              [](const MediaFile& a, const MediaFile& b) { return a.name < b.name; });
    assets.push_back(makeAsset(canonical, base, files));
  }
  return std::make_shared<const PHPhotoLibrary>(canonical, std::move(assets));
}

}  // namespace OrvantaPlatform
