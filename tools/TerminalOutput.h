#pragma once

// What the host prints, with control characters made visible: file names and
// the plug-in's console lines cannot move the cursor or fake a line. The
// host owns the terminal: a status line (the progress bar) stays at its foot,
// and what else is printed while it shows goes above it, line by line.

#include <string_view>

namespace AmbrelHost::TerminalOutput {

// Replaces stdout and stderr with streams that escape control characters
// (line ends pass) on their way to file descriptors 1 and 2. Everything that
// prints through them, the plug-in included, is escaped. Call before any
// other thread starts and before anything is printed.
void install();

// Shows text, escaped, as the status line. When standard error is a terminal
// it is drawn in place of the one before, and a line printed on either stream
// while it shows clears it, is written, and has the status drawn again
// below it; a piece of a line waits for its line end. Otherwise the text is a
// line of its own on standard error.
void showStatus(std::string_view text);

// Leaves the status shown last on a line of its own; what is printed after
// starts on the next line. Nothing when no status shows.
void endStatus();

// Ends the status, flushes both streams and writes out what they still hold.
void finish();

}  // namespace AmbrelHost::TerminalOutput
