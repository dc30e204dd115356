/*
 * Checks that PropertyList carries a tree of values through XML and binary form unchanged,
 * exchanges files with Python's plistlib, and refuses what it cannot read or represent. sample()
 * supplies the tree for the round trips, while array() and binaryPlist() build binary documents
 * byte by byte, so that cycles, stray references and shared objects reach parse(). Refusals are
 * told apart by error code, so a test that expects tooLarge fails on malformed. The file tests
 * work inside a temporary folder of their own.
 */
#include "orvanta/platform/data/PropertyList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "orvanta/testing/Matchers.h"
#include "orvanta/testing/TestSupport.h"

using OrvantaTesting::ErrorIs;
using OrvantaTesting::IsOk;

using namespace OrvantaPlatform;
using OrvantaTesting::bytesOf;
using OrvantaTesting::TempDir;

namespace {

// The values sit at edges of the formats. 9007199254740993 is 2^53 + 1, which a double cannot
// hold, so an integer that passes through one comes back as 9007199254740992. The CF$UID map is
// the XML spelling of a binary UID object and must return as the same map.
Value sample(bool wholeSecondDate) {
  return Value(Map{
      {"bool", true},
      {"false", false},
      {"int", 42},
      {"negative", -7},
      {"big", Value(9007199254740993LL)},
      {"real", 2.5},
      {"text", "h\xC3\xA9llo \xE2\x98\x83"},
      {"empty", ""},
      {"data", Data{0, 1, 2, 0xFF}},
      {"date", Date{wholeSecondDate ? 1700000000.0 : 1700000000.25}},
      {"list", Array{1, "two", Array{}, Map{}}},
      {"nested", Map{{"z", 1}, {"a", Map{{"deep", "yes"}}}}},
      {"uid", Map{{"CF$UID", 3}}},
  });
}

// A binary property list from raw object encodings (one-byte references).
Data binaryPlist(const std::vector<std::string>& objects, std::uint8_t top = 0) {
  // Lays the document out as header, objects, offset table and a 32-byte trailer. Object i is
  // found through entry i of the table, so the order of the vector fixes the numbers that
  // references use. Nothing is validated here, which lets a test pass a top object or a reference
  // that does not exist.
  std::string out = "bplist00";
  std::vector<std::uint32_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out += o;
  }
  // The table starts where the last object ends: with the objects "\xA1\x01" and "\x51x" the
  // offsets are 8 and 10 and the table begins at 12.
  std::uint64_t table = out.size();
  for (auto off : offsets)
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((off >> s) & 0xFF);
  std::string trailer(32, '\0');
  trailer[6] = 4;  // offset size
  trailer[7] = 1;  // reference size
  // Writes v big-endian into eight bytes, from the last byte to the first. The object count, the
  // top object and the table offset follow each other at 8, 16 and 24.
  auto putBE = [&](std::size_t at, std::uint64_t v) {
    for (int k = 7; k >= 0; --k, v >>= 8) trailer[at + k] = static_cast<char>(v & 0xFF);
  };
  putBE(8, objects.size());
  putBE(16, top);
  putBE(24, table);
  out += trailer;
  return bytesOf(out);
}

// The high nibble A marks an array and the low nibble is its count, so {1, 1} becomes A2 01 01. A
// list must stay below 15 references, because a low nibble of F announces a separate count object.
std::string array(std::initializer_list<int> refs) {
  std::string s(1, static_cast<char>(0xA0 | refs.size()));
  for (int r : refs) s += static_cast<char>(r);
  return s;
}

}  // namespace

TEST(PropertyList, RoundTripsEveryTypeInBothFormats) {
  for (auto format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
    SCOPED_TRACE(format == PropertyListFormat::XML ? "xml" : "binary");
    // XML dates carry whole seconds only.
    Value v = sample(format == PropertyListFormat::XML);
    auto bytes = PropertyList::serialize(v, format);
    ASSERT_THAT(bytes, IsOk());
    // parse() is not told the format; it has to recognise it from the bytes and report it through
    // this pointer.
    PropertyListFormat detected{};
    auto back = PropertyList::parse(*bytes, &detected);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(detected, format);
    EXPECT_EQ(*back, v);
  }
}

// libplist's own date reading truncates to the microsecond below for about
// every other date; the binary reader keeps the stored instant.
TEST(PropertyList, BinaryDatesKeepTheirMicroseconds) {
  // Binary dates count from 2001-01-01 UTC, which is 978307200 here, so the values around it are
  // stored as small negative and positive numbers.
  for (double t : {1788189546.311528, 1665689700.432462, 1700000000.000001, 1700000000.999999,
                   978307199.5, 978307199.999999, 978307200.000001, -1000.25, 3000000000.5}) {
    SCOPED_TRACE(t);
    auto bytes = PropertyList::serialize(Value(Array{Date{t}, Map{{"d", Date{t}}}}),
                                         PropertyListFormat::Binary);
    ASSERT_TRUE(bytes.ok()) << bytes.error()->debugDescription();
    auto back = PropertyList::parse(*bytes);
    ASSERT_TRUE(back.ok()) << back.error()->debugDescription();
    const Array& items = *back->asArray();
    for (const Value* d : {&items[0], items[1].get("d")}) {
      ASSERT_TRUE(d && d->isDate());
      // Near 1.7e9 neighbouring doubles lie about 0.24 microseconds apart. The tolerance admits
      // one such rounding step, but not the loss of a whole microsecond.
      EXPECT_NEAR(d->asDate()->secondsSince1970, t, 0.3e-6);
    }
  }
}

TEST(PropertyList, StandardReaderOpensWhatWeWriteAndWeReadWhatItWrites) {
  if (!OrvantaTesting::havePythonPlistlib())
    GTEST_SKIP() << "python3 with plistlib is not installed";
  TempDir dir;
  for (auto [name, format] : {std::pair{"x.plist", PropertyListFormat::XML},
                              std::pair{"b.plist", PropertyListFormat::Binary}}) {
    ASSERT_TRUE(PropertyList::writeFileAtomically(dir / name, sample(true), format).ok());
  }
  auto script = dir / "check.py";
  // A failed assert makes Python exit with a non-zero status, which the check on std::system sees.
  // The key order is tested too: "bool" comes first as in sample(), whereas sorted keys would
  // start with "big".
  std::ofstream(script) << R"(import plistlib, sys, datetime
for name in ("x.plist", "b.plist"):
    d = plistlib.load(open(sys.argv[1] + "/" + name, "rb"))
    assert d["text"] == "h\u00e9llo \u2603", d["text"]
    assert d["negative"] == -7 and d["big"] == 9007199254740993 and d["bool"] is True
    assert d["data"] == bytes([0, 1, 2, 255])
    assert d["date"].replace(tzinfo=None) == datetime.datetime(2023, 11, 14, 22, 13, 20), d["date"]
    assert d["nested"]["a"]["deep"] == "yes" and d["list"][1] == "two"
    assert list(d.keys())[0] == "bool"
plistlib.dump({"from": "python", "when": datetime.datetime(2020, 1, 2, 3, 4, 5),
               "blob": b"\x00\x01", "n": -3, "nums": [1.5, 2]},
              open(sys.argv[1] + "/py.plist", "wb"), fmt=plistlib.FMT_BINARY)
)";
  std::string cmd = "python3 " + script.string() + " " + dir.path().string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto py = PropertyList::readFile(dir / "py.plist");
  ASSERT_THAT(py, IsOk());
  EXPECT_EQ(py->getString("from"), "python");
  // 1577934245 is 2020-01-02 03:04:05 UTC, so the zoneless datetime that Python wrote is read as
  // UTC.
  EXPECT_EQ(py->get("when")->asDate(), Date{1577934245.0});
  EXPECT_EQ(*py->get("blob")->asData(), (Data{0, 1}));
  EXPECT_EQ(py->getInteger("n"), -3);
  EXPECT_EQ(*py->get("nums"), Value(Array{1.5, 2}));
}

TEST(PropertyList, HostileInputFailsCleanly) {
  std::string deepXML = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (int i = 0; i < 400; ++i) deepXML += "<array>";
  for (int i = 0; i < 400; ++i) deepXML += "</array>";
  deepXML += "</plist>";

  // Forty arrays that each hold the next one twice expand into 2^40 nodes.
  std::vector<std::string> bomb;
  // Array i refers twice to object i + 1, and the last one, number 39, refers to the string at 40.
  // The document stays tiny because it stores each array once; the size appears when the
  // references are followed.
  for (int i = 0; i < 40; ++i) bomb.push_back(array({i + 1, i + 1}));
  bomb.push_back(std::string("\x50", 1));  // ""

  // The whole document has 52 bytes and the cut leaves 47. The last 32 bytes, where the trailer is
  // looked for, then begin inside the offset table, and the offset size is read as 0.
  Data truncated = binaryPlist({array({1}), "\x51x"});
  truncated.resize(truncated.size() - 5);

  struct Case {
    const char* name;
    Data bytes;
    PropertyList::ErrorCode code;
  };
  const Case cases[] = {
      {"empty", {}, PropertyList::ErrorCode::malformed},
      {"garbage", bytesOf("not a plist at all"), PropertyList::ErrorCode::malformed},
      {"unclosed xml", bytesOf("<plist><dict><key>a</key>"), PropertyList::ErrorCode::malformed},
      {"deep xml", bytesOf(deepXML), PropertyList::ErrorCode::tooLarge},
      {"binary self-cycle", binaryPlist({array({0})}), PropertyList::ErrorCode::malformed},
      {"binary reference out of range", binaryPlist({array({7})}),
       PropertyList::ErrorCode::malformed},
      {"binary top out of range", binaryPlist({"\x09"}, 4), PropertyList::ErrorCode::malformed},
      {"binary truncated", truncated, PropertyList::ErrorCode::malformed},
      {"binary expansion bomb", binaryPlist(bomb), PropertyList::ErrorCode::tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = PropertyList::parse(c.bytes);
    ASSERT_THAT(v, ::testing::Not(IsOk()));
    // The exact code matters: a cycle or a stray reference is malformed, while well-formed input
    // that is too deep or expands too far is tooLarge.
    EXPECT_THAT(v.error(), ErrorIs(kValueErrorDomain, static_cast<long>(c.code)));
  }
  // A shared object that stays small is fine.
  auto shared = PropertyList::parse(binaryPlist({array({1, 1, 1}), "\x51x"}));
  ASSERT_THAT(shared, IsOk());
  EXPECT_EQ(*shared, Value(Array{"x", "x", "x"}));
}

TEST(PropertyList, ValuesWithoutPropertyListFormAreRefused) {
  // The strings are built with explicit lengths because a plain literal would end at its NUL. The
  // date lies about 31,700 years after 1970. The nested null shows that the check reaches into
  // containers.
  const Value cases[] = {
      Value(),
      Value(Array{1, Value()}),
      Value(std::string("a\0b", 3)),
      Value(Map{{std::string("k\0", 2), 1}}),
      Value(Date{1e12}),
  };
  for (const auto& v : cases) {
    for (auto format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
      auto bytes = PropertyList::serialize(v, format);
      ASSERT_THAT(bytes, ::testing::Not(IsOk())) << v.toJSON();
      EXPECT_EQ(bytes.error()->code, static_cast<long>(PropertyList::ErrorCode::notRepresentable));
    }
  }
}

TEST(PropertyList, AtomicWriteReplacesWholeFileWithModeAndNoLeftovers) {
  TempDir dir;
  auto file = dir / "prefs.plist";
  ASSERT_TRUE(
      PropertyList::writeFileAtomically(file, Value(Map{{"v", 1}}), PropertyListFormat::XML, 0600)
          .ok());
  // The second write changes both content and format, so remains of the longer or older file would
  // show up when it is read back.
  ASSERT_TRUE(PropertyList::writeFileAtomically(file, Value(Map{{"v", 2}}),
                                                PropertyListFormat::Binary, 0600)
                  .ok());
  auto back = PropertyList::readFile(file);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->getInteger("v"), 2);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counting the folder's entries reveals a temporary file that a write left beside its target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);

  // The parent folders do not exist; the write reports fileError and does not create them.
  auto missing = PropertyList::writeFileAtomically(dir / "no/such/folder.plist", Value(Map{}),
                                                   PropertyListFormat::XML);
  ASSERT_THAT(missing, ::testing::Not(IsOk()));
  EXPECT_EQ(missing.error()->code, static_cast<long>(PropertyList::ErrorCode::fileError));
  EXPECT_FALSE(PropertyList::readFile(dir / "absent.plist").ok());
}
