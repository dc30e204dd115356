/*
 * Makes control characters and malformed bytes visible in text bound for a terminal. One scanner
 * serves both whole strings and streams. In a stream, feed holds back an unfinished character at
 * the end of a piece and puts it before the next one, and finish escapes what never got completed.
 */
#include "orvanta/platform/base/TerminalText.h"

#include <cstdint>
#include <cstdio>

#include "orvanta/platform/base/UTF8.h"

namespace OrvantaPlatform {

namespace {

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buffer[12];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
  out += buffer;
}

// Escapes text into out; with keepLineBreaks "\n" passes. Returns how many
// bytes at the end were left because they start an incomplete character.
std::size_t escapeInto(std::string& out, std::string_view text, bool keepLineBreaks, bool atEnd) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      if (c == '\n' && keepLineBreaks)
        out += '\n';
      else if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else
        appendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    bool incomplete = false;
    const std::size_t length = utf8SequenceLength(text.substr(i), incomplete);
    // Only a stream stops here. At the end of the text length is 0, so the bytes are escaped one
    // by one: a lone E2 82 becomes "\xe2\x82".
    if (incomplete && !atEnd) return text.size() - i;
    if (length == 0) {
      appendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)
      appendHex(out, "\\u", static_cast<unsigned char>(text[i + 1]), 4);
    else
      out.append(text.substr(i, length));
    i += length;
  }
  return 0;
}

}  // namespace

std::string escapedForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escapeInto(out, text, false, true);
  return out;
}

std::string TerminalTextEscaper::feed(std::string_view piece) {
  std::string text = std::move(pending_);
  text.append(piece);
  std::string out;
  out.reserve(text.size());
  const std::size_t left = escapeInto(out, text, true, false);
  // Also gives pending_ a definite value again after the move above.
  pending_ = text.substr(text.size() - left);
  return out;
}

std::string TerminalTextEscaper::finish() {
  std::string out;
  escapeInto(out, pending_, true, true);
  pending_.clear();
  return out;
}

}  // namespace OrvantaPlatform
