#pragma once

#include <stdexcept>
#include <string>

#include "protocol/SpamAssassinArgs.h"
#include "protocol/SpamAssassinProtocolBase.h"
#include "protocol/SpamAssassinResults.h"

namespace qelvar {

// The daemon answered with an error status. The message is "<status words> (<code>)",
// starting with a blank as the status words do, e.g. " Bad header line: X (76)".
class TSpamAssassinException : public std::runtime_error {
 public:
  explicit TSpamAssassinException(const std::string& pMsg, int pResponseCode = 0)
      : std::runtime_error(pMsg), fResponseCode(pResponseCode) {}
  int ResponseCode() const { return fResponseCode; }

 private:
  int fResponseCode;
};

// The client's upper half: one operation per command of the daemon's protocol.
// Each operation sends exactly one request over a fresh connection. Failures:
// ESpamAssassinTransportError (daemon not reachable or silent), TSpamAssassinException
// (error status), ESpamAssassinResponseError (malformed answer).
// Used by one thread at a time; holds no connection between calls.
//
//   TSpamAssassinProtocol client("127.0.0.1", port, 60000);
//   client.TimeOut = 1000;
//   bool answered = client.ExecutePing();
class TSpamAssassinProtocol : public TSpamAssassinProtocolBase {
 public:
  using TSpamAssassinProtocolBase::TSpamAssassinProtocolBase;

  // Throws TSpamAssassinException when the response code is not 0.
  static void CheckThrowResponsePacket(const TResponsePacket& pResponsePacket);

  // Reads the verdict header ("Spam: True ; 15.3 / 5.0", the first of `pLines` that starts
  // with "Spam:") into `pResult` and sets HasVerdict. Without such a line nothing is read.
  // When `pBodyLines` is given, the lines from the second after the verdict on are appended to
  // it. A verdict line that is not "Spam: <True|False|Yes|No> ; <number> / <number>" throws
  // ESpamAssassinResponseError.
  static void ParseCheckResult(TStringList pLines, TStringList* pBodyLines, TSpamAssassinCheckResult& pResult);

  // True when the daemon answered PONG; false for any other success answer, an empty one
  // included.
  bool ExecutePing();
  // CHECK, PROCESS, REPORT, REPORT_IFSPAM and SYMBOLS require an answer with a verdict, and
  // TELL an answer at all: an empty answer, a missing or unreadable verdict, a body that is not
  // the announced length throw ESpamAssassinResponseError.
  TSpamAssassinCheckResult ExecuteCheck(const TSpamAssassinCheckArgs& pArgs);
  TSpamAssassinProcessResult ExecuteProcess(const TSpamAssassinProcessArgs& pArgs);
  TSpamAssassinReportResult ExecuteReport(const TSpamAssassinReportArgs& pArgs);
  TSpamAssassinReportIfSpamResult ExecuteReportIfSpam(const TSpamAssassinReportIfSpamArgs& pArgs);
  // Asks the daemon to take the message and answer nothing.
  TSpamAssassinSkipResult ExecuteSkip(const TSpamAssassinSkipArgs& pArgs);
  TSpamAssassinSymbolsResult ExecuteSymbols(const TSpamAssassinSymbolsArgs& pArgs);
  TSpamAssassinTellResult ExecuteTell(const TSpamAssassinTellArgs& pArgs);

 private:
  // Sends a command that answers with a verdict; the verdict is read into `pResult`.
  TResponsePacket SendCheckingCommand(const std::string& pCommand, const std::string& pMessage,
                                      TSpamAssassinCheckResult& pResult);
};

}  // namespace qelvar
