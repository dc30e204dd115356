#pragma once

// One libjpeg error manager for every piece of code that drives libjpeg:
// errors, and warnings about corrupt data that libjpeg would paper over, jump
// back to the setjmp on `jump` with the message formatted; trace messages
// are dropped. Code between that setjmp and the end of the work must hold no
// object with a destructor in its frames, so that the jump skips none.

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

namespace OrvantaPlatform {

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool warning;  // the jump came from a warning, not an error
};

// Prepares failure; the result goes into a decompress or compress object's err.
jpeg_error_mgr* installJpegFailure(JpegFailure& failure);

}  // namespace OrvantaPlatform
