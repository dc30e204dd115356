#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/photos/PHAsset.h"

namespace OrvantaPlatform {

// A photo library kept as a folder of media files (images, camera raw
// files, movies and audio, known by their extensions; other files, hidden
// ones and subfolders are passed over). Files whose names share a base name
// form one asset:
//   IMG_0001.DNG, IMG_0001.JPG   a raw file (photo) and the camera's JPEG
//                                (alternate photo); without a raw file the
//                                first image is the photo, any other image
//                                an alternate photo
//   IMG_0002.HEIC, IMG_0002.render.jpg
//                                an original and its edited full-size render
//   IMG_0003.MOV, IMG_0003.render.mov
//                                a video and its full-size render
//   memo.m4a                     an audio item
// A resource's original file name is its file's name, its type identifier
// comes from the extension, and its "fileSize" is the file's size when the
// library was opened. Resources are listed photo, alternate photos, videos,
// audio, full-size photos, full-size videos, each group by file name. The
// asset's media type is image when it holds an image, else video, else
// audio; its "filename" is the name of its first resource. Its local
// identifier is derived from the library folder's canonical path and the
// base name, so it stays the same across runs.
class PHPhotoLibrary {
 public:
  // The file-system error when the folder cannot be read.
  static Result<std::shared_ptr<const PHPhotoLibrary>> open(const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return folder_; }
  // Ordered by base name.
  const std::vector<PHAssetPtr>& assets() const { return assets_; }

  PHPhotoLibrary(std::filesystem::path folder, std::vector<PHAssetPtr> assets);

 private:
  std::filesystem::path folder_;
  std::vector<PHAssetPtr> assets_;
};

}  // namespace OrvantaPlatform
