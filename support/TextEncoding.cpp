/*
 * DecodeUtf8 judges one sequence at a time. ToValidUtf8, Utf16Length and EscapeControlCharacters
 * walk the text through SequenceLength and take a length of 0 as one bad byte, stepping past it.
 * MakeValidUtf8 looks for a non-ASCII byte before it calls ToValidUtf8. AppendUtf8 is the matching
 * encoder.
 */
#include "support/TextEncoding.h"

#include <fmt/format.h>

namespace qelvar {
namespace {

// Length of the valid UTF-8 sequence at the start of `text`, 0 when it is not one.
std::size_t SequenceLength(std::string_view text) { return DecodeUtf8(text).length; }

}  // namespace

TUtf8Character DecodeUtf8(std::string_view pText) {
  if (pText.empty()) return {};
  const auto byte = [&](std::size_t pIndex) { return static_cast<unsigned char>(pText[pIndex]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t code = 0;
  // Lead bytes 0x80..0xC1 (continuation bytes and overlong two-byte forms) and 0xF5..0xFF match no
  // branch, so length stays 0 and they are rejected below.
  if (lead < 0x80) {
    return {1, lead};
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  }
  // A sequence cut off by the end of the text is rejected as well.
  if (length == 0 || length > pText.size()) return {};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte(k) & 0x3F);
  }
  // For example, E0 80 80 decodes to 0, below 0x800; ED A0 80 gives the surrogate 0xD800; F4 90 80
  // 80 gives 0x110000.
  if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF))
    return {};
  return {length, code};
}

void AppendUtf8(std::string& pText, char32_t pCode) {
  if (pCode < 0x80) {
    pText += static_cast<char>(pCode);
  } else if (pCode < 0x800) {
    // For U+00E9, 0xE9 >> 6 = 3 gives the byte C3 and 0xE9 & 0x3F = 0x29 gives A9.
    pText += static_cast<char>(0xC0 | (pCode >> 6));
    pText += static_cast<char>(0x80 | (pCode & 0x3F));
  } else if (pCode < 0x10000) {
    pText += static_cast<char>(0xE0 | (pCode >> 12));
    pText += static_cast<char>(0x80 | ((pCode >> 6) & 0x3F));
    pText += static_cast<char>(0x80 | (pCode & 0x3F));
  } else {
    pText += static_cast<char>(0xF0 | (pCode >> 18));
    pText += static_cast<char>(0x80 | ((pCode >> 12) & 0x3F));
    pText += static_cast<char>(0x80 | ((pCode >> 6) & 0x3F));
    pText += static_cast<char>(0x80 | (pCode & 0x3F));
  }
}

std::string ToValidUtf8(std::string_view pText) {
  std::size_t at = 0;
  // This first pass measures the valid prefix, so a fully valid text is copied without a second
  // walk.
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
    // Each byte that starts no valid sequence becomes one U+FFFD. A cut-off E2 82 gives two,
    // because E2 and 82 are each rejected.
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
  // ToValidUtf8 returns an equal text when nothing was invalid, so only a changed text is moved
  // in.
  if (valid.size() != pText.size() || valid != pText) pText = std::move(valid);
}

std::size_t Utf16Length(std::string_view pText) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < pText.size();) {
    const std::size_t length = SequenceLength(pText.substr(at));
    // A four-byte sequence needs a surrogate pair. An invalid byte counts as the one U+FFFD it
    // would become.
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
