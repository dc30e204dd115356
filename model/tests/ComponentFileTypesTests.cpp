/*
 * Checks how lists of accepted extensions, grouped by file type, pass through three forms: JSON, a
 * keyed archive, and the value transformer that joins the object to archive bytes. The two readers
 * differ in strictness: JSON decoding refuses a badly typed entry outright, while unarchiving
 * drops it and still makes the object. Most tests start from a JSON literal, convert it and
 * compare the resulting values. The last one hands the archive to a Python process, so the format
 * is judged by a reader independent of this library. One test changes a static flag on the class
 * and has to put it back.
 */
#include <gtest/gtest.h>

#include <any>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "orvanta/model/ComponentFileTypes.h"
#include "orvanta/model/Decoding.h"
#include "orvanta/platform/data/KeyedArchive.h"
#include "orvanta/platform/data/ValueTransformer.h"
#include "orvanta/testing/Matchers.h"
#include "orvanta/testing/TestSupport.h"

using namespace OrvantaModel;
using OrvantaPlatform::ArchivedObject;
using OrvantaPlatform::Array;
using OrvantaPlatform::Data;
using OrvantaPlatform::KeyedArchive;
using OrvantaPlatform::Map;
using OrvantaPlatform::Value;
using OrvantaPlatform::ValueTransformer;
using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns a pointer. A failed decode is recorded as a test failure and gives null.
ComponentFileTypesPtr fromJSON(std::string_view json) {
  auto value = Value::fromJSON(json);
  EXPECT_THAT(value, IsOk());
  auto decoded = ComponentFileTypes::decode(*value);
  EXPECT_THAT(decoded, IsOk());
  return decoded ? *decoded : nullptr;
}

// Reads a keyed archive with Python's plistlib and prints the archiver, the
// root's class chain and its members (UIDs resolved) as JSON.
constexpr const char* kReadArchive = R"(import json, plistlib, sys
with open(sys.argv[1], 'rb') as f:
    archive = plistlib.load(f)
objects = archive['$objects']
def ref(uid):
    # A UID in the binary form, {"CF$UID": n} in the XML form.
    return uid.data if isinstance(uid, plistlib.UID) else uid['CF$UID']
def resolve(uid):
    o = objects[ref(uid)]
    if isinstance(o, dict) and 'NS.objects' in o:
        return [resolve(x) for x in o['NS.objects']]
    return o
root = objects[ref(archive['$top']['root'])]
cls = objects[ref(root['$class'])]
out = {'archiver': archive['$archiver'], 'version': archive['$version'],
       'classes': cls['$classes'], 'classname': cls['$classname']}
for key, member in root.items():
    if key != '$class':
        out[key] = resolve(member)
print(json.dumps(out))
)";

}  // namespace

// The rows separate what is ignored from what is fatal. An unknown key such as "Other" is skipped
// without looking at its content, and "image" counts as unknown because keys match by case. Under
// a known key, a null, a bare string or one number among the strings fails the whole decode.
TEST(ComponentFileTypesTest, JSONDecodingTable) {
  struct Row {
    const char* json;
    bool ok;
    // Compared when ok is true. An empty list is still an entry, so "Video":[] must yield a video
    // key with no extensions, not a missing key.
    ComponentFileTypes::Values values;
  } rows[] = {
      {R"({"Image":["jpg"],"Other":[1]})", true, {{FileType::image, {"jpg"}}}},
      {R"({"image":["jpg"]})", true, {}},
      {R"({"RAW":["dng","cr2"],"Video":[],"Sidecar":["xmp"]})",
       true,
       {{FileType::raw, {"dng", "cr2"}}, {FileType::sidecar, {"xmp"}}, {FileType::video, {}}}},
      {R"({"Image":"jpg"})", false, {}},
      {R"({"Image":["jpg",2]})", false, {}},
      {R"({"Image":null})", false, {}},
      {R"(["Image"])", false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    auto decoded = ComponentFileTypes::decode(*Value::fromJSON(row.json));
    ASSERT_EQ(decoded.ok(), row.ok);
    if (row.ok) {
      EXPECT_EQ((*decoded)->values(), row.values);
    } else {
      EXPECT_EQ(decoded.error()->domain, "OrvantaModel.DecodingError");
    }
  }
  // Encoding writes keys for the types that were present and adds no empty ones for the other two.
  auto types = fromJSON(R"({"Image":["jpg","png"],"RAW":["dng"]})");
  EXPECT_EQ(types->encode(), Value(Map{{"Image", Array{"jpg", "png"}}, {"RAW", Array{"dng"}}}));
}

TEST(ComponentFileTypesTest, ArchiveReadsBackAndKeepsOnlyArraysOfStrings) {
  auto types = fromJSON(R"({"Image":["jpg","png"],"Video":["mov"]})");
  auto bytes = KeyedArchive::archiveObject(types->archived());
  ASSERT_THAT(bytes, IsOk());
  // Reading back needs the accepted root class name and the classes its members may have, which
  // the archivable class description supplies.
  auto back = KeyedArchive::unarchiveObject(*bytes, {ComponentFileTypes::kClassName},
                                            ComponentFileTypes::archivableClass().memberClasses);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(ComponentFileTypes::unarchived(*back)->values(), types->values());

  // A plain string under "RAW", an array holding a number under "Video", a
  // data member: only the image entry survives, and the object is made.
  ArchivedObject odd{{ComponentFileTypes::kClassName, "NSObject"},
                     Map{{"Image", Array{"heic"}},
                         {"RAW", "dng"},
                         {"Video", Array{"mov", 3}},
                         {"Sidecar", Data{1, 2}}}};
  auto oddBytes = KeyedArchive::archiveObject(odd);
  ASSERT_THAT(oddBytes, IsOk());
  // The odd archive is read through the transformer, so this also covers the path from raw bytes
  // to object in one call.
  auto transformer = std::make_shared<ComponentFileTypesTransformer>();
  auto object = transformer->transformedValue(*oddBytes);
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so this
  // assertion guards the throwing cast below.
  ASSERT_TRUE(std::any_cast<ComponentFileTypesPtr>(&object));
  EXPECT_EQ(std::any_cast<ComponentFileTypesPtr>(object)->values(),
            (ComponentFileTypes::Values{{FileType::image, {"heic"}}}));
}

TEST(ComponentFileTypesTest, TransformerIsRegisteredByNameAndByClassName) {
  EXPECT_EQ(ComponentFileTypesTransformer::name(), "ComponentFileTypes");
  // Registration has to come before the lookups by name below.
  ComponentFileTypesTransformer::registerTransformer();
  auto byName = ValueTransformer::forName("ComponentFileTypes");
  ASSERT_TRUE(std::dynamic_pointer_cast<ComponentFileTypesTransformer>(byName));
  // A repeated lookup must return the same instance, not an equal new one. Each of the two names
  // is checked against itself; nothing here requires both to share one instance.
  EXPECT_EQ(ValueTransformer::forName("ComponentFileTypes"), byName);
  auto byClass = ValueTransformer::forName("ComponentFileTypesTransformer");
  ASSERT_TRUE(std::dynamic_pointer_cast<ComponentFileTypesTransformer>(byClass));
  EXPECT_EQ(ValueTransformer::forName("ComponentFileTypesTransformer"), byClass);
  EXPECT_EQ(ValueTransformer::forName("NoSuchTransformer"), nullptr);

  ASSERT_TRUE(byName->allowsReverseTransformation());
  auto types = fromJSON(R"({"Sidecar":["xmp"]})");
  // The reverse direction takes the object pointer inside a std::any and must give archive bytes
  // back, which then go forward again for the comparison.
  std::any data = byName->reverseTransformedValue(types);
  ASSERT_TRUE(std::any_cast<Data>(&data));
  auto back = byName->transformedValue(data);
  ASSERT_TRUE(std::any_cast<ComponentFileTypesPtr>(&back));
  EXPECT_EQ(std::any_cast<ComponentFileTypesPtr>(back)->values(), types->values());

  // Values of another kind give nothing.
  EXPECT_FALSE(byName->transformedValue(std::string("x")).has_value());
  EXPECT_FALSE(byName->reverseTransformedValue(42).has_value());
  // The type is right here, but three loose bytes are no archive; the failure shows as an empty
  // result, not as an exception.
  EXPECT_FALSE(byName->transformedValue(Data{1, 2, 3}).has_value());
}

TEST(ComponentFileTypesTest, TransformerRefusesOtherRootsAndClassesWithoutSecureCoding) {
  ComponentFileTypesTransformer transformer;
  // The member alone would be acceptable; the root's class name is what gets this archive refused.
  ArchivedObject other{{"SomethingElse", "NSObject"}, Map{{"Image", Array{"jpg"}}}};
  EXPECT_FALSE(transformer.transformedValue(*KeyedArchive::archiveObject(other)).has_value());
  // The root here is a plain array with no class of its own, and it is refused too.
  EXPECT_FALSE(
      transformer.transformedValue(*KeyedArchive::archive(Value(Array{"jpg"}))).has_value());

  // The bytes are made while the flag is still on, so the same data is refused and then accepted
  // and the flag is the one thing that differs.
  auto data = transformer.reverseTransformedValue(fromJSON(R"({"Image":["jpg"]})"));
  ComponentFileTypes::supportsSecureCoding = false;
  EXPECT_FALSE(transformer.transformedValue(data).has_value());
  // The flag is static and outlives this test, so later tests depend on the reset. The check
  // before it is an EXPECT, which lets execution reach this line even when it fails.
  ComponentFileTypes::supportsSecureCoding = true;
  EXPECT_TRUE(transformer.transformedValue(data).has_value());
}

TEST(ComponentFileTypesTest, ArchiveOpensInPythonsPlistlib) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  OrvantaTesting::TempDir dir;
  OrvantaTesting::writeFile(dir / "read.py", kReadArchive);
  // The empty video list is there to show that an empty array is written as a member and not left
  // out.
  auto types = fromJSON(R"({"Image":["jpg","png"],"RAW":["dng"],"Video":[]})");
  for (auto format :
       {OrvantaPlatform::PropertyListFormat::Binary, OrvantaPlatform::PropertyListFormat::XML}) {
    auto bytes = KeyedArchive::archiveObject(types->archived(), format);
    ASSERT_THAT(bytes, IsOk());
    const auto archive = dir / "types.plist";
    // Building the string from a range keeps zero bytes, which a binary property list may contain.
    OrvantaTesting::writeFile(archive, std::string(bytes->begin(), bytes->end()));
    const auto out = dir / "out.json";
    // The quotes keep a path with spaces together as one argument. An exception in the script
    // gives a nonzero exit status, which the assertion below reports with the command.
    const std::string command = "python3 '" + (dir / "read.py").string() + "' '" +
                                archive.string() + "' > '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    auto read = Value::fromJSON(text.str());
    ASSERT_THAT(read, IsOk()) << text.str();
    // Four entries describe the archive and its class, three are members. "Sidecar" was not in the
    // JSON and so must not appear.
    const Map expected{{"archiver", "NSKeyedArchiver"},
                       {"version", 100000},
                       {"classes", Array{"ComponentFileTypes", "NSObject"}},
                       {"classname", "ComponentFileTypes"},
                       {"Image", Array{"jpg", "png"}},
                       {"RAW", Array{"dng"}},
                       {"Video", Array{}}};
    ASSERT_TRUE(read->isMap()) << text.str();
    // The loop below looks up expected keys and would not notice an extra one, so the sizes are
    // compared first.
    EXPECT_EQ(read->asMap()->size(), expected.size()) << text.str();
    for (const auto& [key, value] : expected) {
      ASSERT_TRUE(read->get(key)) << key << " in " << text.str();
      EXPECT_EQ(*read->get(key), value) << key << " in " << text.str();
    }
  }
}
