/*
 * Converts the per-category extension lists between three forms: JSON, a keyed archive and the
 * in-memory map. The two readers differ in strictness: decode() stops at the first malformed
 * category and returns an error, while unarchived() drops that category and goes on. Both writers
 * share stringArray(). archivableClass() bundles the archive functions into a descriptor, which
 * the transformer offers as its allowed root class.
 */
#include "orvanta/model/ComponentFileTypes.h"

#include <utility>

#include "orvanta/model/Decoding.h"

namespace OrvantaModel {

using OrvantaPlatform::ArchivedObject;
using OrvantaPlatform::Array;
using OrvantaPlatform::Map;
using OrvantaPlatform::Result;
using OrvantaPlatform::Value;

namespace {

// The strings of an array, or nothing when it is not an array of strings.
std::optional<std::vector<std::string>> stringsOf(const Value& value) {
  const Array* items = value.asArray();
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    const std::string* text = item.asString();
    if (!text) return std::nullopt;
    out.push_back(*text);
  }
  return out;
}

// Strict counterpart of stringsOf() that says where the input is wrong. With path "Image", a
// number as the third item is reported as a type mismatch at "Image.2"; a null there is reported
// as a missing value.
Result<std::vector<std::string>> decodeStrings(const Value& value, const std::string& path) {
  if (!value.isArray()) {
    return makeDecodingError(
        value.isNull() ? DecodingError::valueNotFound : DecodingError::typeMismatch, path,
        std::string("Expected an array but found ") + typeName(value) + ".");
  }
  const Array& items = *value.asArray();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].isString()) {
      return makeDecodingError(
          items[i].isNull() ? DecodingError::valueNotFound : DecodingError::typeMismatch,
          path + "." + std::to_string(i),
          std::string("Expected a string but found ") + typeName(items[i]) + ".");
    }
  }
  // The loop above has checked the items, so the optional is not empty here.
  return *stringsOf(value);
}

Value stringArray(const std::vector<std::string>& strings) {
  return Value(Array(strings.begin(), strings.end()));
}

}  // namespace

std::atomic<bool> ComponentFileTypes::supportsSecureCoding{true};

Result<ComponentFileTypesPtr> ComponentFileTypes::decode(const Value& json) {
  auto container = KeyedDecodingContainer::make(json);
  if (!container) return container.error();
  Values values;
  for (FileType type : kAllFileTypes) {
    const std::string key(rawValue(type));
    // An absent category is fine and gets no entry. A key that is present with null goes on to
    // decodeStrings() and fails.
    if (!json.get(key)) continue;
    auto strings = decodeStrings(*json.get(key), container->pathFor(key));
    if (!strings) return strings.error();
    values.emplace(type, std::move(strings).value());
  }
  // Uses new because the constructor is private, out of reach of std::make_shared.
  return ComponentFileTypesPtr(new ComponentFileTypes(std::move(values)));
}

Value ComponentFileTypes::encode() const {
  Map out;
  for (const auto& [type, extensions] : values_)
    out.set(std::string(rawValue(type)), stringArray(extensions));
  return Value(std::move(out));
}

ComponentFileTypesPtr ComponentFileTypes::unarchived(const ArchivedObject& coder) {
  Values values;
  for (FileType type : kAllFileTypes) {
    const Value* member = coder.members.find(rawValue(type));
    if (!member) continue;
    // An empty array still counts as a list of strings, so its category is kept with no
    // extensions.
    if (auto strings = stringsOf(*member)) values.emplace(type, std::move(*strings));
  }
  return ComponentFileTypesPtr(new ComponentFileTypes(std::move(values)));
}

ArchivedObject ComponentFileTypes::archived() const {
  ArchivedObject out{{kClassName, "NSObject"}, {}};
  for (const auto& [type, extensions] : values_) {
    out.members.set(std::string(rawValue(type)), stringArray(extensions));
  }
  return out;
}

const OrvantaPlatform::ArchivableClass& ComponentFileTypes::archivableClass() {
  // Built once, on first use; callers share this descriptor.
  static const OrvantaPlatform::ArchivableClass cls{
      kClassName,
      {"NSArray", "NSString"},
      [] { return supportsSecureCoding.load(); },
      [](const ArchivedObject& coder) { return std::any(unarchived(coder)); },
      [](const std::any& value) -> std::optional<ArchivedObject> {
        // any_cast needs the exact type: a shared_ptr to a non-const ComponentFileTypes does not
        // match and yields nothing, as does a null pointer.
        if (const auto* object = std::any_cast<ComponentFileTypesPtr>(&value)) {
          if (*object) return (*object)->archived();
        }
        return std::nullopt;
      }};
  return cls;
}

const std::string& ComponentFileTypesTransformer::name() {
  static const std::string transformerName = ComponentFileTypes::kClassName;
  return transformerName;
}

void ComponentFileTypesTransformer::registerTransformer() {
  // Here kClassName is the transformer's own constant, not the one of ComponentFileTypes that
  // name() returns. The factory makes a new transformer per call, while the next statement
  // registers a single instance.
  OrvantaPlatform::ValueTransformer::registerClass(
      kClassName, [] { return std::make_shared<ComponentFileTypesTransformer>(); });
  OrvantaPlatform::ValueTransformer::setValueTransformer(
      std::make_shared<ComponentFileTypesTransformer>(), name());
}

std::vector<OrvantaPlatform::ArchivableClass>
ComponentFileTypesTransformer::allowedTopLevelClasses() const {
  return {ComponentFileTypes::archivableClass()};
}

}  // namespace OrvantaModel
