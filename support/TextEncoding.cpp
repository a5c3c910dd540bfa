#include "support/TextEncoding.h"

#include <fmt/format.h>

namespace qelvar {
namespace {

// Length of the valid UTF-8 sequence at the start of `text`, 0 when it is not one.
std::size_t SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;   // no overlong forms
    if (first == 0xED) high = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  return length;
}

}  // namespace

std::string ToValidUtf8(std::string_view pText) {
  std::size_t at = 0;
  while (at < pText.size()) {
    const std::size_t length = SequenceLength(pText.substr(at));
    if (length == 0) break;
    at += length;
  }
  if (at == pText.size()) return std::string(pText);

  std::string result(pText.substr(0, at));
  result.reserve(pText.size() + 16);
  while (at < pText.size()) {
    const std::size_t length = SequenceLength(pText.substr(at));
    if (length == 0) {
      result += "\xEF\xBF\xBD";
      ++at;
    } else {
      result.append(pText.substr(at, length));
      at += length;
    }
  }
  return result;
}

void MakeValidUtf8(std::string& pText) {
  std::size_t at = 0;
  while (at < pText.size() && static_cast<unsigned char>(pText[at]) < 0x80) ++at;  // the usual all-ASCII line
  if (at == pText.size()) return;
  std::string valid = ToValidUtf8(pText);
  if (valid.size() != pText.size() || valid != pText) pText = std::move(valid);
}

std::size_t Utf16Length(std::string_view pText) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < pText.size();) {
    const std::size_t length = SequenceLength(pText.substr(at));
    units += length == 4 ? 2 : 1;
    at += length == 0 ? 1 : length;
  }
  return units;
}

std::string EscapeControlCharacters(std::string_view pText, bool pKeepLineBreaks) {
  std::string result;
  result.reserve(pText.size());
  for (std::size_t at = 0; at < pText.size();) {
    const auto first = static_cast<unsigned char>(pText[at]);
    const std::size_t length = SequenceLength(pText.substr(at));
    if (length == 0) {
      result += fmt::format("\\x{:02x}", first);  // not UTF-8: an 8-bit terminal could read it as a control
      ++at;
    } else if (length == 1 && (first < 0x20 || first == 0x7F)) {
      if (pKeepLineBreaks && (first == '\t' || first == '\n' || first == '\r')) result += static_cast<char>(first);
      else result += fmt::format("\\x{:02x}", first);
      ++at;
    } else if (length == 2 && first == 0xC2 && static_cast<unsigned char>(pText[at + 1]) < 0xA0) {
      result += fmt::format("\\u{:04x}", static_cast<unsigned char>(pText[at + 1]));  // U+0080..U+009F
      at += 2;
    } else {
      result.append(pText.substr(at, length));
      at += length;
    }
  }
  return result;
}

}  // namespace qelvar
