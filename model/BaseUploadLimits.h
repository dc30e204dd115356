/*
 * Implements the upload-limit interfaces as classes that store what they are given and hand it
 * back. The values nest: BaseUploadLimits refers to limits, a limit refers to file types, and a
 * file type refers to its magic bytes, with pointers to the interfaces at each step. Getters
 * return by value, so a caller can change its copy of a container without touching the object. No
 * class here derives one field from another or compares them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvanta/model/UploadLimits.h"

namespace OrvantaModel {

// Plain values of the upload-limit protocols, fixed at creation.

class BaseMagicBytes final : public MagicBytes {
 public:
  explicit BaseMagicBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // Each call builds a new vector. Keep the result in a variable before iterating, since begin()
  // and end() taken from two calls belong to different vectors.
  std::vector<std::uint8_t> bytes() const override { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class BaseFileTypeInfo final : public FileTypeInfo {
 public:
  BaseFileTypeInfo(std::string fileExtension, std::vector<MagicBytesPtr> magicBytes,
                   std::uint64_t magicBytesOffset, std::string mimeType);

  std::string fileExtension() const override { return fileExtension_; }
  // Copies the list of pointers, not the objects they point to.
  std::vector<MagicBytesPtr> magicBytes() const override { return magicBytes_; }
  std::uint64_t magicBytesOffset() const override { return magicBytesOffset_; }
  std::string mimeType() const override { return mimeType_; }

 private:
  std::string fileExtension_;
  std::vector<MagicBytesPtr> magicBytes_;
  std::uint64_t magicBytesOffset_;
  std::string mimeType_;
};

class BaseUploadLimit final : public UploadLimit {
 public:
  // Groups the constructor's input so that callers set fields by name; many neighbours share a
  // type and would be easy to swap as plain arguments. A field left unset stays an empty container
  // or an empty optional.
  struct Fields {
    std::vector<FileTypeInfoPtr> acceptedFileTypes;
    // Stored independently of acceptedFileTypes: adding a file type there does not add its
    // extension here or its MIME type below, so whoever fills the struct must keep the three in
    // step.
    std::set<std::string> acceptedFileExtensions;
    std::set<std::string> acceptedMimeTypes;
    std::vector<FileTypeInfoPtr> additionalKnownFileTypes;
    std::set<std::string> additionalKnownFileExtensions;
    std::set<std::string> additionalKnownMimeTypes;
    // An empty optional means that no value was given, which differs from a stored 0. The same
    // holds for the four optionals that follow.
    std::optional<std::uint64_t> maxDuration;
    std::optional<std::uint64_t> maxPixels;
    std::optional<std::uint64_t> maxSize;
    std::optional<std::uint64_t> minHeight;
    std::optional<std::uint64_t> minWidth;
    // The one field with a default other than empty: a limit for another category must set it, or
    // it reports itself as an image limit.
    FileType type = FileType::image;
  };

  explicit BaseUploadLimit(Fields fields) : f_(std::move(fields)) {}

  std::vector<FileTypeInfoPtr> acceptedFileTypes() const override { return f_.acceptedFileTypes; }
  std::set<std::string> acceptedFileExtensions() const override {
    return f_.acceptedFileExtensions;
  }
  std::set<std::string> acceptedMimeTypes() const override { return f_.acceptedMimeTypes; }
  std::vector<FileTypeInfoPtr> additionalKnownFileTypes() const override {
    return f_.additionalKnownFileTypes;
  }
  std::set<std::string> additionalKnownFileExtensions() const override {
    return f_.additionalKnownFileExtensions;
  }
  std::set<std::string> additionalKnownMimeTypes() const override {
    return f_.additionalKnownMimeTypes;
  }
  std::optional<std::uint64_t> maxDuration() const override { return f_.maxDuration; }
  std::optional<std::uint64_t> maxPixels() const override { return f_.maxPixels; }
  std::optional<std::uint64_t> maxSize() const override { return f_.maxSize; }
  std::optional<std::uint64_t> minHeight() const override { return f_.minHeight; }
  std::optional<std::uint64_t> minWidth() const override { return f_.minWidth; }
  FileType type() const override { return f_.type; }

 private:
  Fields f_;
};

// The accepted extensions are the one field that may change after creation;
// a value shared between threads is not to be changed.
class BaseUploadLimits final : public UploadLimits {
 public:
  BaseUploadLimits(std::vector<UploadLimitPtr> allUploadLimits,
                   std::set<std::string> allAcceptedFileExtensions, UploadLimitPtr imageUploadLimit,
                   UploadLimitPtr rawUploadLimit, UploadLimitPtr sidecarUploadLimit,
                   UploadLimitPtr videoUploadLimit, std::string uri);

  std::vector<UploadLimitPtr> allUploadLimits() const override { return allUploadLimits_; }
  std::set<std::string> allAcceptedFileExtensions() const override {
    return allAcceptedFileExtensions_;
  }
  // Replaces the whole set and merges nothing: with {"png"} stored, passing {"jpg"} leaves just
  // "jpg". The extensions held by the individual limits stay as they were. There is no lock, so
  // finish such changes before handing the object to other threads.
  void setAllAcceptedFileExtensions(std::set<std::string> extensions) {
    allAcceptedFileExtensions_ = std::move(extensions);
  }
  UploadLimitPtr imageUploadLimit() const override { return imageUploadLimit_; }
  UploadLimitPtr rawUploadLimit() const override { return rawUploadLimit_; }
  UploadLimitPtr sidecarUploadLimit() const override { return sidecarUploadLimit_; }
  UploadLimitPtr videoUploadLimit() const override { return videoUploadLimit_; }
  std::string uri() const override { return uri_; }

 private:
  std::vector<UploadLimitPtr> allUploadLimits_;
  std::set<std::string> allAcceptedFileExtensions_;
  UploadLimitPtr imageUploadLimit_;
  UploadLimitPtr rawUploadLimit_;
  UploadLimitPtr sidecarUploadLimit_;
  UploadLimitPtr videoUploadLimit_;
  std::string uri_;
};

}  // namespace OrvantaModel
