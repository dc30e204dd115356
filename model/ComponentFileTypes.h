#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/model/FileType.h"
#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/KeyedArchive.h"
#include "orvanta/platform/data/Value.h"
#include "orvanta/platform/data/ValueTransformer.h"

namespace OrvantaModel {

// File-name extensions per file-type category, coded as JSON and as a keyed
// archive of the class "ComponentFileTypes". Instances come only from
// decoding or unarchiving.
class ComponentFileTypes {
 public:
  using Values = std::map<FileType, std::vector<std::string>>;

  static constexpr const char* kClassName = "ComponentFileTypes";
  // Settable; while false the transformer reads no archive of this class.
  static std::atomic<bool> supportsSecureCoding;

  const Values& values() const { return values_; }

  // An object whose members named by the raw values ("Image", "RAW",
  // "Sidecar", "Video") are arrays of strings; other members are ignored. A
  // recognised member of another shape fails the decoding.
  static OrvantaPlatform::Result<std::shared_ptr<const ComponentFileTypes>> decode(
      const OrvantaPlatform::Value& json);
  // One member per entry, named by its raw value.
  OrvantaPlatform::Value encode() const;

  // From an archived object whose members were read as arrays and strings:
  // each category whose member is an array of strings; a missing member or
  // one of another shape is skipped. Always an object.
  static std::shared_ptr<const ComponentFileTypes> unarchived(
      const OrvantaPlatform::ArchivedObject& coder);
  // Each entry as an array under its raw value.
  OrvantaPlatform::ArchivedObject archived() const;

  // How the class is read from and written into a keyed archive.
  static const OrvantaPlatform::ArchivableClass& archivableClass();

 private:
  explicit ComponentFileTypes(Values values) : values_(std::move(values)) {}

  Values values_;
};

using ComponentFileTypesPtr = std::shared_ptr<const ComponentFileTypes>;

// Keyed-archive bytes to a ComponentFileTypesPtr and back; the archive's
// root must be a ComponentFileTypes.
class ComponentFileTypesTransformer final
    : public OrvantaPlatform::SecureUnarchiveFromDataTransformer {
 public:
  // The plain class name the transformer is known by.
  static constexpr const char* kClassName = "ComponentFileTypesTransformer";

  // The transformer name, "ComponentFileTypes".
  static const std::string& name();
  // Registers one transformer under name() and makes the class known by
  // kClassName.
  static void registerTransformer();

  std::vector<OrvantaPlatform::ArchivableClass> allowedTopLevelClasses() const override;
};

}  // namespace OrvantaModel
