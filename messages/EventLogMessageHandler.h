#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "messages/MessageHandler.h"
#include "messages/WindowsEventLog.h"

namespace qelvar {

class IEventLogMessageHandler : public virtual IMessageHandler {
 public:
  virtual std::string GetLogName() const = 0;
  virtual void SetLogName(const std::string& pLogName) = 0;
};

// Writes each message that passes its level as one system-log entry: errors with type error,
// warnings with type warning, every other level with type information; the text is the
// message, followed by a blank and the exception text when there is one; the event identifier
// is the text's length in UTF-16 code units modulo 65536. The message's category plays no part.
//
// The writer (TZELEventLog) is created on first use for LogName ("Application" when empty),
// under the application name as source; the service then switches it to its own source with
// SetEventSourceName. A lost entry is a debug message of the writer, never an error.
// Safe for concurrent use by multiple threads; one re-entrant lock guards the writer, so that
// a debug message the writer writes about its own failure may come back to this handler.
class TEventLogMessageHandler : public TAbstractMessageHandler, public IEventLogMessageHandler {
 public:
  TEventLogMessageHandler() = default;
  ~TEventLogMessageHandler() override;

  std::string GetLogName() const override;
  void SetLogName(const std::string& pLogName) override;

  // The writer, created on first use. The reference stays valid for the handler's life.
  // This and the two methods below are for start-up, before other threads write messages:
  // they take the handler's lock first and, when opening the source fails, the manager's lock
  // for the debug message, the reverse of the order a dispatch takes them in.
  TZELEventLog& EventLog();
  // The writer's source name, and switching it (an empty name means the application title).
  std::string EventSourceName();
  void SetEventSourceName(const std::string& pSourceName);

 protected:
  void DoWrite(const std::string& pMessage, const std::string& pExceptionText, TMessageLevel pMessageLevel,
               const std::string& pCategory) override;

 private:
  TZELEventLog* Writer();  // with fCriticalSection held; nullptr while the writer is being created

  mutable std::recursive_mutex fCriticalSection;
  std::unique_ptr<TZELEventLog> fEventLog;
  bool fCreating = false;
  std::string fLogName;
};

}  // namespace qelvar
