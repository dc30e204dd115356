#pragma once

#include <set>
#include <string>
#include <vector>

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/PropertyList.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaPlatform {

// A custom object in a keyed archive: its class chain, most derived first
// (e.g. {"ComponentFileTypes", "NSObject"}), and its keyed members.
struct ArchivedObject {
  std::vector<std::string> classes;
  Map members;
  bool operator==(const ArchivedObject&) const = default;
};

// The keyed-archive layout ($archiver "NSKeyedArchiver", $version 100000,
// $objects with "$null" first, $top {"root": UID}) for plain values: strings,
// numbers, booleans, data, dates, null, arrays and string-keyed maps.
//
// Unarchiving is secure: every object's class must be on the caller's
// allow-list (a class counts as allowed when any name of its $classes chain
// is). Plain values stand for classes too: strings "NSString", numbers and
// booleans "NSNumber", data "NSData", dates "NSDate", arrays "NSArray", maps
// "NSDictionary". A UID out of range, a cycle, a class not allowed or any
// malformed part fails the whole unarchive.
class KeyedArchive {
 public:
  static constexpr const char* kErrorDomain = "OrvantaPlatform.KeyedArchiveError";
  enum class ErrorCode { notAnArchive = 1, badReference, cycle, classNotAllowed, unsupported };

  static Result<Data> archive(const Value& root,
                              PropertyListFormat format = PropertyListFormat::Binary);
  static Result<Value> unarchive(const Data& bytes, const std::set<std::string>& allowedClasses);

  // A custom object as root. Its members are plain values (as above).
  static Result<Data> archiveObject(const ArchivedObject& root,
                                    PropertyListFormat format = PropertyListFormat::Binary);
  // The root must be a custom object with a class in allowedTopLevel. Each
  // member is decoded with memberClasses; a member that is not allowed or is
  // malformed is left out, as a keyed decoder would return no value for it.
  static Result<ArchivedObject> unarchiveObject(const Data& bytes,
                                                const std::set<std::string>& allowedTopLevel,
                                                const std::set<std::string>& memberClasses);
};

}  // namespace OrvantaPlatform
