/*
 * Reads the start of a file in one go, up to kMaxFileBytes; the trimmed variant builds on that
 * read and passes its failure on.
 */
#include "orvanta/platform/system/SystemFiles.h"

#include <fstream>

#include "orvanta/platform/base/TextUtilities.h"

namespace OrvantaPlatform {

namespace {
constexpr std::size_t kMaxFileBytes = 4096;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(kMaxFileBytes, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // A file shorter than the buffer sets eofbit and failbit, not badbit, so it still counts as
  // read; gcount then cuts the buffer to what arrived.
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::optional<std::string> readTrimmedFile(const std::filesystem::path& path) {
  auto text = readSmallFile(path);
  if (!text) return std::nullopt;
  return std::string(trimmed(*text));
}

}  // namespace OrvantaPlatform
