// Writes the photo library of testing/fixtures/photo-library into a folder:
//   orvanta-photo-fixtures FOLDER
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "orvanta/testing/MediaFiles.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    // Wrong usage exits with 2, a file that fails with 1.
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  // An error is not reported here; it shows when a file cannot be written below.
  std::filesystem::create_directories(folder, ec);
  for (const auto& [name, bytes] : OrvantaTesting::photoLibraryFiles()) {
    // Tested before the stream opens, so no empty file is left behind.
    if (bytes.empty()) {
      std::fprintf(stderr, "cannot make %s\n", name.c_str());
      return 1;
    }
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Flushing brings out buffered write errors, and also fails if the file never opened.
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
      return 1;
    }
  }
  return 0;
}
