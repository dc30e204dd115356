#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace OrvantaPlatform {

// A uniform type identifier ("public.jpeg"). Conformance follows a built-in
// table of the types this system meets (images, camera raw files, movies,
// audio and their supertypes); a type outside it conforms only to itself,
// and the empty identifier conforms to nothing.
class UniformType {
 public:
  explicit UniformType(std::string identifier) : identifier_(std::move(identifier)) {}

  static UniformType item() { return UniformType("public.item"); }
  static UniformType content() { return UniformType("public.content"); }
  static UniformType data() { return UniformType("public.data"); }
  static UniformType image() { return UniformType("public.image"); }
  static UniformType jpeg() { return UniformType("public.jpeg"); }
  static UniformType png() { return UniformType("public.png"); }
  static UniformType tiff() { return UniformType("public.tiff"); }
  static UniformType heic() { return UniformType("public.heic"); }
  static UniformType cameraRawImage() { return UniformType("public.camera-raw-image"); }
  static UniformType audiovisualContent() { return UniformType("public.audiovisual-content"); }
  static UniformType movie() { return UniformType("public.movie"); }
  static UniformType audio() { return UniformType("public.audio"); }

  // The type of a file name extension, whatever its letter case ("JPG",
  // "dng", "mov"); nothing for an extension the table does not know.
  static std::optional<UniformType> fromFilenameExtension(std::string_view extension);

  const std::string& identifier() const { return identifier_; }
  // True for the type itself and for every type it descends from.
  bool conformsTo(const UniformType& other) const;

  bool operator==(const UniformType&) const = default;

 private:
  std::string identifier_;
};

}  // namespace OrvantaPlatform
