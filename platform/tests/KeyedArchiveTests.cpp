/*
 * Tests reading and writing of keyed archives, property lists in which values refer to each other
 * by index. Small helpers build such an archive by hand, so the reader is tested apart from the
 * project's own writer. A valid dictionary archive serves as the base: it is first read as it is,
 * then broken in one way per case, each with its expected error code. The remaining tests cover
 * round trips and the lists of allowed classes, for plain values and for custom objects.
 */
#include "orvanta/platform/data/KeyedArchive.h"

#include <gtest/gtest.h>
#include "orvanta/testing/Matchers.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace OrvantaPlatform;

namespace {

const std::set<std::string> kPlain = {"NSDictionary", "NSArray", "NSString",
                                      "NSNumber",     "NSData",  "NSDate"};

// A reference is a map with the single key CF$UID, whose number is an index into $objects.
Value uid(int n) {
  return Value(Map{{"CF$UID", n}});
}

// The chain runs from the class itself to its ancestors and must not be empty, as its first name
// is read unconditionally.
Value classEntry(std::initializer_list<const char*> chain) {
  Array names;
  for (const char* c : chain) names.push_back(c);
  return Value(Map{{"$classname", *chain.begin()}, {"$classes", Value(names)}});
}

// The root defaults to index 1 because index 0 holds the "$null" entry.
Data archiveOf(Array objects, Value top = uid(1)) {
  Value v(Map{{"$version", 100000},
              {"$archiver", "NSKeyedArchiver"},
              {"$top", Value(Map{{"root", top}})},
              {"$objects", Value(std::move(objects))}});
  auto bytes = PropertyList::serialize(v, PropertyListFormat::Binary);
  EXPECT_THAT(bytes, IsOk());
  // If serializing failed, the expectation above has recorded it, and empty data is returned in
  // place of a missing value.
  return bytes.ok() ? *bytes : Data{};
}

// {"tokenKey": "k", "tokenSecret": "s"} as the platform's archiver lays it out.
Array platformDictionary() {
  // Index 0 is $null, 1 the dictionary, 2 and 3 its keys, 4 and 5 its values and 6 its class. The
  // tests below change entries by these numbers, so the order must stay.
  return Array{"$null",
               Value(Map{{"NS.keys", Array{uid(2), uid(3)}},
                         {"NS.objects", Array{uid(4), uid(5)}},
                         {"$class", uid(6)}}),
               "tokenKey",
               "tokenSecret",
               "k",
               "s",
               classEntry({"NSMutableDictionary", "NSDictionary", "NSObject"})};
}

}  // namespace

TEST(KeyedArchive, RoundTripsPlainValuesInTheKeyedLayout) {
  // Covers a non-ASCII string, a date with a fraction, a null inside a list and nested containers.
  Value v(Map{{"tokenKey", "abc"},
              {"tokenSecret", "s3cr\xC3\xA9t"},
              {"n", 7},
              {"flag", true},
              {"blob", Data{1, 2, 3}},
              {"when", Date{1700000000.5}},
              {"list", Array{"x", Value(), Array{1.5}}},
              {"inner", Map{{"a", "b"}}}});
  auto bytes = KeyedArchive::archive(v);
  ASSERT_THAT(bytes, IsOk());

  // The raw layout is checked besides the round trip, since a writer and reader that share a wrong
  // layout would still agree with each other.
  auto layout = PropertyList::parse(*bytes);
  ASSERT_THAT(layout, IsOk());
  EXPECT_EQ(layout->getString("$archiver"), "NSKeyedArchiver");
  EXPECT_EQ(layout->getInteger("$version"), 100000);
  EXPECT_EQ(*layout->get("$top"), Value(Map{{"root", uid(1)}}));
  EXPECT_EQ(layout->get("$objects")->asArray()->front(), Value("$null"));

  auto back = KeyedArchive::unarchive(*bytes, kPlain);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, v);
}

TEST(KeyedArchive, ReadsThePlatformsDictionaryLayout) {
  // The entry's own class is NSMutableDictionary, which is not in the allowed set. It is accepted
  // through its ancestor NSDictionary.
  auto back =
      KeyedArchive::unarchive(archiveOf(platformDictionary()), {"NSDictionary", "NSString"});
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, Value(Map{{"tokenKey", "k"}, {"tokenSecret", "s"}}));
}

TEST(KeyedArchive, HostileArchivesReadAsNoValue) {
  using Code = KeyedArchive::ErrorCode;
  // Applies one change to a fresh copy, so no case sees the damage done by another.
  auto with = [](auto change) {
    Array objects = platformDictionary();
    change(objects);
    return archiveOf(std::move(objects));
  };
  auto dict = [](Array& o) -> Map& { return *o[1].asMap(); };
  struct Case {
    const char* name;
    Data bytes;
    std::set<std::string> allowed;
    Code code;
  };
  // The base has seven objects, so 6 is the highest valid index and 99, 70 and 44 point outside.
  // In the cycle case the dictionary lists itself, index 1, as a value. Strings need permission
  // just like containers. A class that is allowed through NSObject but has no plain value gives
  // unsupported, not classNotAllowed.
  const Case cases[] = {
      {"not a property list", Data{1, 2, 3}, kPlain, Code::notAnArchive},
      {"root out of range", archiveOf(platformDictionary(), uid(99)), kPlain, Code::badReference},
      {"value out of range", with([&](Array& o) {
         dict(o).set("NS.objects", Array{uid(4), uid(70)});
       }),
       kPlain, Code::badReference},
      {"class out of range", with([&](Array& o) { dict(o).set("$class", uid(44)); }), kPlain,
       Code::badReference},
      {"cycle", with([&](Array& o) {
         dict(o).set("NS.objects", Array{uid(4), uid(1)});
       }),
       kPlain, Code::cycle},
      {"dictionary not allowed",
       archiveOf(platformDictionary()),
       {"NSString"},
       Code::classNotAllowed},
      {"strings not allowed",
       archiveOf(platformDictionary()),
       {"NSDictionary"},
       Code::classNotAllowed},
      {"unknown class allowed",
       with([&](Array& o) {
         o[6] = classEntry({"Evil", "NSObject"});
       }),
       {"NSObject", "NSString"},
       Code::unsupported},
      {"keys and objects differ", with([&](Array& o) { dict(o).set("NS.objects", Array{uid(4)}); }),
       kPlain, Code::notAnArchive},
      {"inline value instead of a reference", with([&](Array& o) {
         dict(o).set("NS.objects", Array{"k", "s"});
       }),
       kPlain, Code::notAnArchive},
      {"no $null first", with([&](Array& o) { o[0] = "nil"; }), kPlain, Code::notAnArchive},
      {"another archiver",
       [] {
         // A well-formed list whose $archiver name differs. It is written as XML, unlike the
         // binary archives of archiveOf.
         Value v(Map{{"$archiver", "Other"},
                     {"$version", 100000},
                     {"$top", Map{{"root", uid(0)}}},
                     {"$objects", Array{"$null"}}});
         return *PropertyList::serialize(v, PropertyListFormat::XML);
       }(),
       kPlain, Code::notAnArchive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = KeyedArchive::unarchive(c.bytes, c.allowed);
    ASSERT_THAT(v, ::testing::Not(IsOk()));
    EXPECT_THAT(v.error(), ErrorIs(KeyedArchive::kErrorDomain, static_cast<long>(c.code)));
  }
}

TEST(KeyedArchive, CustomObjectsKeepAllowedMembersOnly) {
  ArchivedObject obj{{"ComponentFileTypes", "NSObject"},
                     Map{{"Image", Array{"jpg", "png"}}, {"RAW", "dng"}, {"Blob", Data{9}}}};
  auto bytes = KeyedArchive::archiveObject(obj);
  ASSERT_THAT(bytes, IsOk());

  auto back =
      KeyedArchive::unarchiveObject(*bytes, {"ComponentFileTypes"}, {"NSArray", "NSString"});
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->classes, obj.classes);
  // Blob holds data, and NSData is not among the allowed member classes. That member is left out
  // while the rest of the object is still returned.
  EXPECT_EQ(back->members, (Map{{"Image", Array{"jpg", "png"}}, {"RAW", "dng"}}));

  // For the object's own class the rule is stricter: if it is not allowed, the whole archive is
  // refused.
  auto refused = KeyedArchive::unarchiveObject(*bytes, {"SomethingElse"}, {"NSString"});
  ASSERT_THAT(refused, ::testing::Not(IsOk()));
  EXPECT_EQ(refused.error()->code, static_cast<long>(KeyedArchive::ErrorCode::classNotAllowed));
  // The same archive is not a plain value.
  EXPECT_FALSE(KeyedArchive::unarchive(*bytes, kPlain).ok());
}
