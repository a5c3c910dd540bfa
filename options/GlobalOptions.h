#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "messages/MessageHandler.h"
#include "options/OptionsReaderWriter.h"
#include "support/CommandLine.h"
#include "support/DateTime.h"
#include "support/StringUtils.h"

namespace qelvar {

// A four-part version. A negative fMajor marks an absent version (-1.0.0.0).
struct TVersion {
  std::int32_t fMajor = -1;
  std::int32_t fMinor = 0;
  std::int32_t fRevision = 0;
  std::int32_t fBugfix = 0;
  std::string fExtraInfo;

  // fMajor + fMinor/10 + fRevision/100.
  double ToNumber() const;
  // Integer part, first decimal, the rest times ten rounded; 2.22 gives 2.2.2.0.
  static TVersion FromNumber(double pNumber);
  static TVersion Absent() { return TVersion{}; }
  bool IsAbsent() const { return fMajor < 0; }
  friend bool operator==(const TVersion&, const TVersion&) = default;
};

// The program's own version, as the settings files record it.
TVersion ProgramFileVersion();

enum TSaveBeforeDestroy { sbdNever, sbdIntelligent };
enum TUpdateLevel { ualRepaint, ualQuick, ualFull, ualConfigChanged };

// ---------------------------------------------------------------------------------------------
// Persisted properties.
//
// C++ has no published properties, so every settings class declares one table of the values
// it keeps in its file. Reading, writing, Assign and defaults all work from that table:
//
//   const TPropertyTable& TSpamdOptions::PersistedProperties() const {
//     static const TPropertyTable table = TPropertyTable::Extend(TZelGlobalOptions::BaseProperties(), {
//         Persisted("AllowTell", &TSpamdOptions::fAllowTell, false),
//         Persisted("ListenIP", &TSpamdOptions::fListenIP, std::string("127.0.0.1")),
//         Persisted("IsSomething", &TSpamdOptions::GetIsSomething),           // read only
//         Persisted("Foo", &TSpamdOptions::GetFoo, &TSpamdOptions::SetFoo),  // accessors
//     });
//     return table;
//   }
//
// Extend puts the class's own rows first and the base's after them, so that a new file lists
// the class's values in declaration order and the framework's `Tag` last. The type of a row
// follows the C++ type of its field or accessor: bool, std::int32_t, std::int64_t, double,
// TDateTime, std::string.
// ---------------------------------------------------------------------------------------------

class TZelGlobalOptions;

enum class TPropertyType { ptBoolean, ptInteger, ptInt64, ptFloat, ptDateTime, ptString };

using TPropertyValue = std::variant<bool, std::int32_t, std::int64_t, double, TDateTime, std::string>;

struct TPersistedProperty {
  std::string Name;
  TPropertyType Type = TPropertyType::ptString;
  // Reads the value through the class's read accessor (which may repair the stored value).
  std::function<TPropertyValue(TZelGlobalOptions&)> Get;
  // Assigns a value; empty for a read-only property (looked up when reading, never assigned).
  std::function<void(TZelGlobalOptions&, const TPropertyValue&)> Set;
  // Assigned by the framework's SetDefaultValues before the class's own defaults code runs.
  std::optional<TPropertyValue> Default;
  bool Stored = true;       // false: never written (and its element left alone)
  bool Deprecated = false;  // true: no longer read; its element is removed on saving

  bool IsReadOnly() const { return !Set; }
  // Modifiers for a row: Persisted(...).NotStored(), Persisted(...).MarkDeprecated().
  TPersistedProperty NotStored() && {
    Stored = false;
    return std::move(*this);
  }
  TPersistedProperty MarkDeprecated() && {
    Deprecated = true;
    return std::move(*this);
  }
};

class TPropertyTable {
 public:
  TPropertyTable() = default;
  TPropertyTable(std::initializer_list<TPersistedProperty> pRows) : fRows(pRows) {}
  // The class's own rows followed by those of its base.
  static TPropertyTable Extend(const TPropertyTable& pBase, std::initializer_list<TPersistedProperty> pOwnRows);

  const std::vector<TPersistedProperty>& Rows() const { return fRows; }
  // Row by name, without regard to case; nullptr when there is none.
  const TPersistedProperty* Find(std::string_view pName) const;

 private:
  std::vector<TPersistedProperty> fRows;
};

namespace detail {
template <typename T>
constexpr TPropertyType PropertyTypeOf() {
  if constexpr (std::is_same_v<T, bool>) return TPropertyType::ptBoolean;
  else if constexpr (std::is_same_v<T, std::int32_t>) return TPropertyType::ptInteger;
  else if constexpr (std::is_same_v<T, std::int64_t>) return TPropertyType::ptInt64;
  else if constexpr (std::is_same_v<T, double>) return TPropertyType::ptFloat;
  else if constexpr (std::is_same_v<T, TDateTime>) return TPropertyType::ptDateTime;
  else {
    static_assert(std::is_same_v<T, std::string>, "persisted properties are bool, int32, int64, double, TDateTime or std::string");
    return TPropertyType::ptString;
  }
}
}  // namespace detail

// A row over a field of the settings class, read and written directly.
template <class TOwner, typename T>
  requires(!std::is_function_v<T>)
TPersistedProperty Persisted(std::string pName, T TOwner::*pField,
                             std::type_identity_t<std::optional<T>> pDefault = std::nullopt) {
  TPersistedProperty row;
  row.Name = std::move(pName);
  row.Type = detail::PropertyTypeOf<T>();
  row.Get = [pField](TZelGlobalOptions& o) { return TPropertyValue(static_cast<TOwner&>(o).*pField); };
  row.Set = [pField](TZelGlobalOptions& o, const TPropertyValue& v) { static_cast<TOwner&>(o).*pField = std::get<T>(v); };
  if (pDefault) row.Default.emplace(std::in_place_type<T>, *pDefault);
  return row;
}

// A read-only row over a read accessor (const or not: an accessor may repair what it returns).
template <class TOwner, typename T, typename TGetter>
TPersistedProperty PersistedAccessor(std::string pName, TGetter pGetter) {
  TPersistedProperty row;
  row.Name = std::move(pName);
  row.Type = detail::PropertyTypeOf<T>();
  row.Get = [pGetter](TZelGlobalOptions& o) { return TPropertyValue(T((static_cast<TOwner&>(o).*pGetter)())); };
  return row;
}
template <class TOwner, typename R>
TPersistedProperty Persisted(std::string pName, R (TOwner::*pGetter)()) {
  return PersistedAccessor<TOwner, std::decay_t<R>>(std::move(pName), pGetter);
}
template <class TOwner, typename R>
TPersistedProperty Persisted(std::string pName, R (TOwner::*pGetter)() const) {
  return PersistedAccessor<TOwner, std::decay_t<R>>(std::move(pName), pGetter);
}

// A read/write row over a read accessor and a setter.
template <class TOwner, typename R, typename TGetter, typename A>
TPersistedProperty PersistedAccessors(std::string pName, TGetter pGetter, void (TOwner::*pSetter)(A),
                                      std::optional<std::decay_t<R>> pDefault) {
  using T = std::decay_t<R>;
  TPersistedProperty row = PersistedAccessor<TOwner, T>(std::move(pName), pGetter);
  row.Set = [pSetter](TZelGlobalOptions& o, const TPropertyValue& v) { (static_cast<TOwner&>(o).*pSetter)(std::get<T>(v)); };
  if (pDefault) row.Default.emplace(std::in_place_type<T>, *pDefault);
  return row;
}
template <class TOwner, typename R, typename A>
TPersistedProperty Persisted(std::string pName, R (TOwner::*pGetter)(), void (TOwner::*pSetter)(A),
                             std::optional<std::decay_t<R>> pDefault = std::nullopt) {
  return PersistedAccessors<TOwner, R>(std::move(pName), pGetter, pSetter, std::move(pDefault));
}
template <class TOwner, typename R, typename A>
TPersistedProperty Persisted(std::string pName, R (TOwner::*pGetter)() const, void (TOwner::*pSetter)(A),
                             std::optional<std::decay_t<R>> pDefault = std::nullopt) {
  return PersistedAccessors<TOwner, R>(std::move(pName), pGetter, pSetter, std::move(pDefault));
}

// ---------------------------------------------------------------------------------------------

// The update-check state kept with every settings object; written only when it differs from
// its defaults.
class TCheckForUpdateOptions {
 public:
  double LatestOnlineVersion = -1;
  TDateTime LastAutomaticCheckForUpdate{};
  bool CheckForUpdatesAutomatically = true;

  void SetDefaultValues() { *this = TCheckForUpdateOptions(); }
  bool IsEmpty() const;
  static constexpr std::string_view ClassName() { return "TCheckForUpdateOptions"; }
};

// How a settings object is made. The defaults are those of the short constructor.
struct TOptionsCreateParams {
  TSaveBeforeDestroy SaveOptionsBeforeDestroy = sbdIntelligent;
  bool DoSaveAsXML = true;
  std::string FileName = "GlobalOptions.config";
  std::int32_t NumberOfBackupFiles = 0;
  bool ReadOptionsAfterCreation = false;
};

struct TOptionsDeleter {
  void operator()(TZelGlobalOptions* pOptions) const;
};

// Settings objects are made with Create<T>(...) and held in this pointer: construction runs
// SetDefaultValues and ReadOptions once the object is whole (virtual calls reach the subclass),
// and freeing saves under SaveOptionsBeforeDestroy before the subclass part goes.
template <class T>
using TOptionsPtr = std::unique_ptr<T, TOptionsDeleter>;

// Base of every settings class: maps the table of persisted properties to an XML file
// through an IOptionsReaderWriter.
//
// A settings object, its reader/writer and its document are used by one thread at a time;
// only the update count and level change atomically. Failures to open or save the file are
// written to the system log (or raised, with RaiseFileWriteError) and never lose the values
// in memory.
class TZelGlobalOptions {
 public:
  // Builds a T (constructor T(const TOptionsCreateParams&)), assigns the defaults and, when
  // asked, reads the file.
  template <class T>
  static TOptionsPtr<T> Create(const TOptionsCreateParams& pParams = {}) {
    TOptionsPtr<T> result(new T(pParams));
    result->AfterConstruction();
    return result;
  }

  explicit TZelGlobalOptions(const TOptionsCreateParams& pParams);
  virtual ~TZelGlobalOptions();
  TZelGlobalOptions(const TZelGlobalOptions&) = delete;
  TZelGlobalOptions& operator=(const TZelGlobalOptions&) = delete;

  // The class name written to the root's Type attribute ("TQelvarOptions").
  virtual std::string_view ClassName() const { return "TZelGlobalOptions"; }
  // The persisted properties, own rows first and the framework's Tag last.
  virtual const TPropertyTable& PersistedProperties() const { return BaseProperties(); }
  static const TPropertyTable& BaseProperties();

  // Defaults: the base creates/resets the update-check state, sets MessageLevel and NOGUI and
  // then assigns every table default. Subclasses call it first, then set computed defaults.
  virtual void SetDefaultValues();
  // Reads the file into the properties; true when at least one property was found.
  virtual bool ReadOptions(bool pReadRegisteredObjects = false);
  // Writes every stored property and saves the file. A file that someone else (the
  // administrator) has changed since this object last read or wrote it is never written over:
  // it is taken as it is now, and gets only what this object has changed since (a value it set
  // or repaired, an element that neither version of the file has); every value changed in the
  // file stays as it was left there, and the object then holds the values of the file as saved.
  // A changed file that cannot be read now is left as it is (told).
  virtual void WriteOptions();
  // WriteOptions unless the command line forbids saving; true when it saved.
  bool WriteOptionsIfIntended();
  // Drops the reader/writer (and its document) and reads the file again from disk.
  virtual void Reload();
  // Defaults again; the next save writes a clean document.
  virtual void ResetToFactorySettings();
  // Copies every writable property of the table, the update-check state and Tag from pSource
  // (rows matched by name and type, so a base-class source fills what it has). The source's
  // read accessors run, so a repairing accessor may change the source.
  virtual void Assign(TZelGlobalOptions& pSource);

  void BeginUpdate();
  void EndUpdate();
  std::function<void(TZelGlobalOptions& pSender, TUpdateLevel pLevel)> OnChange;

  // Single values under an identifier of the caller's choice (at the root); writes mark the
  // object dirty so that an sbdNever object still saves its document when freed.
  bool ReadBool(std::string_view pIdent, bool pDefault);
  std::int32_t ReadInteger(std::string_view pIdent, std::int32_t pDefault);
  std::string ReadString(std::string_view pIdent, std::string_view pDefault);
  void WriteBool(std::string_view pIdent, bool pValue);
  void WriteInteger(std::string_view pIdent, std::int32_t pValue);
  void WriteString(std::string_view pIdent, std::string_view pValue);

  // File-related properties: changing any of them drops the reader/writer, so the next access
  // loads the file again.
  const std::string& GetXMLFileName() const { return fXMLFileName; }
  void SetXMLFileName(std::string_view pFileName);
  bool GetXMLIndent() const { return fXMLIndent; }
  void SetXMLIndent(bool pValue);
  std::int32_t GetNumberOfBackupFiles() const { return fNumberOfBackupFiles; }
  void SetNumberOfBackupFiles(std::int32_t pValue);
  bool GetRaiseFileWriteError() const { return fRaiseFileWriteError; }
  void SetRaiseFileWriteError(bool pValue);
  bool GetExclusiveUsage() const { return fExclusiveUsage; }
  void SetExclusiveUsage(bool pValue);
  bool GetClearCollectionsOnReading() const { return fClearCollectionsOnReading; }
  void SetClearCollectionsOnReading(bool pValue);
  const TConvertExceptionEvent& GetOnConvertException() const { return fOnConvertException; }
  void SetOnConvertException(TConvertExceptionEvent pHandler);

  TSaveBeforeDestroy GetSaveOptionsBeforeDestroy() const { return fSaveOptionsBeforeDestroy; }
  void SetSaveOptionsBeforeDestroy(TSaveBeforeDestroy pValue) { fSaveOptionsBeforeDestroy = pValue; }
  bool GetSaveAsXML() const { return !fXMLFileName.empty(); }
  const TVersion& GetCurrentVersion() const { return fCurrentVersion; }
  const TVersion& GetLastReadVersion() const { return fLastReadVersion; }
  const TVersion& GetLastReadAppVersion() const { return fLastReadAppVersion; }
  TDateTime GetLastReadTime() const { return fLastReadTime; }
  bool GetSettingsReseted() const { return fSettingsReseted; }
  TCheckForUpdateOptions& CheckForUpdateOptions() { return fCheckForUpdateOptions; }
  TMessageLevel GetMessageLevel() const { return fMessageLevel; }
  void SetMessageLevel(TMessageLevel pValue) { fMessageLevel = pValue; }
  bool GetNOGUI() const { return fNOGUI; }
  virtual void SetNOGUI(bool pValue) { fNOGUI = pValue; }
  std::int32_t GetTag() const { return fTag; }
  void SetTag(std::int32_t pValue) { fTag = pValue; }

  // The reader/writer, created (and the file loaded) on first access.
  IOptionsReaderWriter& ReaderWriter();
  void ReleaseReaderWriter();

  // Text of the last parse failure of the loaded file; empty when it was well-formed or absent.
  std::string LastXMLParseError();

 protected:
  // Makes the reader/writer; runs FileNotExistsHook first when the file is missing.
  virtual IOptionsReaderWriterPtr CreateReaderWriter();
  virtual void FileNotExistsHook() {}
  // The permission bits of a settings file that holds a secret (e.g. 0600); none: the file
  // keeps the mode it has (a new one 0644).
  virtual std::optional<std::uint32_t> PrivateFileMode() const { return std::nullopt; }
  // Runs when the object is freed, after the save.
  virtual void FinalizeValues();
  // Tells the administrator what became of this object's file or of one of its values
  // (WriteSettingsNotice). While the file is read, a notice that the previous reading gave
  // already is not given again: a file or value that stays unreadable is told once, not at
  // every reload, and told again once it has been readable in between.
  void Notice(TMessageLevel pLevel, const std::string& pText);

 private:
  friend struct TOptionsDeleter;
  void AfterConstruction();
  void BeforeDestruction();
  // What the file held for a property when this object last read or wrote it: the text of its
  // element (none: there was no element) and the value it gave (none: no element, or a text
  // that could not be converted).
  struct TValueInFile {
    std::optional<std::string> Text;
    std::optional<TPropertyValue> Value;
  };
  using TValuesToWrite = std::vector<std::pair<const TPersistedProperty*, TPropertyValue>>;

  void ReadProperty(IOptionsReaderWriter& pReader, const TPersistedProperty& pRow, bool& pFound);
  // Puts the values into the document; with pOnlyOwnChanges, only those that the merge rule of
  // WriteOptions gives this object.
  void WriteDocument(IOptionsReaderWriter& pWriter, const TValuesToWrite& pValues, bool pOnlyOwnChanges);
  bool IsOwnChange(IOptionsReaderWriter& pWriter, const TPersistedProperty& pRow, const TPropertyValue& pValue) const;
  void RememberValuesInFile(IOptionsReaderWriter& pWriter, const TValuesToWrite& pValues);
  std::string ResolveFileName(std::string_view pFileName) const;
  void WriteProperty(IOptionsReaderWriter& pWriter, const TPersistedProperty& pRow, const TPropertyValue& pValue);
  void ReadCheckForUpdateOptions(IOptionsReaderWriter& pReader);
  void WriteCheckForUpdateOptions(IOptionsReaderWriter& pWriter);

  IOptionsReaderWriterPtr fOptionsReaderWriter;
  bool fClearCollectionsOnReading = false;
  bool fReadOptionsAfterCreate = false;
  TSaveBeforeDestroy fSaveOptionsBeforeDestroy = sbdIntelligent;
  bool fXMLIsDirty = false;
  std::atomic<std::int32_t> fUpdateCount{0};
  std::atomic<int> fHighestUpdateLevel{ualRepaint};
  std::string fXMLFileName;
  bool fXMLIndent = true;
  std::int32_t fNumberOfBackupFiles = 0;
  bool fSettingsReseted = false;
  bool fExclusiveUsage = false;
  bool fRaiseFileWriteError = false;
  TVersion fCurrentVersion{2, 0, 0, 0, ""};
  TVersion fLastReadVersion;
  TVersion fLastReadAppVersion;
  TVersion fCurrentAppVersion;
  TDateTime fLastReadTime;
  TConvertExceptionEvent fOnConvertException;
  TCheckForUpdateOptions fCheckForUpdateOptions;
  TMessageLevel fMessageLevel = mlSilent;
  std::map<std::string, std::int32_t> fDoNotAskAgainList;
  bool fNOGUI = false;
  bool fStartWithCleanDocument = false;
  // The notices of the reading in progress (nullptr outside ReadOptions) and of the last one.
  std::set<std::string>* fNoticesOfThisReading = nullptr;
  std::set<std::string> fNoticesOfLastReading;
  // By property name; empty before the first reading or writing.
  std::map<std::string, TValueInFile> fValuesInFile;
  std::string fComponentName = "GlobalOptions";
  std::int32_t fTag = 0;
};

// Whether the command line allows writing settings files: "SaveSettings" wins; otherwise
// "NOGUI", "INSTALL" or "ForgetSettings" forbid it.
bool SettingsWriteIntended(const TCommandLine& pCommandLine);

// The command line the settings framework follows: "NOGUI" (SetDefaultValues) and the write rule
// of WriteOptionsIfIntended. The program sets it once at its start, before it makes any settings
// object; until then it is empty (no switch: every settings file may be written). It keeps no
// password. Safe for concurrent use by multiple threads.
void SetSettingsCommandLine(const TCommandLine& pCommandLine);
TCommandLine SettingsCommandLine();

// The settings framework's command line for the life of the object, the one before afterwards
// (tests).
class TScopedSettingsCommandLine {
 public:
  explicit TScopedSettingsCommandLine(const TCommandLine& pCommandLine);
  ~TScopedSettingsCommandLine();
  TScopedSettingsCommandLine(const TScopedSettingsCommandLine&) = delete;
  TScopedSettingsCommandLine& operator=(const TScopedSettingsCommandLine&) = delete;

 private:
  TCommandLine fPrevious;
};

}  // namespace qelvar
