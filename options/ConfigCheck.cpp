/*
 * Implements "qelvar --check-config". It builds a settings object that only reads, loads the
 * service's settings file through it and collects one line per problem. CheckSettingsFile stops at
 * the first file-level failure (a dangling link, an open, XML or encoding error), since nothing
 * past it can be read. Otherwise it reads the values, with a conversion handler adding lines, and
 * then lists the repairs the service would make. RunConfigCheck adds the folder check and any
 * further checks, prints the lines and a summary, and turns the outcome into the exit code.
 */
#include "options/ConfigCheck.h"

#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "support/TextEncoding.h"
#include "options/BayesStoreSettings.h"
#include "options/PathConfig.h"
#include "options/XMLOptionsReaderWriter.h"
#include "support/PathUtils.h"

namespace qelvar {

TOptionsCreateParams CheckOnlyParams(const std::string& pFileName) {
  TOptionsCreateParams params;
  // sbdNever, no backups and no reading on creation together keep the object from touching the
  // disk; CheckSettingsFile does the single reading itself after looking at the file's state.
  params.SaveOptionsBeforeDestroy = sbdNever;
  params.DoSaveAsXML = true;
  params.FileName = pFileName;
  params.NumberOfBackupFiles = 0;
  params.ReadOptionsAfterCreation = false;
  return params;
}

std::vector<std::string> CheckSettingsFile(TZelGlobalOptions& pOptions,
                                           const std::function<std::vector<TSettingRepair>()>& pPlannedRepairs) {
  std::vector<std::string> problems;
  const std::string file = pOptions.GetXMLFileName();
  // Called for each element whose text the reader cannot convert during ReadOptions below; it
  // reads the raw text again through the sender so that the line can quote it.
  pOptions.SetOnConvertException([&](IOptionsReaderWriter& pSender, const std::string& pName, const std::exception& pError) {
    std::string text;
    pSender.ReadString(pName, text);
    problems.push_back(fmt::format("{}: element \"{}\": the text \"{}\" cannot be converted ({})", file, pName,
                                   xmlvalue::SanitizeText(text), pError.what()));
  });

  // The service would take a dangling link for a missing file and start with defaults; the
  // administrator who made the link meant a file.
  std::error_code error;
  // The error_code overloads report a failure as false instead of throwing, so a path that cannot
  // be inspected goes on to the later checks.
  if (std::filesystem::is_symlink(file, error) && !std::filesystem::exists(file, error)) {
    problems.push_back(fmt::format("{}: is a symbolic link to \"{}\", which does not exist", file,
                                   std::filesystem::read_symlink(file, error).string()));
    return problems;
  }
  // Only the XML reader/writer tells why a file was not loaded; with any other reader these three
  // checks are skipped and the file is read as it is.
  auto* xml = dynamic_cast<TXMLOptionsReaderWriter*>(&pOptions.ReaderWriter());
  if (xml != nullptr && !xml->LastOpenError().empty()) {
    problems.push_back(fmt::format("{}: cannot be opened: {}", file, xml->LastOpenError()));
    return problems;
  }
  if (xml != nullptr && !xml->LastXMLParseError().empty()) {
    problems.push_back(fmt::format("{}: not well-formed XML: {}", file, xml->LastXMLParseError()));
    return problems;
  }
  if (xml != nullptr && xml->LastEncodingFailure()) {
    problems.push_back(fmt::format("{}: not read (the service keeps its settings in use and never writes it): {}; "
                                   "save it as UTF-8, or name its encoding in its first line",
                                   file, xml->LastEncodingFailure()->ToString()));
    return problems;
  }
  // The planned repairs depend on the values read, so they are asked for only after this reading.
  pOptions.ReadOptions(false);
  for (const TSettingRepair& repair : pPlannedRepairs())
    problems.push_back(fmt::format("{}: element \"{}\": the value \"{}\" would be changed to \"{}\" at start", file,
                                   repair.Name, repair.OldValue, repair.NewValue));
  return problems;
}

std::vector<std::string> CheckServiceConfig() {
  const std::string file = TPath::Combine(GetAppDataPath(), std::string(kServiceConfigFileName));
  auto options = TZelGlobalOptions::Create<TQelvarOptions>(CheckOnlyParams(file));
  TQelvarOptions& service = *options;
  std::vector<std::string> problems = CheckSettingsFile(service, [&service] {
    // Built inside the callback, so the list reflects the file's values and not the state before
    // reading.
    std::vector<TSettingRepair> repairs = service.PlannedRepairs();
    // The update parameters are repaired when they are read; the next save writes the repair.
    if (!TQelvarOptions::HasUpdateDir(service.StoredSaUpdateParameters()))
      repairs.push_back({"SaUpdateParameters", service.StoredSaUpdateParameters(),
                         TQelvarOptions::GetDefaultSaUpdateParameters(), srrNoUpdateFolder, {}});
    return repairs;
  });
  // Appended after the file's own lines, also when CheckSettingsFile returned early.
  if (const std::string bayes = BayesStoreSettingsProblem(service); !bayes.empty()) problems.push_back(bayes);
  return problems;
}

int RunConfigCheck(std::ostream& pOut, std::ostream& pErr,
                   const std::vector<std::function<std::vector<std::string>()>>& pFurtherChecks) {
  // Set before anything asks for the application-data path, so that the check itself creates no
  // folder.
  SetCreateMissingAppDataFolders(false);
  std::vector<std::string> problems;
  try {
    // A missing folder most often means the wrong folder was asked (QELVAR_COMMON_APPDATA);
    // "fine" would hide that.
    if (!DirectoryExists(GetAppDataPath()))
      problems.push_back(fmt::format("{}: the application-data folder does not exist (the service creates it, "
                                     "with default settings, when it starts)",
                                     GetAppDataPath()));
    std::vector<std::string> service = CheckServiceConfig();
    problems.insert(problems.end(), service.begin(), service.end());
    for (const auto& check : pFurtherChecks) {
      std::vector<std::string> more = check();
      problems.insert(problems.end(), more.begin(), more.end());
    }
  } catch (const std::exception& error) {
    // A thrown error becomes one more problem line; the lines gathered before it are kept, and the
    // exit code becomes 1.
    problems.push_back(fmt::format("the check failed: {}", error.what()));
  }
  // The lines quote values and names from the files: shown with control characters escaped,
  // one line each, whatever the files hold.
  for (const std::string& line : problems) pOut << EscapeControlCharacters(line, false) << '\n';
  // Flushed before the summary goes to pErr, so that on a shared terminal the problem lines appear
  // first.
  pOut.flush();
  if (problems.empty())
    pErr << "qelvar: the settings in " << EscapeControlCharacters(GetAppDataPath(), false) << " are fine\n";
  else pErr << "qelvar: " << problems.size() << (problems.size() == 1 ? " problem" : " problems") << " found\n";
  return problems.empty() ? 0 : 1;
}

}  // namespace qelvar
