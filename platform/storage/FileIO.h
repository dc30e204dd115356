#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "orvanta/platform/base/Result.h"
#include "orvanta/platform/data/Value.h"

namespace OrvantaPlatform {

// Whole-file reads and writes. Failures are errors in the POSIX domain whose
// code is the errno value and whose description names the file.

// The file's bytes; EFBIG when it holds more than maxBytes.
Result<Data> readFileContents(const std::filesystem::path& path, std::size_t maxBytes);

// Writes all of bytes to the descriptor, going on after EINTR and short
// writes; false (errno set) when the descriptor fails.
bool writeAll(int fd, std::string_view bytes);

// Writes through a temporary file in the same folder, fsync and rename, so a
// reader sees the old file or the new one, never a part.
Result<void> writeFileAtomically(const std::filesystem::path& path, const Data& bytes,
                                 unsigned mode = 0644);

}  // namespace OrvantaPlatform
