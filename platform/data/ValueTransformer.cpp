/*
 * Keeps named transformers, and the factories that can make them, in one mutex-guarded registry,
 * and converts between archive bytes and objects. A lookup prefers a registered transformer and
 * falls back to a factory, whose product is stored so that later lookups share it. The unarchiving
 * transformer walks its subclass's list of allowed classes in order, in both directions.
 */
#include "orvanta/platform/data/ValueTransformer.h"

#include <map>
#include <mutex>
#include <utility>

namespace OrvantaPlatform {

namespace {

struct Registry {
  std::mutex m;
  std::map<std::string, std::shared_ptr<ValueTransformer>, std::less<>> transformers;
  std::map<std::string, ValueTransformer::Factory, std::less<>> classes;
};

Registry& registry() {
  // Allocated once and not deleted, so the registry stays usable by code that runs during static
  // destruction.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

std::any ValueTransformer::reverseTransformedValue(const std::any&) const {
  return {};
}

void ValueTransformer::setValueTransformer(std::shared_ptr<ValueTransformer> transformer,
                                           const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  if (transformer) {
    r.transformers[name] = std::move(transformer);
  } else {
    r.transformers.erase(name);
  }
}

std::shared_ptr<ValueTransformer> ValueTransformer::forName(std::string_view name) {
  Registry& r = registry();
  Factory factory;
  {
    std::lock_guard lock(r.m);
    if (auto it = r.transformers.find(name); it != r.transformers.end()) return it->second;
    auto cls = r.classes.find(name);
    if (cls == r.classes.end()) return nullptr;
    // Copied out, because another thread may replace the entry once the lock is released.
    factory = cls->second;
  }
  // Made outside the lock: a factory may use the registry itself.
  std::shared_ptr<ValueTransformer> made = factory ? factory() : nullptr;
  if (!made) return nullptr;
  std::lock_guard lock(r.m);
  // A transformer registered meanwhile wins.
  return r.transformers.emplace(std::string(name), std::move(made)).first->second;
}

std::vector<std::string> ValueTransformer::valueTransformerNames() {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  std::vector<std::string> names;
  for (const auto& [name, transformer] : r.transformers) names.push_back(name);
  return names;
}

void ValueTransformer::registerClass(const std::string& className, Factory factory) {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  r.classes[className] = std::move(factory);
}

std::any SecureUnarchiveFromDataTransformer::transformedValue(const std::any& value) const {
  const Data* bytes = std::any_cast<Data>(&value);
  if (!bytes) return {};
  for (const ArchivableClass& cls : allowedTopLevelClasses()) {
    if (!cls.decode || (cls.supportsSecureCoding && !cls.supportsSecureCoding())) continue;
    auto archived = KeyedArchive::unarchiveObject(*bytes, {cls.name}, cls.memberClasses);
    // The first class under which the archive can be read decides: even an empty result from its
    // decode is returned, and later classes are not tried.
    if (archived) return cls.decode(*archived);
  }
  return {};
}

std::any SecureUnarchiveFromDataTransformer::reverseTransformedValue(const std::any& value) const {
  for (const ArchivableClass& cls : allowedTopLevelClasses()) {
    if (!cls.encode) continue;
    // The first class to accept the value is used; if archiving then fails, no other is tried.
    if (auto archived = cls.encode(value)) {
      auto bytes = KeyedArchive::archiveObject(*archived);
      if (bytes) return std::move(bytes).value();
      return {};
    }
  }
  return {};
}

}  // namespace OrvantaPlatform
