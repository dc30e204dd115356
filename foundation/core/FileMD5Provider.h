#pragma once

#include <functional>
#include <string>

#include "orvanta/platform/base/Result.h"

namespace OrvantaCore {

using FileMD5Handler = std::function<void(OrvantaPlatform::Result<std::string>)>;

// Supplies a file's MD5 digest as text.
class FileMD5Provider {
 public:
  virtual ~FileMD5Provider() = default;
  virtual void getFileMD5(FileMD5Handler handler) = 0;
};

}  // namespace OrvantaCore
