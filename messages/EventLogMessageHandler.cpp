/*
 * Adapts the message handler interface to the system-log writer, which is created lazily under one
 * recursive lock. The fCreating flag makes a nested call, made while the writer is being
 * constructed, see no writer instead of constructing a second one.
 */
#include "messages/EventLogMessageHandler.h"

#include "messages/Exception.h"
#include "support/TextEncoding.h"

namespace qelvar {

TEventLogMessageHandler::~TEventLogMessageHandler() = default;

std::string TEventLogMessageHandler::GetLogName() const {
  std::lock_guard lock(fCriticalSection);
  return fLogName;
}

void TEventLogMessageHandler::SetLogName(const std::string& pLogName) {
  std::lock_guard lock(fCriticalSection);
  fLogName = pLogName;
}

TZELEventLog* TEventLogMessageHandler::Writer() {
  if (!fEventLog && !fCreating) {
    // Creating the writer may report a failure through the manager, which comes back here.
    fCreating = true;
    // fCreating is reset on failure too, so a later call tries to create the writer again.
    try {
      fEventLog = std::make_unique<TZELEventLog>(fLogName.empty() ? TZELEventLog::cDefaultLogName : fLogName);
    } catch (...) {
      fCreating = false;
      throw;
    }
    fCreating = false;
  }
  return fEventLog.get();
}

TZELEventLog& TEventLogMessageHandler::EventLog() {
  std::lock_guard lock(fCriticalSection);
  TZELEventLog* writer = Writer();
  // Reached only when EventLog is called while the writer's own constructor is running.
  if (writer == nullptr) throw EZelEventLogException("The system-log writer is still being created.");
  return *writer;
}

std::string TEventLogMessageHandler::EventSourceName() {
  std::lock_guard lock(fCriticalSection);
  // The lock is taken again inside EventLog, which the recursive mutex allows.
  return EventLog().EventSourceName();
}

void TEventLogMessageHandler::SetEventSourceName(const std::string& pSourceName) {
  std::lock_guard lock(fCriticalSection);
  EventLog().SetEventSourceName(pSourceName);
}

void TEventLogMessageHandler::DoWrite(const std::string& pMessage, const std::string& pExceptionText,
                                      TMessageLevel pMessageLevel, const std::string& /*pCategory*/) {
  const std::string text = pExceptionText.empty() ? pMessage : pMessage + " " + pExceptionText;
  std::lock_guard lock(fCriticalSection);
  TZELEventLog* writer = Writer();
  if (writer == nullptr) return;  // a report about creating this very writer
  const std::uint16_t type = pMessageLevel == mlError ? eltError : pMessageLevel == mlWarning ? eltWarning : eltInformation;
  // The identifier keeps the low 16 bits of the UTF-16 length: 70000 code units give 4464.
  writer->WriteEntry(text, type, {}, 0, static_cast<std::uint16_t>(Utf16Length(text) & 0xFFFFu));
}

}  // namespace qelvar
