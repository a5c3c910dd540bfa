#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "messages/MessageHandler.h"

namespace qelvar {

// No settings file comes near this size; a larger one (or a link to an endless device) is
// refused unread instead of being taken into memory.
inline constexpr std::size_t kMaxSettingsFileBytes = 16u * 1024u * 1024u;

// How MoveToChildSection treats a section that is not there.
enum TCreationOption {
  coNever,        // only an existing section is entered
  coIfNotExists,  // the section is created when missing
  coAlways,       // a new section is always appended
};

class IOptionsReaderWriter;

// What a save did with the file.
enum TSaveOutcome {
  soSaved,        // the file holds the document: written now, or it held it already
  soFailed,       // the file could not be written: told, or raised (RaiseFileWriteError)
  soFileChanged,  // someone else has changed the file since it was loaded or last saved: it is
                  // left as it is, and nothing is told (the caller decides what to do about it)
  soRefused,      // the file was refused when it was loaded (see the implementation): it is
                  // never written over while it stays as it is
};

// Called when the text of a value cannot be converted to the asked type.
using TConvertExceptionEvent =
    std::function<void(IOptionsReaderWriter& pSender, const std::string& pPropertyName, const std::exception& pException)>;

// Typed access to one settings document: a cursor over sections (elements) and single values
// (child elements of the current section, names compared without regard to case, the first
// element of a name counts). An implementation is used by one thread at a time.
class IOptionsReaderWriter {
 public:
  virtual ~IOptionsReaderWriter() = default;

  virtual bool GetClearCollectionsOnReading() const = 0;
  virtual void SetClearCollectionsOnReading(bool pValue) = 0;
  virtual bool IsRemoteFile() const = 0;
  virtual double GetLastReadAppVersion() const = 0;
  virtual TConvertExceptionEvent GetOnConvertException() const = 0;
  virtual void SetOnConvertException(TConvertExceptionEvent pHandler) = 0;

  // Saves the document; with pBackUpIfNeeded, numbered backups are rotated first (not when
  // nothing is written).
  virtual TSaveOutcome EnsureWriteSettings(bool pBackUpIfNeeded) = 0;
  // Whether the file was read as it stands: false when it could not be opened, was not
  // well-formed or was refused. A missing file counts as read (it holds nothing yet).
  virtual bool FileWasRead() const = 0;

  virtual bool MoveToFirstChild() = 0;
  virtual bool MoveToNextSibling() = 0;
  // pSectionName may be a path "A\B"; see the implementation for the exact rules.
  virtual bool MoveToChildSection(std::string_view pSectionName, TCreationOption pCreationOptions) = 0;
  virtual void MoveToParentSection() = 0;
  virtual void MoveToFirstLevelSection() = 0;
  virtual bool SectionExists(std::string_view pSectionName) = 0;
  virtual void EraseCurrentSection() = 0;
  // Removes the last child of the current section with that name.
  virtual void DeleteOption(std::string_view pVarName) = 0;

  // Each returns whether the value was found and converted; on a failed conversion the value
  // is 0/False/empty and OnConvertException has been called.
  virtual bool ReadBool(std::string_view pVarName, bool& pValue) = 0;
  virtual bool ReadInteger(std::string_view pVarName, std::int32_t& pValue) = 0;
  virtual bool ReadInt64(std::string_view pVarName, std::int64_t& pValue) = 0;
  virtual bool ReadFloat(std::string_view pVarName, double& pValue, bool pReadFromMetaData = false) = 0;
  virtual bool ReadString(std::string_view pVarName, std::string& pValue) = 0;
  virtual bool ReadStrings(std::vector<std::string>& pStrings) = 0;

  virtual void WriteBool(std::string_view pVarName, bool pValue) = 0;
  virtual void WriteInteger(std::string_view pVarName, std::int32_t pValue) = 0;
  virtual void WriteInt64(std::string_view pVarName, std::int64_t pValue) = 0;
  virtual void WriteFloat(std::string_view pVarName, double pValue, bool pWriteToMetaData = false) = 0;
  virtual void WriteString(std::string_view pVarName, std::string_view pValue) = 0;
  virtual void WriteStrings(const std::vector<std::string>& pStrings) = 0;

  virtual void WriteObjectType(std::string_view pType) = 0;
  virtual std::string ReadObjectType() = 0;
  virtual std::string ReadCurrentName() = 0;
};

using IOptionsReaderWriterPtr = std::shared_ptr<IOptionsReaderWriter>;

}  // namespace qelvar
