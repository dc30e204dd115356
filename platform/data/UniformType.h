#pragma once

#include <string>
#include <string_view>

namespace OrvantaPlatform {

// A uniform type identifier ("public.jpeg"). Conformance follows a built-in
// table of the types this system meets (images and their supertypes); a type
// outside it conforms only to itself.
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

  const std::string& identifier() const { return identifier_; }
  // True for the type itself and for every type it descends from.
  bool conformsTo(const UniformType& other) const;

  bool operator==(const UniformType&) const = default;

 private:
  std::string identifier_;
};

}  // namespace OrvantaPlatform
