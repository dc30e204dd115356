#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orvanta/platform/photos/PHPhotoLibrary.h"
#include "orvanta/testing/PhotoLibraryFixture.h"

namespace OrvantaUploadingTest {

// A suite over the committed fixture library.
class FixtureLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_) << "cannot open " << OrvantaTesting::photoLibraryFixture();
  }
  // The asset whose "filename" is filename; a failure when there is none.
  OrvantaPlatform::PHAssetPtr asset(const std::string& filename) const {
    auto found = OrvantaTesting::assetNamed(*library_, filename);
    EXPECT_TRUE(found) << "no asset " << filename;
    return found;
  }

  std::shared_ptr<const OrvantaPlatform::PHPhotoLibrary> library_ =
      OrvantaTesting::openPhotoLibrary();
};

}  // namespace OrvantaUploadingTest
