#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "messages/Exception.h"
#include "messages/MessageHandler.h"
#include "options/OptionsReaderWriter.h"
#include "platform/AtomicFile.h"

namespace qelvar {

// The XML component failed inside while a file was parsed (out of memory, internal error).
class EZelDomParseError : public EZelException {
 public:
  using EZelException::EZelException;
};

// A failed save, raised instead of the system-log entry when RaiseFileWriteError is set;
// carries the system's error code of the failed write.
class EOptionsFileWriteError : public EZelException {
 public:
  EOptionsFileWriteError(const std::string& pMessage, int pErrorCode) : EZelException(pMessage), fErrorCode(pErrorCode) {}
  int ErrorCode() const { return fErrorCode; }

 private:
  int fErrorCode;
};

// A text that could not be converted to the asked type ("'yes' is not a valid boolean value").
class EConvertError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Where and why a file was not well-formed.
struct TXMLParseFailure {
  std::string Reason;  // the parser's text, e.g. "Start-end tags mismatch"
  std::size_t Line = 0;  // 1-based
  std::size_t Column = 0;  // 1-based, in bytes
  // "Start-end tags mismatch at line 3, column 12"
  std::string ToString() const;
};

// Conversions of element texts, shared by the settings framework and the configuration check.
// Each throws EConvertError for a text it does not accept.
namespace xmlvalue {
bool ToBool(std::string_view pText);
std::int32_t ToInt32(std::string_view pText);
std::int64_t ToInt64(std::string_view pText);
// "." or "," as decimal separator.
double ToFloat(std::string_view pText);
// General format, at most 15 significant digits, "." whatever the locale, "0" for zero.
std::string FromFloat(double pValue);
const char* FromBool(bool pValue);
// Replaces what a settings file must not carry by "?": U+FDD0..U+FDEF, U+FFFE, U+FFFF,
// U+0005, every other control character XML 1.0 cannot hold (all below U+0020 except tab,
// line feed and carriage return), and bytes that are not valid UTF-8.
std::string SanitizeText(std::string_view pText);
}  // namespace xmlvalue

// Receives what the reader/writer tells the administrator about its file (see Notices below).
using TSettingsNoticeEvent = std::function<void(TMessageLevel pLevel, const std::string& pText)>;

// One settings file held as an XML document (pugixml) in memory: a cursor over sections,
// typed single values, and saving with indentation and numbered backups.
//
// Notices, each naming the file and saying what became of it, go to the handler given at
// construction, else to WriteSettingsNotice (SettingsLog.h): a file that cannot be opened
// (warning), a file refused for its encoding (error, naming the line), a value that cannot be
// converted when no OnConvertException is set (error; the
// value of a password setting is not shown), a file that could not be read and is kept aside
// before a save replaces it (warning), a missing file that a save creates (information), an
// empty one that a save fills (warning), a failed save (warning, unless RaiseFileWriteError).
//
// Encodings: a file is read as UTF-8 unless a byte-order mark says UTF-16 or UTF-32, or its
// declaration names ISO-8859-1, ISO-8859-15 or windows-1252 (which are read as declared). No
// value is ever guessed: a file without a declaration (or declaring UTF-8) whose bytes are not
// UTF-8, a byte the declared encoding does not define, or a declared encoding that is not read
// here on a file with bytes beyond ASCII makes the file refused (LastEncodingFailure, with the
// line and column of the first such byte): an error notice, an empty document, and no save
// writes over the file while it stays as it is.
//
// A save never writes over a file that someone else has changed since it was loaded or last
// saved (soFileChanged): the caller takes the file as it is now and decides. A file that has
// gone meanwhile is written anew.
//
// Not thread-safe: one thread at a time. Loading never throws for a bad file (the document is
// then empty, see LastXMLParseError, LastEncodingFailure and LastOpenError), and never waits or
// grows without limit for something that is not a settings file (a named pipe, a device, a file
// larger than kMaxSettingsFileBytes); EZelDomParseError only for a failure of the parser itself.
// Saving writes the whole document atomically (temporary file, flush, rename), through a
// symbolic link into the file it leads to.
class TXMLOptionsReaderWriter final : public IOptionsReaderWriter {
 public:
  // Loads the file at once. An empty pRootTagName becomes "TXMLOptionsReaderWriter".
  TXMLOptionsReaderWriter(std::string pXMLFileName, std::string pRootTagName, bool pExclusiveUsage,
                          bool pRaiseFileReadWriteError, std::int32_t pNumberOfBackupFiles, bool pXMLIndent,
                          TSettingsNoticeEvent pOnNotice = {});
  ~TXMLOptionsReaderWriter() override;

  bool GetClearCollectionsOnReading() const override { return fClearCollectionsOnReading; }
  void SetClearCollectionsOnReading(bool pValue) override { fClearCollectionsOnReading = pValue; }
  bool IsRemoteFile() const override;
  double GetLastReadAppVersion() const override { return fLastReadAppVersion; }
  TConvertExceptionEvent GetOnConvertException() const override { return fOnConvertException; }
  void SetOnConvertException(TConvertExceptionEvent pHandler) override { fOnConvertException = std::move(pHandler); }

  TSaveOutcome EnsureWriteSettings(bool pBackUpIfNeeded) override;
  bool FileWasRead() const override;

  bool MoveToFirstChild() override;
  bool MoveToNextSibling() override;
  bool MoveToChildSection(std::string_view pSectionName, TCreationOption pCreationOptions) override;
  void MoveToParentSection() override;
  void MoveToFirstLevelSection() override;
  bool SectionExists(std::string_view pSectionName) override;
  void EraseCurrentSection() override;
  void DeleteOption(std::string_view pVarName) override;

  bool ReadBool(std::string_view pVarName, bool& pValue) override;
  bool ReadInteger(std::string_view pVarName, std::int32_t& pValue) override;
  bool ReadInt64(std::string_view pVarName, std::int64_t& pValue) override;
  bool ReadFloat(std::string_view pVarName, double& pValue, bool pReadFromMetaData = false) override;
  bool ReadString(std::string_view pVarName, std::string& pValue) override;
  bool ReadStrings(std::vector<std::string>& pStrings) override;

  void WriteBool(std::string_view pVarName, bool pValue) override;
  void WriteInteger(std::string_view pVarName, std::int32_t pValue) override;
  void WriteInt64(std::string_view pVarName, std::int64_t pValue) override;
  void WriteFloat(std::string_view pVarName, double pValue, bool pWriteToMetaData = false) override;
  void WriteString(std::string_view pVarName, std::string_view pValue) override;
  void WriteStrings(const std::vector<std::string>& pStrings) override;

  void WriteObjectType(std::string_view pType) override;
  std::string ReadObjectType() override;
  std::string ReadCurrentName() override;

  // Replaces the document by one parsed from pXMLString (same failure rules as a file).
  void Assign(std::string_view pXMLString);
  // The root element as text; indented when pLineBreak.
  std::string GetXMLString(bool pLineBreak);

  const std::string& GetXMLFileName() const { return fXMLFileName; }
  // A name that differs without regard to case: creates its folder, takes the name and loads
  // the document again when the file's time stamp differs from the one last seen.
  void SetXMLFileName(const std::string& pFileName);
  bool GetXMLIndent() const { return fXMLIndent; }
  void SetXMLIndent(bool pValue);
  bool GetUseCDATA() const { return fUseCDATA; }
  void SetUseCDATA(bool pValue);
  std::int32_t GetNumberOfBackupFiles() const { return fNumberOfBackupFiles; }
  void SetNumberOfBackupFiles(std::int32_t pValue) { fNumberOfBackupFiles = pValue; }
  // The file holds a secret: it is written with these permission bits, and a save that finds
  // the content unchanged still takes any further bits off it.
  void SetPrivateFileMode(std::optional<std::uint32_t> pMode) { fPrivateFileMode = pMode; }
  bool GetRaiseFileWriteError() const { return fRaiseFileWriteError; }

  // The parser's reason (with position) when the loaded file was not well-formed; else empty.
  const std::string& LastXMLParseError() const { return fLastXMLParseError; }
  const std::optional<TXMLParseFailure>& LastParseFailure() const { return fParseFailure; }
  // Why and where the loaded file was refused for its encoding; none when it was not.
  const std::optional<TXMLParseFailure>& LastEncodingFailure() const { return fEncodingFailure; }
  // The system's reason when the file existed but could not be opened or read; else empty.
  const std::string& LastOpenError() const { return fLastOpenError; }
  // Whether a document is held (false only when the document could not be created).
  bool HasDocument() const { return fHasDocument; }

  // The serialised document exactly as a save writes it.
  std::string SerializeDocument();

 private:
  void LoadDocument();
  // Parses pBytes into the document; returns the encoding the parser read them in.
  pugi::xml_encoding ParseBytes(const std::string& pBytes, pugi::xml_encoding pEncoding);
  // Parses a file's bytes in the encoding they are in, or refuses them (fEncodingFailure).
  void ParseFileBytes(const std::string& pBytes);
  TSaveOutcome SaveDocument(bool pBackUpIfNeeded);
  // Copies the unreadable file aside; returns the copy's path, empty when there was no file.
  std::string KeepUnreadableFile();
  void Notice(TMessageLevel pLevel, const std::string& pText);
  pugi::xml_node GetRootNode();
  pugi::xml_node GetCurrentNode();
  pugi::xml_node FindValueNode(std::string_view pVarName);
  pugi::xml_node WritableValueNode(std::string_view pVarName);
  bool MoveToSingleSection(std::string_view pSectionName, TCreationOption pCreationOptions);
  bool ReadConverted(std::string_view pVarName, const char* pTypeName, const std::function<void(const std::string&)>& pConvert);
  void ReportConvertError(std::string_view pVarName, const std::exception& pError);

  bool fClearCollectionsOnReading = false;
  std::string fXMLFileName;
  pugi::xml_document fDocument;
  bool fHasDocument = false;
  pugi::xml_node fRootNode;
  pugi::xml_node fCurrentNode;
  std::optional<std::int64_t> fXMLFileLastChange;
  std::string fLastXMLParseError;
  std::optional<TXMLParseFailure> fParseFailure;
  std::optional<TXMLParseFailure> fEncodingFailure;
  std::string fLastOpenError;
  // What the file held when it was last loaded or saved (none: there was no file), so that a
  // save can tell whether someone else has written it since; not known after a file that could
  // not be read, or a change of the file name without a load.
  bool fFileOnDiskKnown = false;
  std::optional<std::string> fFileOnDisk;
  std::string fRootTagName;
  bool fXMLIndent = true;
  std::int32_t fNumberOfBackupFiles = 0;
  std::optional<std::uint32_t> fPrivateFileMode;
  TConvertExceptionEvent fOnConvertException;
  bool fUseCDATA = false;
  bool fExclusiveUsage = false;
  platform::TExclusiveFileLock fXMLStream;
  bool fRaiseFileWriteError = false;
  double fLastReadAppVersion = 0;
  // The file on disk was not well-formed when loaded: it is kept aside before a save replaces it.
  bool fKeepUnreadableFile = false;
  // What the last load found, for the notice of the save that writes the file anew.
  enum class TFileAtLoad { faRead, faMissing, faEmpty };
  TFileAtLoad fFileAtLoad = TFileAtLoad::faRead;
  TSettingsNoticeEvent fOnNotice;
};

}  // namespace qelvar
