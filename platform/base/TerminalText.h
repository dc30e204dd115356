#pragma once

#include <string>
#include <string_view>

namespace OrvantaPlatform {

// Text shown on a terminal with its control characters made visible, so that
// a file name or a service's message cannot move the cursor, clear the screen
// or fake a line: C0 controls and DEL become "\t", "\r", "\n" or "\xHH", C1
// controls "\u0080" to "\u009f", and bytes that are not UTF-8 "\xHH". Other
// text passes as it is.
std::string escapedForTerminal(std::string_view text);

// The same for a stream of output that arrives in pieces: line ends pass
// through, and a UTF-8 character split between two pieces is kept whole.
class TerminalTextEscaper {
 public:
  // The escaped text of the piece, up to a character it ends in the middle of.
  std::string feed(std::string_view piece);
  // What is left over at the end of the stream.
  std::string finish();

 private:
  std::string pending_;  // the start of a character split by a piece's end
};

}  // namespace OrvantaPlatform
