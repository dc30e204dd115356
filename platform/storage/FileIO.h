#pragma once

#include <cstddef>
#include <filesystem>

#include "platform/base/Result.h"
#include "platform/data/Value.h"

namespace OrvantaPlatform {

// Whole-file reads and writes. Failures are errors in the POSIX domain whose
// code is the errno value and whose description names the file.

// The file's bytes; EFBIG when it holds more than maxBytes.
Result<Data> readFileContents(const std::filesystem::path& path, std::size_t maxBytes);

// Writes through a temporary file in the same folder, fsync and rename, so a
// reader sees the old file or the new one, never a part.
Result<void> writeFileAtomically(const std::filesystem::path& path, const Data& bytes,
                                 unsigned mode = 0644);

}  // namespace OrvantaPlatform
