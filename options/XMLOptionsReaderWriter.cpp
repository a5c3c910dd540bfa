#include "options/XMLOptionsReaderWriter.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "messages/MessageManager.h"
#include "options/SettingsLog.h"
#include "platform/Clock.h"
#include "support/DateTime.h"
#include "support/PathUtils.h"
#include "support/StringUtils.h"
#include "support/TextEncoding.h"
#include "support/Translation.h"

namespace qelvar {
namespace {

constexpr const char* kCRLF = "\r\n";

std::string_view TrimBlanks(std::string_view pText) {
  while (!pText.empty() && (pText.front() == ' ' || pText.front() == '\t' || pText.front() == '\r' || pText.front() == '\n'))
    pText.remove_prefix(1);
  while (!pText.empty() && (pText.back() == ' ' || pText.back() == '\t' || pText.back() == '\r' || pText.back() == '\n'))
    pText.remove_suffix(1);
  return pText;
}

template <typename T>
bool ParseInteger(std::string_view pText, T& pValue) {
  return TryParseNumber(TrimBlanks(pText), pValue);
}

bool ParseDouble(std::string_view pText, double& pValue) {
  std::string text(TrimBlanks(pText));
  // A file written where "," is the decimal separator is still read.
  if (text.find('.') == std::string::npos) std::replace(text.begin(), text.end(), ',', '.');
  return TryParseNumber(std::string_view(text), pValue);
}

bool SameName(const char* pName, std::string_view pWanted) { return SameText(pName, pWanted); }

// First child node with that name (without regard to case), of any node type.
pugi::xml_node FirstNamedChild(pugi::xml_node pParent, std::string_view pName) {
  for (pugi::xml_node child = pParent.first_child(); child; child = child.next_sibling())
    if ((child.type() == pugi::node_element || child.type() == pugi::node_pi) && SameName(child.name(), pName)) return child;
  return {};
}

pugi::xml_attribute FindAttribute(pugi::xml_node pNode, std::string_view pName) {
  for (pugi::xml_attribute attribute = pNode.first_attribute(); attribute; attribute = attribute.next_attribute())
    if (SameName(attribute.name(), pName)) return attribute;
  return {};
}

// Walks the descendants in document order without recursion: a hand-made file may nest
// elements deeper than the stack would allow.
void AppendTextContent(pugi::xml_node pNode, std::string& pText) {
  pugi::xml_node node = pNode.first_child();
  while (node) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) pText += node.value();
    if (node.type() == pugi::node_element && node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && node != pNode && !node.next_sibling()) node = node.parent();
    if (!node || node == pNode) break;
    node = node.next_sibling();
  }
}

// Removes every descendant leaf first: the library frees a removed subtree by recursion, which
// a deeply nested hand-made element would turn into a stack overflow.
void RemoveAllChildren(pugi::xml_node pNode) {
  pugi::xml_node node = pNode;
  for (;;) {
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      continue;
    }
    if (node == pNode) break;
    pugi::xml_node parent = node.parent();
    parent.remove_child(node);
    node = parent;
  }
}

void RemoveNode(pugi::xml_node pNode) {
  RemoveAllChildren(pNode);
  pNode.parent().remove_child(pNode);
}

// Where a byte offset lies in the file, for the administrator.
void LocateOffset(const std::string& pBytes, std::ptrdiff_t pOffset, std::size_t& pLine, std::size_t& pColumn) {
  const std::size_t end = std::min<std::size_t>(pOffset < 0 ? 0 : static_cast<std::size_t>(pOffset), pBytes.size());
  pLine = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (pBytes[i] == '\n') {
      ++pLine;
      lineStart = i + 1;
    }
  }
  pColumn = end - lineStart + 1;
}

bool OnlyWhitespace(const std::string& pBytes) {
  return std::all_of(pBytes.begin(), pBytes.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

constexpr std::size_t kMaximumIndentedDepth = 256;

std::size_t MaximumDepth(const pugi::xml_node& pTop) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  pugi::xml_node node = pTop.first_child();
  while (node) {
    deepest = std::max(deepest, depth + 1);
    if (node.first_child()) {
      node = node.first_child();
      ++depth;
      continue;
    }
    while (node && node != pTop && !node.next_sibling()) {
      node = node.parent();
      --depth;
    }
    if (!node || node == pTop) break;
    node = node.next_sibling();
  }
  return deepest;
}

std::optional<std::int64_t> FileTimeStamp(const std::string& pPath) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(ToPath(pPath), error);
  if (error) return std::nullopt;
  return static_cast<std::int64_t>(time.time_since_epoch().count());
}

// --- encodings -------------------------------------------------------------------------------

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// The offset of the first byte that is not part of UTF-8; npos when every byte is.
std::size_t FirstNonUtf8Byte(std::string_view pBytes) {
  for (std::size_t i = 0; i < pBytes.size();) {
    const std::size_t length = DecodeUtf8(pBytes.substr(i)).length;
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

bool IsXMLBlank(char pChar) { return pChar == ' ' || pChar == '\t' || pChar == '\r' || pChar == '\n'; }

// The encoding that the declaration at the very start of the file names, as written there;
// empty when there is no declaration or it names none. (A byte-order mark comes first where
// there is one; the declaration itself is ASCII in every encoding read here.)
std::string DeclaredEncoding(std::string_view pBytes) {
  if (pBytes.starts_with(kUtf8Mark)) pBytes.remove_prefix(kUtf8Mark.size());
  if (!pBytes.starts_with("<?xml") || pBytes.size() < 6 || !IsXMLBlank(pBytes[5])) return {};
  const std::size_t end = pBytes.find("?>");
  if (end == std::string_view::npos) return {};
  const std::string_view declaration = pBytes.substr(0, end);
  for (std::size_t name = declaration.find("encoding"); name != std::string_view::npos;
       name = declaration.find("encoding", name + 1)) {
    if (!IsXMLBlank(declaration[name - 1])) continue;
    std::size_t at = name + 8;
    while (at < declaration.size() && IsXMLBlank(declaration[at])) ++at;
    if (at >= declaration.size() || declaration[at] != '=') continue;
    ++at;
    while (at < declaration.size() && IsXMLBlank(declaration[at])) ++at;
    if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) continue;
    const std::size_t close = declaration.find(declaration[at], at + 1);
    if (close == std::string_view::npos) return {};
    return std::string(declaration.substr(at + 1, close - at - 1));
  }
  return {};
}

bool NamesUtf8(std::string_view pEncoding) { return SameText(pEncoding, "UTF-8") || SameText(pEncoding, "UTF8"); }

// The single-byte encodings read as declared: what editors write when they do not write UTF-8.
enum class TSingleByte { sbLatin1, sbLatin9, sbWindows1252 };

std::optional<TSingleByte> SingleByteEncoding(std::string_view pName) {
  const auto among = [&](std::initializer_list<std::string_view> pNames) {
    return std::any_of(pNames.begin(), pNames.end(), [&](std::string_view pKnown) { return SameText(pName, pKnown); });
  };
  if (among({"ISO-8859-1", "ISO8859-1", "ISO_8859-1", "latin1", "latin-1", "l1"})) return TSingleByte::sbLatin1;
  if (among({"ISO-8859-15", "ISO8859-15", "ISO_8859-15", "latin9", "latin-9", "l9"})) return TSingleByte::sbLatin9;
  if (among({"windows-1252", "cp1252"})) return TSingleByte::sbWindows1252;
  return std::nullopt;
}

// The character of a byte from 0x80 up in that encoding; 0 for a byte it does not define.
char32_t SingleByteCharacter(TSingleByte pEncoding, unsigned char pByte) {
  static constexpr char32_t kWindows1252[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  if (pEncoding == TSingleByte::sbWindows1252 && pByte < 0xA0) return kWindows1252[pByte - 0x80];
  if (pEncoding == TSingleByte::sbLatin9) {
    switch (pByte) {
      case 0xA4: return 0x20AC;
      case 0xA6: return 0x0160;
      case 0xA8: return 0x0161;
      case 0xB4: return 0x017D;
      case 0xB8: return 0x017E;
      case 0xBC: return 0x0152;
      case 0xBD: return 0x0153;
      case 0xBE: return 0x0178;
      default: break;
    }
  }
  return pByte;
}

// The bytes as UTF-8; the offset of the first byte the encoding does not define when there is one.
std::optional<std::size_t> SingleByteToUtf8(std::string_view pBytes, TSingleByte pEncoding, std::string& pText) {
  pText.clear();
  pText.reserve(pBytes.size() + pBytes.size() / 8);
  for (std::size_t i = 0; i < pBytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(pBytes[i]);
    const char32_t code = byte < 0x80 ? byte : SingleByteCharacter(pEncoding, byte);
    if (code == 0 && byte != 0) return i;
    AppendUtf8(pText, code);
  }
  return std::nullopt;
}

}  // namespace

std::string TXMLParseFailure::ToString() const {
  return fmt::format("{} at line {}, column {}", Reason, Line, Column);
}

// ---------------------------------------------------------------------------------------------

namespace xmlvalue {

bool ToBool(std::string_view pText) {
  const std::string_view text = TrimBlanks(pText);
  if (SameText(text, "True")) return true;
  if (SameText(text, "False")) return false;
  double number = 0;
  if (ParseDouble(text, number)) return number != 0;
  throw EConvertError(fmt::format("'{}' is not a valid boolean value", pText));
}

std::int32_t ToInt32(std::string_view pText) {
  std::int32_t value = 0;
  if (!ParseInteger(pText, value)) throw EConvertError(fmt::format("'{}' is not a valid integer value", pText));
  return value;
}

std::int64_t ToInt64(std::string_view pText) {
  std::int64_t value = 0;
  if (!ParseInteger(pText, value)) throw EConvertError(fmt::format("'{}' is not a valid integer value", pText));
  return value;
}

double ToFloat(std::string_view pText) {
  double value = 0;
  if (!ParseDouble(pText, value)) throw EConvertError(fmt::format("'{}' is not a valid floating point value", pText));
  return value;
}

std::string FromFloat(double pValue) {
  if (pValue == 0) return "0";
  // {fmt} ignores the locale unless asked, so "." is the separator on every machine.
  std::string text = fmt::format("{:.15G}", pValue);
  // The exponent, where one is needed, is written without "+" and without leading zeros.
  const std::size_t e = text.find('E');
  if (e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    std::string sign;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      if (exponent[0] == '-') sign = "-";
      exponent.erase(0, 1);
    }
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    text = mantissa + "E" + sign + exponent;
  }
  return text;
}

const char* FromBool(bool pValue) { return pValue ? "True" : "False"; }

std::string SanitizeText(std::string_view pText) {
  std::string result;
  result.reserve(pText.size());
  std::size_t i = 0;
  while (i < pText.size()) {
    const auto [length, code] = DecodeUtf8(pText.substr(i));
    if (length == 0) {
      result += '?';
      ++i;
      continue;
    }
    const bool forbidden = (code >= 0xFDD0 && code <= 0xFDEF) || code == 0xFFFE || code == 0xFFFF ||
                           (code < 0x20 && code != '\t' && code != '\n' && code != '\r');
    if (forbidden) result += '?';
    else result.append(pText.substr(i, length));
    i += length;
  }
  return result;
}

}  // namespace xmlvalue

// ---------------------------------------------------------------------------------------------

TXMLOptionsReaderWriter::TXMLOptionsReaderWriter(std::string pXMLFileName, std::string pRootTagName,
                                                 bool pExclusiveUsage, bool pRaiseFileReadWriteError,
                                                 std::int32_t pNumberOfBackupFiles, bool pXMLIndent,
                                                 TSettingsNoticeEvent pOnNotice)
    : fXMLFileName(std::move(pXMLFileName)),
      fRootTagName(pRootTagName.empty() ? std::string("TXMLOptionsReaderWriter") : std::move(pRootTagName)),
      fXMLIndent(pXMLIndent),
      fNumberOfBackupFiles(pNumberOfBackupFiles),
      fUseCDATA(!pXMLIndent),
      fExclusiveUsage(pExclusiveUsage),
      fRaiseFileWriteError(pRaiseFileReadWriteError),
      fOnNotice(std::move(pOnNotice)) {
  LoadDocument();
}

void TXMLOptionsReaderWriter::Notice(TMessageLevel pLevel, const std::string& pText) {
  if (fOnNotice) fOnNotice(pLevel, pText);
  else WriteSettingsNotice(pLevel, pText);
}

TXMLOptionsReaderWriter::~TXMLOptionsReaderWriter() = default;

void TXMLOptionsReaderWriter::LoadDocument() {
  fDocument.reset();
  fRootNode = {};
  fCurrentNode = {};
  fXMLFileLastChange.reset();
  fLastXMLParseError.clear();
  fParseFailure.reset();
  fEncodingFailure.reset();
  fLastOpenError.clear();
  fKeepUnreadableFile = false;
  fFileAtLoad = TFileAtLoad::faRead;
  fFileOnDiskKnown = false;
  fFileOnDisk.reset();
  fXMLStream.Release();
  // pugixml cannot fail to create an empty document; the "no document" state of other DOMs
  // never occurs here.
  fHasDocument = true;

  if (fXMLFileName.empty()) return;

  std::string bytes;
  try {
    if (fExclusiveUsage) fXMLStream = platform::TExclusiveFileLock(fXMLFileName);
    bytes = platform::ReadRegularFile(fXMLFileName, kMaxSettingsFileBytes);
  } catch (const platform::EFileOperationError& error) {
    // A missing file is no error: the settings keep their defaults until the first save.
    if (error.code() == std::errc::no_such_file_or_directory) {
      fFileAtLoad = TFileAtLoad::faMissing;
      fFileOnDiskKnown = true;
      return;
    }
    fLastOpenError = error.Reason();
    // A regular file too large to be settings is still the administrator's: kept aside
    // before a save replaces it, like a file that is not well-formed. (What is not a regular
    // file is never replaced at all.)
    if (error.code() == std::errc::file_too_large) fKeepUnreadableFile = true;
    Notice(mlWarning, fmt::sprintf("An error occurred while opening file \"%s\".", fXMLFileName) + " " + error.Reason() +
                          kCRLF + Tr("Its settings could not be read; the settings in use stay in force."));
    fDocument.reset();
    return;
  }
  fFileOnDiskKnown = true;
  fFileOnDisk = bytes;
  ParseFileBytes(bytes);
  if (fEncodingFailure) {
    Notice(mlError,
           FormatMessage(Tr("The settings file \"%s\" has not been read: %s. It is left as it is, and the settings in "
                            "use stay in force. Save it as UTF-8, or name its encoding in its first line, for example "
                            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?> (UTF-8, ISO-8859-1, ISO-8859-15 and "
                            "windows-1252 are read)."),
                         TParams{fXMLFileName, fEncodingFailure->ToString()}));
  } else if (fParseFailure) {
    if (OnlyWhitespace(bytes)) fFileAtLoad = TFileAtLoad::faEmpty;
    else fKeepUnreadableFile = true;
  }
}

void TXMLOptionsReaderWriter::ParseFileBytes(const std::string& pBytes) {
  // A value read in the wrong encoding is a changed value (a password that no longer works, a
  // log path naming another file), and no byte pattern tells Latin-1 from Latin-9, windows-1252
  // or Latin-2 for certain: what the file declares is read as declared, UTF-8 where it declares
  // nothing, and anything else is refused rather than guessed.
  const auto refuse = [&](std::size_t pOffset, std::string pReason) {
    TXMLParseFailure failure;
    failure.Reason = std::move(pReason);
    LocateOffset(pBytes, static_cast<std::ptrdiff_t>(pOffset), failure.Line, failure.Column);
    fEncodingFailure = failure;
    fDocument.reset();
  };
  const std::string declared = pBytes.starts_with(kUtf8Mark) ? std::string() : DeclaredEncoding(pBytes);
  if (const std::optional<TSingleByte> single = SingleByteEncoding(declared)) {
    std::string text;
    if (const auto undefined = SingleByteToUtf8(pBytes, *single, text)) {
      refuse(*undefined, fmt::format("the byte 0x{:02X} has no character in its declared encoding \"{}\"",
                                     static_cast<unsigned char>(pBytes[*undefined]), declared));
      return;
    }
    ParseBytes(text, pugi::encoding_utf8);
    return;
  }
  // UTF-16 and UTF-32 (with a byte-order mark, or told by their first bytes) are the parser's. A
  // file that is not even well-formed is no settings file whatever its encoding: it is kept
  // aside and replaced like any other.
  if (ParseBytes(pBytes, pugi::encoding_auto) != pugi::encoding_utf8 || fParseFailure) return;
  const bool declaredOther = !declared.empty() && !NamesUtf8(declared);
  if (declaredOther) {
    const auto beyondAscii =
        std::find_if(pBytes.begin(), pBytes.end(), [](char pByte) { return static_cast<unsigned char>(pByte) >= 0x80; });
    if (beyondAscii != pBytes.end()) {
      refuse(static_cast<std::size_t>(beyondAscii - pBytes.begin()),
             fmt::format("its declared encoding \"{}\" is not one that is read", declared));
    }
    return;
  }
  if (const std::size_t invalid = FirstNonUtf8Byte(pBytes); invalid != std::string_view::npos) {
    refuse(invalid, fmt::format("the byte 0x{:02X} is not UTF-8", static_cast<unsigned char>(pBytes[invalid])));
  }
}

pugi::xml_encoding TXMLOptionsReaderWriter::ParseBytes(const std::string& pBytes, pugi::xml_encoding pEncoding) {
  // Comments, processing instructions, the declaration and a document type are kept, so that a
  // save writes back everything that belongs to no setting. A text made only of blanks or line
  // breaks is a value like any other (the sole content of its element); the blanks that indent
  // the elements are not.
  const pugi::xml_parse_result result = fDocument.load_buffer(
      pBytes.data(), pBytes.size(), pugi::parse_full | pugi::parse_ws_pcdata_single, pEncoding);
  if (result.status == pugi::status_out_of_memory || result.status == pugi::status_internal_error) {
    fDocument.reset();
    throw EZelDomParseError(result.description());
  }
  if (result.status != pugi::status_ok || !fDocument.document_element()) {
    TXMLParseFailure failure;
    failure.Reason = result.status == pugi::status_ok ? "No document element found" : result.description();
    LocateOffset(pBytes, result.status == pugi::status_ok ? 0 : result.offset, failure.Line, failure.Column);
    fLastXMLParseError = failure.ToString();
    fParseFailure = failure;
    fDocument.reset();
  }
  return result.encoding;
}

void TXMLOptionsReaderWriter::Assign(std::string_view pXMLString) {
  fDocument.reset();
  fRootNode = {};
  fCurrentNode = {};
  fLastXMLParseError.clear();
  fParseFailure.reset();
  fEncodingFailure.reset();
  fKeepUnreadableFile = false;
  ParseBytes(std::string(pXMLString), pugi::encoding_auto);
}

std::string TXMLOptionsReaderWriter::GetXMLString(bool pLineBreak) {
  std::ostringstream out;
  GetRootNode().print(out, "  ", pLineBreak ? pugi::format_indent : pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

bool TXMLOptionsReaderWriter::IsRemoteFile() const {
  // Linux paths carry no server name: a network share is mounted into the local tree.
  return false;
}

pugi::xml_node TXMLOptionsReaderWriter::GetRootNode() {
  if (!fRootNode) {
    fRootNode = fDocument.document_element();
    if (!fRootNode) fRootNode = fDocument.append_child(fRootTagName.c_str());
  }
  return fRootNode;
}

pugi::xml_node TXMLOptionsReaderWriter::GetCurrentNode() {
  if (!fCurrentNode) fCurrentNode = GetRootNode();
  return fCurrentNode;
}

// --- sections --------------------------------------------------------------------------------

bool TXMLOptionsReaderWriter::MoveToChildSection(std::string_view pSectionName, TCreationOption pCreationOptions) {
  const std::size_t separator = pSectionName.find('\\');
  if (separator != std::string_view::npos) {
    if (!MoveToChildSection(pSectionName.substr(0, separator), pCreationOptions)) return false;
    return MoveToChildSection(pSectionName.substr(separator + 1), pCreationOptions);
  }
  return MoveToSingleSection(pSectionName, pCreationOptions);
}

bool TXMLOptionsReaderWriter::MoveToSingleSection(std::string_view pSectionName, TCreationOption pCreationOptions) {
  if (!fCurrentNode && pCreationOptions != coAlways && SameText(GetRootNode().name(), pSectionName)) {
    fCurrentNode = GetRootNode();
    return true;
  }
  pugi::xml_node current = GetCurrentNode();
  const std::string name(pSectionName);
  if (pCreationOptions == coAlways) {
    fCurrentNode = current.append_child(name.c_str());
    return true;
  }
  pugi::xml_node section = FirstNamedChild(current, pSectionName);
  if (section && section.type() != pugi::node_element) section = {};
  if (!section) {
    if (pCreationOptions == coNever) return false;
    section = current.append_child(name.c_str());
  }
  fCurrentNode = section;
  return true;
}

void TXMLOptionsReaderWriter::MoveToParentSection() {
  if (!fCurrentNode) return;
  pugi::xml_node parent = fCurrentNode.parent();
  fCurrentNode = (!parent || parent.type() == pugi::node_document) ? pugi::xml_node() : parent;
}

void TXMLOptionsReaderWriter::MoveToFirstLevelSection() { fCurrentNode = GetRootNode(); }

bool TXMLOptionsReaderWriter::MoveToFirstChild() {
  pugi::xml_node child = GetCurrentNode().first_child();
  if (!child || child.type() != pugi::node_element) return false;
  fCurrentNode = child;
  return true;
}

bool TXMLOptionsReaderWriter::MoveToNextSibling() {
  pugi::xml_node sibling = GetCurrentNode().next_sibling();
  if (!sibling) return false;
  fCurrentNode = sibling;
  return true;
}

bool TXMLOptionsReaderWriter::SectionExists(std::string_view pSectionName) {
  if (pSectionName.empty()) return true;
  return static_cast<bool>(FirstNamedChild(GetCurrentNode(), pSectionName));
}

void TXMLOptionsReaderWriter::EraseCurrentSection() { RemoveAllChildren(GetCurrentNode()); }

void TXMLOptionsReaderWriter::DeleteOption(std::string_view pVarName) {
  pugi::xml_node current = GetCurrentNode();
  pugi::xml_node last;
  for (pugi::xml_node child = current.first_child(); child; child = child.next_sibling())
    if ((child.type() == pugi::node_element || child.type() == pugi::node_pi) && SameName(child.name(), pVarName))
      last = child;
  if (last) RemoveNode(last);
}

// --- values ----------------------------------------------------------------------------------

pugi::xml_node TXMLOptionsReaderWriter::FindValueNode(std::string_view pVarName) {
  pugi::xml_node current = GetCurrentNode();
  if (pVarName.empty()) return current;
  pugi::xml_node node = FirstNamedChild(current, pVarName);
  return node.type() == pugi::node_element ? node : pugi::xml_node();
}

pugi::xml_node TXMLOptionsReaderWriter::WritableValueNode(std::string_view pVarName) {
  pugi::xml_node node = FindValueNode(pVarName);
  if (!node) node = GetCurrentNode().append_child(std::string(pVarName).c_str());
  return node;
}

bool TXMLOptionsReaderWriter::ReadString(std::string_view pVarName, std::string& pValue) {
  pValue.clear();
  pugi::xml_node node = FindValueNode(pVarName);
  if (!node) return false;
  AppendTextContent(node, pValue);
  return true;
}

void TXMLOptionsReaderWriter::ReportConvertError(std::string_view pVarName, const std::exception& pError) {
  const std::string name(pVarName);
  if (fOnConvertException) {
    fOnConvertException(*this, name, pError);
    return;
  }
  // The conversion error quotes the text, which a password's must never show.
  const std::string reason =
      IsSecretSetting(name) ? Tr("The text cannot be converted; the value of a password is not shown.") : pError.what();
  Notice(mlError, fmt::sprintf("Error while reading settings form configuration file \"%s\".", fXMLFileName) + kCRLF +
                      reason + kCRLF + "Property name: " + name + kCRLF + Tr("The setting keeps the value it had."));
}

bool TXMLOptionsReaderWriter::ReadConverted(std::string_view pVarName, const char*,
                                            const std::function<void(const std::string&)>& pConvert) {
  std::string text;
  if (!ReadString(pVarName, text)) return false;
  try {
    pConvert(text);
    return true;
  } catch (const EConvertError& error) {
    ReportConvertError(pVarName, error);
    return false;
  }
}

bool TXMLOptionsReaderWriter::ReadBool(std::string_view pVarName, bool& pValue) {
  pValue = false;
  const bool found = ReadConverted(pVarName, "boolean", [&](const std::string& t) { pValue = xmlvalue::ToBool(t); });
  if (!found) pValue = false;
  return found;
}

bool TXMLOptionsReaderWriter::ReadInteger(std::string_view pVarName, std::int32_t& pValue) {
  pValue = 0;
  const bool found = ReadConverted(pVarName, "integer", [&](const std::string& t) { pValue = xmlvalue::ToInt32(t); });
  if (!found) pValue = 0;
  return found;
}

bool TXMLOptionsReaderWriter::ReadInt64(std::string_view pVarName, std::int64_t& pValue) {
  pValue = 0;
  const bool found = ReadConverted(pVarName, "integer", [&](const std::string& t) { pValue = xmlvalue::ToInt64(t); });
  if (!found) pValue = 0;
  return found;
}

bool TXMLOptionsReaderWriter::ReadFloat(std::string_view pVarName, double& pValue, bool pReadFromMetaData) {
  pValue = 0;
  bool found = false;
  if (pReadFromMetaData) {
    pugi::xml_attribute attribute = FindAttribute(GetCurrentNode(), pVarName);
    if (attribute) {
      try {
        pValue = xmlvalue::ToFloat(attribute.value());
        found = true;
      } catch (const EConvertError& error) {
        ReportConvertError(pVarName, error);
      }
    }
  } else {
    found = ReadConverted(pVarName, "float", [&](const std::string& t) { pValue = xmlvalue::ToFloat(t); });
  }
  if (!found) pValue = 0;
  if (SameText(pVarName, "AppVersion")) fLastReadAppVersion = pValue;
  return found;
}

bool TXMLOptionsReaderWriter::ReadStrings(std::vector<std::string>& pStrings) {
  pStrings.clear();
  pugi::xml_node current = GetCurrentNode();
  if (pugi::xml_node delimited = FindValueNode("DelimitedText")) {
    std::string text;
    AppendTextContent(delimited, text);
    pStrings = SplitQuoted(text, ';', false, false, '"');
    return !pStrings.empty();
  }
  for (pugi::xml_node child = current.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    if (name == "Item" || name.starts_with("String")) {
      std::string text;
      AppendTextContent(child, text);
      pStrings.push_back(std::move(text));
    }
  }
  return !pStrings.empty();
}

void TXMLOptionsReaderWriter::WriteString(std::string_view pVarName, std::string_view pValue) {
  pugi::xml_node node = WritableValueNode(pVarName);
  RemoveAllChildren(node);
  const std::string text = xmlvalue::SanitizeText(pValue);
  if (text.empty()) return;
  const bool cdata = fUseCDATA && text.find('\r') == std::string::npos;
  node.append_child(cdata ? pugi::node_cdata : pugi::node_pcdata).set_value(text.c_str());
}

void TXMLOptionsReaderWriter::WriteBool(std::string_view pVarName, bool pValue) {
  WriteString(pVarName, xmlvalue::FromBool(pValue));
}

void TXMLOptionsReaderWriter::WriteInteger(std::string_view pVarName, std::int32_t pValue) {
  WriteString(pVarName, std::to_string(pValue));
}

void TXMLOptionsReaderWriter::WriteInt64(std::string_view pVarName, std::int64_t pValue) {
  WriteString(pVarName, std::to_string(pValue));
}

void TXMLOptionsReaderWriter::WriteFloat(std::string_view pVarName, double pValue, bool pWriteToMetaData) {
  if (!pWriteToMetaData) {
    WriteString(pVarName, xmlvalue::FromFloat(pValue));
    return;
  }
  pugi::xml_node current = GetCurrentNode();
  pugi::xml_attribute attribute = FindAttribute(current, pVarName);
  if (!attribute) attribute = current.append_attribute(std::string(pVarName).c_str());
  attribute.set_value(xmlvalue::FromFloat(pValue).c_str());
}

void TXMLOptionsReaderWriter::WriteStrings(const std::vector<std::string>& pStrings) {
  EraseCurrentSection();
  WriteObjectType("TStringList");
  pugi::xml_node current = GetCurrentNode();
  for (const std::string& text : pStrings) {
    pugi::xml_node item = current.append_child("Item");
    const std::string clean = xmlvalue::SanitizeText(text);
    const bool cdata = fUseCDATA && clean.find('\r') == std::string::npos;
    if (!clean.empty()) item.append_child(cdata ? pugi::node_cdata : pugi::node_pcdata).set_value(clean.c_str());
  }
}

void TXMLOptionsReaderWriter::WriteObjectType(std::string_view pType) {
  pugi::xml_node current = GetCurrentNode();
  pugi::xml_attribute attribute = FindAttribute(current, "Type");
  if (!attribute) attribute = current.append_attribute("Type");
  attribute.set_value(xmlvalue::SanitizeText(pType).c_str());
}

std::string TXMLOptionsReaderWriter::ReadObjectType() {
  pugi::xml_attribute attribute = FindAttribute(GetCurrentNode(), "Type");
  return attribute ? std::string(attribute.value()) : std::string("noClassname");
}

std::string TXMLOptionsReaderWriter::ReadCurrentName() { return GetCurrentNode().name(); }

// --- properties ------------------------------------------------------------------------------

void TXMLOptionsReaderWriter::SetXMLFileName(const std::string& pFileName) {
  if (SameText(pFileName, fXMLFileName)) return;
  const std::filesystem::path folder = ToPath(pFileName).parent_path();
  std::error_code error;
  if (!folder.empty()) std::filesystem::create_directories(folder, error);
  fXMLFileName = pFileName;
  std::optional<std::int64_t> stamp = FileTimeStamp(fXMLFileName);
  if (!stamp) stamp = static_cast<std::int64_t>(platform::Clock().Now().time_since_epoch().count());
  if (stamp != fXMLFileLastChange) {
    LoadDocument();
    fXMLFileLastChange = stamp;
  } else {
    // The document is another file's: what this one holds was never seen.
    fFileOnDiskKnown = false;
  }
}

void TXMLOptionsReaderWriter::SetXMLIndent(bool pValue) {
  fXMLIndent = pValue;
  if (pValue) fUseCDATA = false;
}

void TXMLOptionsReaderWriter::SetUseCDATA(bool pValue) {
  fUseCDATA = pValue;
  if (pValue) fXMLIndent = false;
}

// --- saving ----------------------------------------------------------------------------------

std::string TXMLOptionsReaderWriter::SerializeDocument() {
  GetRootNode();
  std::ostringstream out;
  // The declaration always names UTF-8, which is what is written; a declaration read from the
  // file (possibly naming another encoding) is replaced by it.
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  unsigned flags = fXMLIndent ? pugi::format_indent : pugi::format_raw;
  // Indentation grows with the square of the nesting depth; a hand-made file nested thousands
  // deep would need gigabytes. Such a document is saved as it stands, without indentation.
  if (fXMLIndent && MaximumDepth(fDocument) > kMaximumIndentedDepth) {
    TCommonMessageManager::WriteError("Failed to indent XML document.",
                                      EConvertError(fmt::format("the document is nested more than {} elements deep",
                                                                kMaximumIndentedDepth)));
    flags = pugi::format_raw;
  }
  for (pugi::xml_node node = fDocument.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_declaration) continue;
    node.print(out, "  ", flags, pugi::encoding_utf8);
  }
  // A reader folds a raw carriage return into a line feed; written as a character reference it
  // comes back as it was. Every carriage return of the output is one of a value: the parser
  // folded those of the loaded file, indentation uses line feeds, and CDATA never holds one.
  std::string text = out.str();
  for (std::size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 5)) text.replace(at, 1, "&#13;");
  return text;
}

TSaveOutcome TXMLOptionsReaderWriter::EnsureWriteSettings(bool pBackUpIfNeeded) { return SaveDocument(pBackUpIfNeeded); }

bool TXMLOptionsReaderWriter::FileWasRead() const {
  return fLastOpenError.empty() && !fParseFailure && !fEncodingFailure;
}

std::string TXMLOptionsReaderWriter::KeepUnreadableFile() {
  // The file on disk could not be parsed when it was loaded; the save about to replace it would
  // otherwise throw away the administrator's only copy.
  fKeepUnreadableFile = false;
  if (!FileExists(fXMLFileName)) return {};
  const std::string stem = fXMLFileName + ".unreadable-" + ToLocalTime(platform::Clock().Now()).Compact();
  std::string kept = stem;
  for (int attempt = 1; attempt < 1000; ++attempt) {
    try {
      platform::CopyFileExclusive(fXMLFileName, kept);
      return kept;
    } catch (const platform::EFileOperationError& copyError) {
      if (copyError.code() != std::errc::file_exists) {
        // Without a copy the save must not go ahead: the caller's save fails instead.
        throw;
      }
      kept = stem + "-" + std::to_string(attempt);
    }
  }
  return {};
}

TSaveOutcome TXMLOptionsReaderWriter::SaveDocument(bool pBackUpIfNeeded) {
  const std::string content = SerializeDocument();
  fXMLStream.Release();
  std::string kept;
  try {
    // What the file holds now: none when it is missing, unknown when it cannot be read.
    std::optional<std::string> now;
    bool nowKnown = true;
    if (!fXMLFileName.empty()) {
      try {
        now = platform::ReadRegularFile(fXMLFileName, kMaxSettingsFileBytes);
      } catch (const platform::EFileOperationError& error) {
        nowKnown = error.code() == std::errc::no_such_file_or_directory;
      }
    }
    // Someone else's change since the load (an administrator's edit) is never written over; a
    // file that has gone meanwhile is written anew with the settings in use.
    const bool unchanged = nowKnown && now == fFileOnDisk;
    if (fFileOnDiskKnown && !unchanged && (now || !nowKnown)) return soFileChanged;
    if (fEncodingFailure && (unchanged || !fFileOnDiskKnown)) return soRefused;
    // A file that holds these settings already is left alone, its backups too: on a full disk
    // the service must still start, and a write that changes nothing must not stand in its way.
    if (fHasDocument && !fKeepUnreadableFile && !fXMLFileName.empty() && now == content) {
      // A file written before it held a secret may still be open to others.
      if (fPrivateFileMode) platform::NarrowFileMode(fXMLFileName, *fPrivateFileMode);
      fFileOnDiskKnown = true;
      fFileOnDisk = content;
      return soSaved;
    }
    if (pBackUpIfNeeded && fNumberOfBackupFiles > 0) RotateSettingsBackups(fXMLFileName, fNumberOfBackupFiles);
    if (fXMLFileName.empty() || !fHasDocument) return soSaved;
    const std::filesystem::path folder = ToPath(fXMLFileName).parent_path();
    if (!folder.empty()) {
      std::error_code error;
      std::filesystem::create_directories(folder, error);
      if (error) throw platform::EFileOperationError(error.value(), fmt::format("create folder \"{}\"", folder.string()));
    }
    if (fKeepUnreadableFile) kept = KeepUnreadableFile();
    platform::WriteFileAtomically(fXMLFileName, content, fPrivateFileMode);
    fFileOnDiskKnown = true;
    fFileOnDisk = content;
    fEncodingFailure.reset();
  } catch (const platform::EFileOperationError& error) {
    // The sentence ends before the system's text begins ("create \"...\": Read-only file system").
    const std::string text = fmt::sprintf("An error occurred while saving file \"%s\".", fXMLFileName) + " " + error.what();
    if (fRaiseFileWriteError) throw EOptionsFileWriteError(text, error.code().value());
    std::string notice = text + kCRLF + Tr("The file has not been changed; the settings in use stay in force.");
    if (!kept.empty()) notice += kCRLF + FormatMessage(Tr("A copy of it has been kept as \"%s\"."), TParams{kept});
    Notice(mlWarning, notice);
    return soFailed;
  }
  // What the save has done to a file that was not read as it should be, now that it is done:
  // the values written are those in use (defaults, or the values read before a reload).
  if (!kept.empty()) {
    Notice(mlWarning, FormatMessage(Tr("The settings file \"%s\" could not be read (%s); it has been kept as \"%s\" and "
                                       "replaced by a file with the settings in use."),
                                    TParams{fXMLFileName, fLastXMLParseError.empty() ? fLastOpenError : fLastXMLParseError,
                                            kept}));
  } else if (fFileAtLoad == TFileAtLoad::faMissing) {
    Notice(mlInformation,
           FormatMessage(Tr("The settings file \"%s\" did not exist; it has been written with the settings in use."),
                         TParams{fXMLFileName}));
  } else if (fFileAtLoad == TFileAtLoad::faEmpty) {
    Notice(mlWarning, FormatMessage(Tr("The settings file \"%s\" was empty; it has been written with the settings in use."),
                                    TParams{fXMLFileName}));
  }
  fFileAtLoad = TFileAtLoad::faRead;
  return soSaved;
}

}  // namespace qelvar
