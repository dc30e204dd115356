#pragma once

// What the host prints, with control characters made visible: file names and
// the plug-in's console lines cannot move the cursor or fake a line.

#include <cstdio>
#include <string_view>

namespace AmbrelHost::TerminalOutput {

// Replaces stdout and stderr with streams that escape control characters
// (line ends pass) on their way to file descriptors 1 and 2. Everything that
// prints through them, the plug-in included, is escaped. Call before any
// other thread starts and before anything is printed.
void install();

// The terminal's standard error as it is, for the host's own control
// sequences (the progress bar's redraw); text from elsewhere that it prints
// must be escaped first.
std::FILE* rawStandardError();

// Flushes both streams and writes out what they still hold.
void finish();

}  // namespace AmbrelHost::TerminalOutput
