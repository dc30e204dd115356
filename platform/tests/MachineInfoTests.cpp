#include "orvanta/platform/system/MachineInfo.h"

#include <gtest/gtest.h>

#include "orvanta/testing/TestSupport.h"

using namespace OrvantaPlatform;
using OrvantaTesting::TempDir;
using OrvantaTesting::writeFile;
namespace fs = std::filesystem;

namespace {

Data bytes(std::string_view s) {
  return Data(s.begin(), s.end());
}

}  // namespace

TEST(MachineInfo, ModelComesFromFirmwareFilesInOrder) {
  TempDir root;
  EXPECT_EQ(MachineInfo::modelProperty(root.path()), std::nullopt);
  writeFile(root / "sys/devices/virtual/dmi/id/product_name", "\n");
  // The length of 15 keeps the closing NUL after the 14 visible characters. The answer must hold
  // it too, since the bytes are passed on untrimmed. The product_name above, only a newline,
  // counts as empty and is passed over.
  writeFile(root / "proc/device-tree/model", std::string_view("Raspberry Pi 4\0", 15));
  EXPECT_EQ(MachineInfo::modelProperty(root.path()),
            bytes(std::string_view("Raspberry Pi 4\0", 15)));
  writeFile(root / "sys/devices/virtual/dmi/id/product_name", "ThinkPad X1 Carbon\n");
  EXPECT_EQ(MachineInfo::modelProperty(root.path()), bytes("ThinkPad X1 Carbon\n"));
}

TEST(MachineInfo, VersionsAlwaysHaveThreeNumbers) {
  struct Row {
    const char* text;
    std::optional<OSVersion> expected;
  };
  // Absent numbers become 0 and a fourth one is dropped. Text without a leading number, or with
  // one too large, gives no version.
  const Row rows[] = {
      {"14.2.1", OSVersion{14, 2, 1}}, {"6.1.0-18-amd64", OSVersion{6, 1, 0}},
      {"12", OSVersion{12, 0, 0}},     {"24.04", OSVersion{24, 4, 0}},
      {"3.", OSVersion{3, 0, 0}},      {"1.2.3.4", OSVersion{1, 2, 3}},
      {"rolling", std::nullopt},       {"", std::nullopt},
      {"99999999999.1", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(MachineInfo::parseVersion(r.text), r.expected) << r.text;
  EXPECT_EQ((OSVersion{14, 2, 1}.text()), "14.2.1");

  TempDir root;
  writeFile(root / "etc/os-release", "NAME=\"Example\"\nVERSION_ID=\"24.04\"\nID=example\n");
  EXPECT_EQ(MachineInfo::osVersion(root.path()), (OSVersion{24, 4, 0}));
  // Without a usable VERSION_ID the kernel release decides.
  writeFile(root / "etc/os-release", "NAME=Arch\nBUILD_ID=rolling\n");
  // This value comes from the running kernel, not from the temporary root, so only its sign can be
  // checked.
  EXPECT_GT(MachineInfo::osVersion(root.path()).major, 0);
}
