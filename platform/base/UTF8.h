#pragma once

#include <cstddef>
#include <string_view>

namespace OrvantaPlatform {

// The length of the well-formed UTF-8 sequence at the start of text (which is
// not empty), 0 when it is not one (overlong forms, surrogates and values
// above U+10FFFF are not); incomplete is set when text ends inside a sequence
// that could still be well formed.
std::size_t utf8SequenceLength(std::string_view text, bool& incomplete);

// Whether the whole of text is well-formed UTF-8.
bool isWellFormedUTF8(std::string_view text);

}  // namespace OrvantaPlatform
