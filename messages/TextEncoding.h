#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qelvar {

// Text is UTF-8 inside the program, but messages may carry bytes from outside (a daemon's
// output, a file name) that are not. These helpers never fail on such bytes.

// The text unchanged when it is valid UTF-8; otherwise every invalid byte sequence is replaced
// by U+FFFD, so that the files and log entries the program writes stay valid UTF-8.
std::string ToValidUtf8(std::string_view pText);
// The same, in place; the text is only touched when it is not valid.
void MakeValidUtf8(std::string& pText);

// The length the text would have in UTF-16 code units: 2 for a character beyond U+FFFF, 1 for
// any other character and 1 for each byte that is not part of a valid sequence (it would become
// U+FFFD).
std::size_t Utf16Length(std::string_view pText);

}  // namespace qelvar
