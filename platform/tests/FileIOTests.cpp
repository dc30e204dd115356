#include "orvanta/platform/storage/FileIO.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "orvanta/testing/Matchers.h"
#include "orvanta/testing/TestSupport.h"

namespace OrvantaPlatform {
namespace {

namespace fs = std::filesystem;
using OrvantaTesting::TempDir;

// The bytes this process has read so far, or nothing without I/O accounting.
std::optional<std::uintmax_t> bytesReadByThisProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uintmax_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return std::nullopt;
}

TEST(FileIOTest, ReadsAWholeFileIntoMemoryOfItsSize) {
  TempDir dir;
  Data bytes;
  for (int i = 0; i < 100001; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
  ASSERT_TRUE(writeFileAtomically(dir / "file", bytes).ok());
  auto read = readFileContents(dir / "file", bytes.size());
  ASSERT_TRUE(read.ok()) << read.error()->debugDescription();
  EXPECT_EQ(*read, bytes);
  EXPECT_EQ(read->capacity(), bytes.size());

  auto missing = readFileContents(dir / "missing", 10);
  EXPECT_THAT(missing, OrvantaTesting::ErrorIs(Error::kPOSIXErrorDomain, ENOENT));
}

TEST(FileIOTest, AFileLargerThanTheBoundIsRefusedBeforeItIsRead) {
  TempDir dir;
  constexpr std::size_t kBound = std::size_t{64} << 20;
  std::ofstream(dir / "large").close();
  fs::resize_file(dir / "large", kBound + 1);  // sparse: no disk taken
  ASSERT_TRUE(writeFileAtomically(dir / "fits", Data(16, 'x')).ok());
  const auto before = bytesReadByThisProcess();
  auto read = readFileContents(dir / "large", kBound);
  const auto after = bytesReadByThisProcess();
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read, OrvantaTesting::ErrorIs(Error::kPOSIXErrorDomain, EFBIG));
  EXPECT_EQ(read.error()->localizedDescription(),
            "Cannot read " + (dir / "large").string() + ": File too large");
  if (before && after) {
    EXPECT_LT(*after - *before, kBound / 2);
  }
  EXPECT_TRUE(readFileContents(dir / "fits", 16).ok());
  EXPECT_THAT(readFileContents(dir / "fits", 15),
              OrvantaTesting::ErrorIs(Error::kPOSIXErrorDomain, EFBIG));
}

}  // namespace
}  // namespace OrvantaPlatform
