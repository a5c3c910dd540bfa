/*
 * Implements the base settings object. Each derived class describes its persisted values in a
 * property table of named, typed rows with getters, setters and defaults. Reading walks the table
 * through a lazily made XML reader/writer and remembers each element's text and value
 * (fValuesInFile). On a save that finds the file changed since it was read, this lets only the
 * object's own changes be merged into the administrator's edit. AfterConstruction and
 * BeforeDestruction bracket the object's life, with TOptionsDeleter calling the latter before
 * delete. A process-wide copy of the settings command line, guarded by a mutex, decides whether
 * saves are intended.
 */
#include "options/GlobalOptions.h"

#include <cmath>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "support/Application.h"
#include "messages/MessageManager.h"
#include "options/SettingsLog.h"
#include "options/XMLOptionsReaderWriter.h"
#include "platform/Environment.h"
#include "support/PathUtils.h"
#include "support/Translation.h"
#include "support/StringUtils.h"

namespace qelvar {
namespace {

// "2.2.2.77" → 2.22: the first two parts joined by ".", directly followed by the third; -1
// when the version cannot be turned into a number.
double AppVersionNumber(const TVersion& pVersion) {
  // Only these three parts are checked; the major part is formatted whatever its value.
  if (pVersion.IsAbsent() || pVersion.fMinor < 0 || pVersion.fRevision < 0) return -1;
  try {
    // Major 3, minor 1, revision 12 give the text "3.112" and so 3.112; a text ToFloat cannot
    // convert gives -1.
    return xmlvalue::ToFloat(fmt::format("{}.{}{}", pVersion.fMajor, pVersion.fMinor, pVersion.fRevision));
  } catch (const EConvertError&) {
    return -1;
  }
}

// Brackets a reading with BeginUpdate and EndUpdate, so that OnChange fires once at the end, even
// when the reading throws.
class TUpdateScope {
 public:
  explicit TUpdateScope(TZelGlobalOptions& pOptions) : fOptions(pOptions) { fOptions.BeginUpdate(); }
  ~TUpdateScope() {
    try {
      fOptions.EndUpdate();
    } catch (...) {
      // An OnChange handler that throws must not turn into a second exception in flight.
    }
  }

 private:
  TZelGlobalOptions& fOptions;
};

}  // namespace

// --- TVersion --------------------------------------------------------------------------------

double TVersion::ToNumber() const { return fMajor + fMinor / 10.0 + fRevision / 100.0; }

// Inverse of ToNumber for one-digit minor and revision: 2.34 gives major 2 and rest 0.34, minor
// trunc(3.4) = 3, rest 0.4, revision lround(4.0) = 4.
TVersion TVersion::FromNumber(double pNumber) {
  TVersion version;
  const double major = std::trunc(pNumber);
  double rest = pNumber - major;
  // The small addend keeps a product such as 2.9999999 from truncating to 2 where the number meant
  // 3.
  const double minor = std::trunc(rest * 10.0 + 1e-9);
  rest = rest * 10.0 - minor;
  version.fMajor = static_cast<std::int32_t>(major);
  version.fMinor = static_cast<std::int32_t>(minor);
  version.fRevision = static_cast<std::int32_t>(std::lround(rest * 10.0));
  return version;
}

// Splits the executable's file version at "." and fills up to four parts; parts not given stay 0,
// so "5.1" gives 5.1.0.0. Any part that is not an integer makes the whole version absent.
TVersion ProgramFileVersion() {
  TVersion version{0, 0, 0, 0, ""};
  std::int32_t* parts[] = {&version.fMajor, &version.fMinor, &version.fRevision, &version.fBugfix};
  const TStringList items = SplitQuoted(TApplication::FileVersion(), '.', true, false);
  for (std::size_t i = 0; i < items.size() && i < 4; ++i) {
    try {
      *parts[i] = xmlvalue::ToInt32(items[i]);
    } catch (const EConvertError&) {
      return TVersion::Absent();
    }
  }
  return version;
}

// --- property table --------------------------------------------------------------------------

TPropertyTable TPropertyTable::Extend(const TPropertyTable& pBase, std::initializer_list<TPersistedProperty> pOwnRows) {
  // Own rows come first and the base rows after them, so Find, which takes the first match,
  // prefers a derived row over a base row of the same name.
  TPropertyTable table(pOwnRows);
  table.fRows.insert(table.fRows.end(), pBase.fRows.begin(), pBase.fRows.end());
  return table;
}

// Compares names without regard to case; returns null when no row matches.
const TPersistedProperty* TPropertyTable::Find(std::string_view pName) const {
  for (const auto& row : fRows)
    if (SameText(row.Name, pName)) return &row;
  return nullptr;
}

bool TCheckForUpdateOptions::IsEmpty() const {
  // When all three fields hold exactly these values, WriteCheckForUpdateOptions writes no section.
  return LatestOnlineVersion == -1 && LastAutomaticCheckForUpdate.Value == 0 && CheckForUpdatesAutomatically;
}

// BeforeDestruction runs before delete, while the derived parts of the object still exist, so its
// save still sees the derived properties; a null pointer is ignored.
void TOptionsDeleter::operator()(TZelGlobalOptions* pOptions) const {
  if (pOptions == nullptr) return;
  pOptions->BeforeDestruction();
  delete pOptions;
}

// --- TZelGlobalOptions -----------------------------------------------------------------------

const TPropertyTable& TZelGlobalOptions::BaseProperties() {
  // A function-local static: the table is built once, on first use.
  static const TPropertyTable table{Persisted("Tag", &TZelGlobalOptions::fTag, std::int32_t{0})};
  return table;
}

TZelGlobalOptions::TZelGlobalOptions(const TOptionsCreateParams& pParams)
    : fReadOptionsAfterCreate(pParams.ReadOptionsAfterCreation),
      fSaveOptionsBeforeDestroy(pParams.SaveOptionsBeforeDestroy),
      fNumberOfBackupFiles(pParams.NumberOfBackupFiles),
      fLastReadVersion(TVersion::Absent()),
      fLastReadAppVersion(TVersion::Absent()),
      fCurrentAppVersion(TVersion::Absent()) {
  // Without DoSaveAsXML the file name stays empty, and the constructor makes no reader/writer.
  if (pParams.DoSaveAsXML) SetXMLFileName(pParams.FileName);
}

TZelGlobalOptions::~TZelGlobalOptions() = default;

// Defaults are set first, so that every value the file does not hold keeps its default after the
// reading.
void TZelGlobalOptions::AfterConstruction() {
  SetDefaultValues();
  if (fReadOptionsAfterCreate) ReadOptions(false);
}

// With sbdIntelligent the full property set is saved, but only when the command line intends a
// save. Any other mode, sbdNever included, only flushes what the single-value writers left pending
// (fXMLIsDirty).
void TZelGlobalOptions::BeforeDestruction() {
  // Freeing must never throw: a failed save is reported and the object goes anyway.
  try {
    if (fSaveOptionsBeforeDestroy == sbdIntelligent) {
      if (GetSaveAsXML()) WriteOptionsIfIntended();
    } else if (fXMLIsDirty && GetSaveAsXML()) {
      if (ReaderWriter().EnsureWriteSettings(true) == soFileChanged)
        Notice(mlWarning, FormatMessage(Tr("The settings file \"%s\" has been changed while the program was using it; "
                                           "it is left as it is, without the values the program had for it."),
                                        TParams{fXMLFileName}));
    }
  } catch (const std::exception& error) {
    Notice(mlError, FormatMessage("Failed to save the settings file \"%s\".", TParams{fXMLFileName}) + " " + error.what());
  }
  try {
    // Runs whether or not the save above failed; its own failures are dropped so that freeing
    // never throws.
    FinalizeValues();
  } catch (...) {
  }
}

void TZelGlobalOptions::FinalizeValues() {
  fCheckForUpdateOptions.SetDefaultValues();
  fDoNotAskAgainList.clear();
}

void TZelGlobalOptions::SetDefaultValues() {
  fCheckForUpdateOptions.SetDefaultValues();
  fDoNotAskAgainList.clear();
  fMessageLevel = mlSilent;
  // The copy of the settings command line decides the NOGUI flag, so a reset keeps following the
  // process's switches.
  SetNOGUI(SettingsCommandLine().NoGui);
  // Rows without a default or without a setter keep whatever value they hold.
  for (const auto& row : PersistedProperties().Rows())
    if (row.Default && row.Set) row.Set(*this, *row.Default);
}

// A name with a folder part is used as given. A bare name is taken beside the executable when such
// a file exists there. Otherwise "Service.config" becomes UserConfigFolder/ZEL
// Software/Qelvar/Service.config.
std::string TZelGlobalOptions::ResolveFileName(std::string_view pFileName) const {
  if (HasFolderPart(pFileName)) return std::string(pFileName);
  const std::string besideProgram = platform::ModuleFolder() + std::string(pFileName);
  std::error_code error;
  if (!platform::ModuleFolder().empty() && std::filesystem::exists(ToPath(besideProgram), error)) return besideProgram;
  // The program's own folder under the user's configuration folder, the counterpart of the
  // machine-wide "ZEL Software/Qelvar" folder.
  return TPath::Combine(std::vector<std::string>{platform::UserConfigFolder(), "ZEL Software", "Qelvar", std::string(pFileName)});
}

void TZelGlobalOptions::SetXMLFileName(std::string_view pFileName) {
  // A name differing only in case keeps the current reader and the remembered values.
  if (SameText(pFileName, fXMLFileName)) return;
  fXMLFileName = pFileName.empty() ? std::string() : ResolveFileName(pFileName);
  // The remembered texts belong to the old file, and releasing the reader makes the next access
  // open the new one.
  fValuesInFile.clear();
  ReleaseReaderWriter();
}

// These setters release the reader/writer, because its settings are fixed when CreateReaderWriter
// builds it; the next access builds one with the new value.
void TZelGlobalOptions::SetXMLIndent(bool pValue) {
  fXMLIndent = pValue;
  ReleaseReaderWriter();
}

void TZelGlobalOptions::SetNumberOfBackupFiles(std::int32_t pValue) {
  fNumberOfBackupFiles = pValue;
  ReleaseReaderWriter();
}

void TZelGlobalOptions::SetRaiseFileWriteError(bool pValue) {
  fRaiseFileWriteError = pValue;
  ReleaseReaderWriter();
}

void TZelGlobalOptions::SetExclusiveUsage(bool pValue) {
  fExclusiveUsage = pValue;
  ReleaseReaderWriter();
}

void TZelGlobalOptions::SetClearCollectionsOnReading(bool pValue) {
  fClearCollectionsOnReading = pValue;
  ReleaseReaderWriter();
}

void TZelGlobalOptions::SetOnConvertException(TConvertExceptionEvent pHandler) {
  fOnConvertException = std::move(pHandler);
  // Also passed to a reader that already exists, since CreateReaderWriter only hands the handler
  // to new ones.
  if (fOptionsReaderWriter) fOptionsReaderWriter->SetOnConvertException(fOnConvertException);
}

IOptionsReaderWriterPtr TZelGlobalOptions::CreateReaderWriter() {
  std::error_code error;
  // The hook runs before the reader is built, so that whatever it does to the missing file is what
  // the reader then finds.
  if (!fXMLFileName.empty() && !std::filesystem::exists(ToPath(fXMLFileName), error)) FileNotExistsHook();
  auto readerWriter = std::make_shared<TXMLOptionsReaderWriter>(
      fXMLFileName, fComponentName, fExclusiveUsage, fRaiseFileWriteError, fNumberOfBackupFiles, fXMLIndent,
      [this](TMessageLevel pLevel, const std::string& pText) { Notice(pLevel, pText); });
  // After ResetToFactorySettings, the first reader starts from an empty root element instead of
  // the file's content; the flag is cleared, so only that one reader does.
  if (fStartWithCleanDocument) {
    readerWriter->Assign("<" + fComponentName + "/>");
    fStartWithCleanDocument = false;
  }
  if (fOnConvertException) readerWriter->SetOnConvertException(fOnConvertException);
  readerWriter->SetClearCollectionsOnReading(fClearCollectionsOnReading);
  readerWriter->SetPrivateFileMode(PrivateFileMode());
  return readerWriter;
}

// Made on first use and kept until one of the setters, Reload, a reset or a merged save releases
// it.
IOptionsReaderWriter& TZelGlobalOptions::ReaderWriter() {
  if (!fOptionsReaderWriter) fOptionsReaderWriter = CreateReaderWriter();
  return *fOptionsReaderWriter;
}

void TZelGlobalOptions::ReleaseReaderWriter() { fOptionsReaderWriter.reset(); }

std::string TZelGlobalOptions::LastXMLParseError() {
  auto* xml = dynamic_cast<TXMLOptionsReaderWriter*>(&ReaderWriter());
  return xml != nullptr ? xml->LastXMLParseError() : std::string();
}

// --- reading ---------------------------------------------------------------------------------

void TZelGlobalOptions::ReadProperty(IOptionsReaderWriter& pReader, const TPersistedProperty& pRow, bool& pFound) {
  // A date-time is stored as a float and read through ReadFloat. The raw text is read separately,
  // so fValuesInFile remembers an element whose text did not convert as well: text set, value
  // empty.
  bool found = false;
  TPropertyValue value;
  switch (pRow.Type) {
    case TPropertyType::ptBoolean: {
      bool v = false;
      found = pReader.ReadBool(pRow.Name, v);
      value = v;
      break;
    }
    case TPropertyType::ptInteger: {
      std::int32_t v = 0;
      found = pReader.ReadInteger(pRow.Name, v);
      value = v;
      break;
    }
    case TPropertyType::ptInt64: {
      std::int64_t v = 0;
      found = pReader.ReadInt64(pRow.Name, v);
      value = v;
      break;
    }
    case TPropertyType::ptFloat: {
      double v = 0;
      found = pReader.ReadFloat(pRow.Name, v);
      value = v;
      break;
    }
    case TPropertyType::ptDateTime: {
      double v = 0;
      found = pReader.ReadFloat(pRow.Name, v);
      value = TDateTime(v);
      break;
    }
    case TPropertyType::ptString: {
      std::string v;
      found = pReader.ReadString(pRow.Name, v);
      value = std::move(v);
      break;
    }
  }
  TValueInFile& inFile = fValuesInFile[pRow.Name];
  // The entry is reset for every row, so an element that is gone from the file leaves no text from
  // an earlier reading.
  inFile = {};
  if (std::string text; pReader.ReadString(pRow.Name, text)) inFile.Text = std::move(text);
  if (!found) return;
  inFile.Value = value;
  // pFound is only ever set, never cleared, so after the loop in ReadOptions it tells whether any
  // row was found.
  pFound = true;
  if (pRow.Set) pRow.Set(*this, value);
}

void TZelGlobalOptions::ReadCheckForUpdateOptions(IOptionsReaderWriter& pReader) {
  // coNever: without the section nothing is read and no section is made, and the current values
  // stay as they are.
  if (!pReader.MoveToChildSection("CheckForUpdateOptions", coNever)) return;
  double number = 0;
  bool flag = false;
  if (pReader.ReadFloat("LatestOnlineVersion", number)) fCheckForUpdateOptions.LatestOnlineVersion = number;
  if (pReader.ReadFloat("LastAutomaticCheckForUpdate", number))
    fCheckForUpdateOptions.LastAutomaticCheckForUpdate = TDateTime(number);
  if (pReader.ReadBool("CheckForUpdatesAutomatically", flag)) fCheckForUpdateOptions.CheckForUpdatesAutomatically = flag;
  pReader.MoveToParentSection();
}

// During a reading, a notice that the previous reading already gave is recorded but not written
// again, so repeated reloads of the same file do not repeat the same warning. Outside a reading
// every notice is written.
void TZelGlobalOptions::Notice(TMessageLevel pLevel, const std::string& pText) {
  if (fNoticesOfThisReading != nullptr) {
    fNoticesOfThisReading->insert(pText);
    if (fNoticesOfLastReading.contains(pText)) return;
  }
  WriteSettingsNotice(pLevel, pText);
}

// The parameter is not used. The reading guard is declared before the update scope, so it is
// destroyed after it; notices raised by OnChange handlers during EndUpdate still count to this
// reading.
bool TZelGlobalOptions::ReadOptions(bool) {
  // The notices of this reading replace those of the last one when it ends, however it ends.
  class TReading {
   public:
    explicit TReading(TZelGlobalOptions& pOptions) : fOptions(pOptions) { fOptions.fNoticesOfThisReading = &fNotices; }
    ~TReading() {
      fOptions.fNoticesOfLastReading = std::move(fNotices);
      fOptions.fNoticesOfThisReading = nullptr;
    }
    TReading(const TReading&) = delete;
    TReading& operator=(const TReading&) = delete;

   private:
    TZelGlobalOptions& fOptions;
    std::set<std::string> fNotices;
  } reading(*this);
  TUpdateScope update(*this);
  IOptionsReaderWriter& reader = ReaderWriter();
  reader.MoveToFirstLevelSection();
  double number = 0;
  // Without a stored "Version" the file is taken to be of the current version, while a missing
  // "AppVersion" keeps the value read last.
  fLastReadVersion = reader.ReadFloat("Version", number, true) ? TVersion::FromNumber(number) : fCurrentVersion;
  if (reader.ReadFloat("AppVersion", number, true)) fLastReadAppVersion = TVersion::FromNumber(number);
  ReadCheckForUpdateOptions(reader);
  // ReadCheckForUpdateOptions leaves the reader in the first-level section only when the child
  // section exists, so the position is set again here.
  reader.MoveToFirstLevelSection();
  bool found = false;
  fValuesInFile.clear();
  for (const auto& row : PersistedProperties().Rows()) {
    // Deprecated rows are never read; WriteDocument deletes their elements instead.
    if (row.Deprecated) continue;
    ReadProperty(reader, row, found);
  }
  // Registered objects and properties are not offered by this program's settings.
  fLastReadTime = TDateTime::Now();
  return found;
}

// --- writing ---------------------------------------------------------------------------------

void TZelGlobalOptions::WriteProperty(IOptionsReaderWriter& pWriter, const TPersistedProperty& pRow,
                                      const TPropertyValue& value) {
  // The value must hold the alternative of the row's type; otherwise std::get throws
  // std::bad_variant_access.
  switch (pRow.Type) {
    case TPropertyType::ptBoolean: pWriter.WriteBool(pRow.Name, std::get<bool>(value)); break;
    case TPropertyType::ptInteger: pWriter.WriteInteger(pRow.Name, std::get<std::int32_t>(value)); break;
    case TPropertyType::ptInt64: pWriter.WriteInt64(pRow.Name, std::get<std::int64_t>(value)); break;
    case TPropertyType::ptFloat: pWriter.WriteFloat(pRow.Name, std::get<double>(value)); break;
    case TPropertyType::ptDateTime: pWriter.WriteFloat(pRow.Name, std::get<TDateTime>(value).Value); break;
    case TPropertyType::ptString: pWriter.WriteString(pRow.Name, std::get<std::string>(value)); break;
  }
}

void TZelGlobalOptions::WriteCheckForUpdateOptions(IOptionsReaderWriter& pWriter) {
  if (fCheckForUpdateOptions.IsEmpty()) return;
  pWriter.MoveToChildSection("CheckForUpdateOptions", coIfNotExists);
  pWriter.WriteObjectType(TCheckForUpdateOptions::ClassName());
  pWriter.WriteFloat("LatestOnlineVersion", fCheckForUpdateOptions.LatestOnlineVersion);
  pWriter.WriteFloat("LastAutomaticCheckForUpdate", fCheckForUpdateOptions.LastAutomaticCheckForUpdate.Value);
  pWriter.WriteBool("CheckForUpdatesAutomatically", fCheckForUpdateOptions.CheckForUpdatesAutomatically);
  // Goes back to the first-level section, which is where WriteDocument continues.
  pWriter.MoveToFirstLevelSection();
}

// pValues holds one entry per row that is stored and not deprecated, in table order, as
// WriteOptions builds it; the iterator therefore advances only on such rows and stays in step with
// the table.
void TZelGlobalOptions::WriteDocument(IOptionsReaderWriter& pWriter, const TValuesToWrite& pValues,
                                      bool pOnlyOwnChanges) {
  pWriter.MoveToFirstLevelSection();
  // Found out once and then kept; an absent program version is written as -1.
  if (fCurrentAppVersion.IsAbsent()) fCurrentAppVersion = ProgramFileVersion();
  pWriter.WriteFloat("Version", fCurrentVersion.ToNumber(), true);
  pWriter.WriteFloat("AppVersion", AppVersionNumber(fCurrentAppVersion), true);
  WriteCheckForUpdateOptions(pWriter);
  pWriter.WriteObjectType(ClassName());
  auto value = pValues.begin();
  for (const auto& row : PersistedProperties().Rows()) {
    if (row.Deprecated) {
      pWriter.DeleteOption(row.Name);
    } else if (row.Stored) {
      if (!pOnlyOwnChanges || IsOwnChange(pWriter, row, value->second)) WriteProperty(pWriter, row, value->second);
      ++value;
    }
  }
}

// Say the file held "5" when read and the object read 5. If the file now says "7", the
// administrator changed it and this returns false. If it still says "5" and the object holds 6, it
// returns true. If it still says "5" and the object holds 5, there is nothing to write.
bool TZelGlobalOptions::IsOwnChange(IOptionsReaderWriter& pWriter, const TPersistedProperty& pRow,
                                    const TPropertyValue& pValue) const {
  std::optional<std::string> now;
  if (std::string text; pWriter.ReadString(pRow.Name, text)) now = std::move(text);
  const auto known = fValuesInFile.find(pRow.Name);
  const TValueInFile before = known != fValuesInFile.end() ? known->second : TValueInFile{};
  // Changed in the file: the administrator's, whatever this object holds.
  if (now != before.Text) return false;
  // In neither version of the file: added as to a new file.
  if (!now) return true;
  // An element that was in the file but whose text did not convert has no remembered value, and so
  // is always written.
  return !before.Value || *before.Value != pValue;
}

// After a successful save, the texts the writer now holds and the values just written become the
// baseline for the next IsOwnChange.
void TZelGlobalOptions::RememberValuesInFile(IOptionsReaderWriter& pWriter, const TValuesToWrite& pValues) {
  fValuesInFile.clear();
  pWriter.MoveToFirstLevelSection();
  for (const auto& [row, value] : pValues) {
    TValueInFile& inFile = fValuesInFile[row->Name];
    if (std::string text; pWriter.ReadString(row->Name, text)) inFile.Text = std::move(text);
    inFile.Value = value;
  }
}

// Writes every value, then saves. When the file changed since it was read, it re-opens the file as
// it is now and writes only this object's own changes into it, up to three times. When a merge is
// saved, the file is read again so that both sides' values are in force.
void TZelGlobalOptions::WriteOptions() {
  // Each value is taken once: a read accessor may repair what it returns.
  TValuesToWrite values;
  for (const auto& row : PersistedProperties().Rows())
    if (!row.Deprecated && row.Stored) values.emplace_back(&row, row.Get(*this));
  IOptionsReaderWriter* writer = &ReaderWriter();
  WriteDocument(*writer, values, false);
  TSaveOutcome outcome = writer->EnsureWriteSettings(true);
  // Cleared whatever the outcome, so BeforeDestruction does not try the same save again.
  fXMLIsDirty = false;
  if (outcome == soSaved) {
    RememberValuesInFile(*writer, values);
    return;
  }
  // Changed since it was read (an administrator's edit while the program ran): the file as it is
  // now takes this object's own changes. Tried again should it change once more meanwhile.
  constexpr int kMergeAttempts = 3;
  for (int attempt = 0; attempt < kMergeAttempts && outcome == soFileChanged; ++attempt) {
    // Held so that it can be restored when the fresh reader cannot read the file.
    IOptionsReaderWriterPtr previous = fOptionsReaderWriter;
    ReleaseReaderWriter();
    writer = &ReaderWriter();
    if (!writer->FileWasRead()) {
      // Kept with what it last saw, so that a later save does not take the file now on disk
      // for one it has read (and replace it as unreadable) before a reading has told about it.
      fOptionsReaderWriter = std::move(previous);
      break;
    }
    WriteDocument(*writer, values, true);
    outcome = writer->EnsureWriteSettings(true);
  }
  // Still changed after the last attempt: the warning is given and nothing is read back, so the
  // values in use stay.
  if (outcome == soFileChanged) {
    Notice(mlWarning, FormatMessage(Tr("The settings file \"%s\" has been changed while the program was using it, and "
                                       "could not be taken as it is now; it is left as it is, and the settings in use "
                                       "stay in force."),
                                    TParams{fXMLFileName}));
    return;
  }
  // What the file holds now is in force: the administrator's values as well as this object's.
  if (outcome == soSaved) ReadOptions(false);
}

bool TZelGlobalOptions::WriteOptionsIfIntended() {
  // Returns false without writing when the command line does not intend a save.
  if (!SettingsWriteIntended(SettingsCommandLine())) return false;
  WriteOptions();
  return true;
}

void TZelGlobalOptions::Reload() {
  // Released first, so that the file is opened and read afresh instead of from the document in
  // memory.
  ReleaseReaderWriter();
  ReadOptions(false);
}

void TZelGlobalOptions::ResetToFactorySettings() {
  SetDefaultValues();
  // Nothing of the file counts as read: a clean document is what this object means to write.
  fValuesInFile.clear();
  fSettingsReseted = true;
  ReleaseReaderWriter();
  // Set after the release, so the next reader made starts from an empty document and the next save
  // writes defaults only.
  fStartWithCleanDocument = true;
}

void TZelGlobalOptions::Assign(TZelGlobalOptions& pSource) {
  if (&pSource == this) return;
  // Values go across by row name, compared without regard to case, and only when both rows have
  // the same type; rows without a setter or without a matching source row keep their value.
  // Assigning an object to itself does nothing.
  const TPropertyTable& sourceTable = pSource.PersistedProperties();
  for (const auto& row : PersistedProperties().Rows()) {
    if (!row.Set) continue;
    const TPersistedProperty* sourceRow = sourceTable.Find(row.Name);
    if (sourceRow == nullptr || sourceRow->Type != row.Type) continue;
    row.Set(*this, sourceRow->Get(pSource));
  }
  fCheckForUpdateOptions = pSource.fCheckForUpdateOptions;
}

// --- update bracketing -----------------------------------------------------------------------

void TZelGlobalOptions::BeginUpdate() { fUpdateCount.fetch_add(1); }

void TZelGlobalOptions::EndUpdate() {
  // fetch_sub returns the count before the decrement, so only the outermost EndUpdate, taking it
  // from 1 to 0, goes on; from 2 to 1 it returns.
  if (fUpdateCount.fetch_sub(1) != 1) return;
  // The highest level collected during the update is handed to OnChange and, in the same step,
  // reset to ualRepaint for the next update.
  const auto level = static_cast<TUpdateLevel>(fHighestUpdateLevel.exchange(ualRepaint));
  if (OnChange) OnChange(*this, level);
}

// --- single values ---------------------------------------------------------------------------

bool TZelGlobalOptions::ReadBool(std::string_view pIdent, bool pDefault) {
  // The single-value readers always start from the first-level section and give the default when
  // the element is missing or unreadable.
  IOptionsReaderWriter& reader = ReaderWriter();
  reader.MoveToFirstLevelSection();
  bool value = false;
  return reader.ReadBool(pIdent, value) ? value : pDefault;
}

std::int32_t TZelGlobalOptions::ReadInteger(std::string_view pIdent, std::int32_t pDefault) {
  IOptionsReaderWriter& reader = ReaderWriter();
  reader.MoveToFirstLevelSection();
  std::int32_t value = 0;
  return reader.ReadInteger(pIdent, value) ? value : pDefault;
}

std::string TZelGlobalOptions::ReadString(std::string_view pIdent, std::string_view pDefault) {
  IOptionsReaderWriter& reader = ReaderWriter();
  reader.MoveToFirstLevelSection();
  std::string value;
  return reader.ReadString(pIdent, value) ? value : std::string(pDefault);
}

void TZelGlobalOptions::WriteBool(std::string_view pIdent, bool pValue) {
  IOptionsReaderWriter& writer = ReaderWriter();
  writer.MoveToFirstLevelSection();
  writer.WriteBool(pIdent, pValue);
  // Marks the document as pending, so that BeforeDestruction saves it outside the sbdIntelligent
  // mode.
  fXMLIsDirty = true;
}

void TZelGlobalOptions::WriteInteger(std::string_view pIdent, std::int32_t pValue) {
  IOptionsReaderWriter& writer = ReaderWriter();
  writer.MoveToFirstLevelSection();
  writer.WriteInteger(pIdent, pValue);
  fXMLIsDirty = true;
}

void TZelGlobalOptions::WriteString(std::string_view pIdent, std::string_view pValue) {
  IOptionsReaderWriter& writer = ReaderWriter();
  writer.MoveToFirstLevelSection();
  writer.WriteString(pIdent, pValue);
  fXMLIsDirty = true;
}

// --- command line ----------------------------------------------------------------------------

bool SettingsWriteIntended(const TCommandLine& pCommandLine) {
  // SaveSettings wins over everything else: NOGUI with SaveSettings still writes. Without it,
  // NOGUI, Install or ForgetSettings each suppress writing.
  if (pCommandLine.SaveSettings) return true;
  return !pCommandLine.NoGui && !pCommandLine.Install && !pCommandLine.ForgetSettings;
}

namespace {

std::mutex gSettingsCommandLineLock;
TCommandLine gSettingsCommandLine;

}  // namespace

void SetSettingsCommandLine(const TCommandLine& pCommandLine) {
  std::lock_guard lock(gSettingsCommandLineLock);
  gSettingsCommandLine = pCommandLine;
  // Cleared in the stored copy, so SettingsCommandLine never hands a password out.
  gSettingsCommandLine.Password.reset();  // nothing here needs it
}

TCommandLine SettingsCommandLine() {
  std::lock_guard lock(gSettingsCommandLineLock);
  // Returns a copy taken under the lock, so the caller never sees a half-replaced command line.
  return gSettingsCommandLine;
}

// Keeps the command line in force before it and puts it back on destruction; the scopes are meant
// to nest in stack order.
TScopedSettingsCommandLine::TScopedSettingsCommandLine(const TCommandLine& pCommandLine)
    : fPrevious(SettingsCommandLine()) {
  SetSettingsCommandLine(pCommandLine);
}

TScopedSettingsCommandLine::~TScopedSettingsCommandLine() { SetSettingsCommandLine(fPrevious); }

}  // namespace qelvar
