#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/platform/data/KeyedArchive.h"

namespace OrvantaPlatform {

// Turns a value of one kind into another (a record's attribute into bytes
// and back). Values travel as std::any; a value of a kind the transformer
// does not take gives an empty std::any.
//
// Transformers are found by name in one process-wide registry, safe to use
// from any thread.
class ValueTransformer {
 public:
  using Factory = std::function<std::shared_ptr<ValueTransformer>()>;

  virtual ~ValueTransformer() = default;

  virtual std::any transformedValue(const std::any& value) const = 0;
  virtual bool allowsReverseTransformation() const { return false; }
  virtual std::any reverseTransformedValue(const std::any& value) const;

  // Registers transformer under name, replacing any before it; null removes
  // the name.
  static void setValueTransformer(std::shared_ptr<ValueTransformer> transformer,
                                  const std::string& name);
  // The transformer registered under name. Else, when a transformer class
  // is known by that plain name, a new transformer of it, which is then
  // registered under the name. Else null.
  static std::shared_ptr<ValueTransformer> forName(std::string_view name);
  static std::vector<std::string> valueTransformerNames();
  // Makes a transformer class known by its plain name.
  static void registerClass(const std::string& className, Factory factory);
};

// A class whose objects a keyed archive holds: its name, the classes its
// members may be, and how an object is rebuilt from its archived form and
// written into one.
struct ArchivableClass {
  std::string name;
  std::set<std::string> memberClasses;
  // Objects of a class that does not support secure coding are never read.
  std::function<bool()> supportsSecureCoding;
  std::function<std::any(const ArchivedObject&)> decode;
  // Nothing when the value is not an object of the class.
  std::function<std::optional<ArchivedObject>(const std::any&)> encode;
};

// Keyed-archive bytes (Data) to the object they hold, and the object back to
// bytes. Only an archive whose root is of one of allowedTopLevelClasses() is
// read, and its members only as that class's member classes; the object is
// built by that class's decode, never from what the archive names.
class SecureUnarchiveFromDataTransformer : public ValueTransformer {
 public:
  virtual std::vector<ArchivableClass> allowedTopLevelClasses() const = 0;

  std::any transformedValue(const std::any& value) const override;
  bool allowsReverseTransformation() const override { return true; }
  std::any reverseTransformedValue(const std::any& value) const override;
};

}  // namespace OrvantaPlatform
