#include "platform/data/UniformType.h"

#include <map>
#include <vector>

namespace OrvantaPlatform {

namespace {

// Each known type with its direct supertypes.
const std::map<std::string, std::vector<std::string_view>, std::less<>>& supertypes() {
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
  };
  return table;
}

bool descends(std::string_view type, std::string_view ancestor, int depth) {
  if (type == ancestor) return true;
  if (depth == 0) return false;
  const auto& table = supertypes();
  auto it = table.find(type);
  if (it == table.end()) return false;
  for (std::string_view parent : it->second)
    if (descends(parent, ancestor, depth - 1)) return true;
  return false;
}

}  // namespace

bool UniformType::conformsTo(const UniformType& other) const {
  return descends(identifier_, other.identifier_, 8);
}

}  // namespace OrvantaPlatform
