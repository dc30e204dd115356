/*
 * Hands out a stored path as it is, and computes a file's MD5 digest as lowercase hexadecimal
 * text. The digest is built by streaming the file through an OpenSSL context in blocks, so memory
 * use doesn't grow with the file's size. Failures to open, read or hash end the work early and are
 * returned as read errors for that file.
 */
#include "orvanta/foundation/core/FileURL.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "orvanta/platform/storage/FileCoordinator.h"
#include "orvanta/platform/storage/FileIO.h"

namespace OrvantaCore {

namespace {

constexpr std::size_t kBlockSize = 1 << 20;

// Lets unique_ptr release the context on every return path of md5.
struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

OrvantaPlatform::ErrorPtr readError(int errnum, const std::filesystem::path& file,
                                    std::optional<std::string> reason = {}) {
  return OrvantaPlatform::fileSystemError(std::error_code(errnum, std::generic_category()), file,
                                          OrvantaPlatform::FileOperation::read, std::move(reason));
}

}  // namespace

void FileURL::getFileURL(FileURLHandler handler) {
  handler(path_);
}

OrvantaPlatform::Result<std::string> md5(const std::filesystem::path& file) {
  auto in = OrvantaPlatform::openRegularFile(file);
  // The opening error's code and reason are carried over into a read error, so the caller learns
  // why the file was refused.
  if (!in)
    return readError(static_cast<int>(in.error()->code), file,
                     in.error()->localizedFailureReason());

  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  // A missing context and a failed setup are both reported as ENOMEM, since OpenSSL sets no errno
  // to pass on.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return readError(ENOMEM, file);

  std::vector<unsigned char> block(kBlockSize);
  for (;;) {
    ssize_t n = ::read(in->get(), block.data(), block.size());
    if (n < 0) {
      // An interrupted read consumed nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      return readError(errno, file);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) != 1)
      return readError(EIO, file);
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return readError(EIO, file);
  // Each byte gives two digits, high half first: 0xa5 becomes "a5". MD5's 16 bytes thus make 32
  // characters, leading zeros included.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace OrvantaCore
