#pragma once

#include <string>

#include "support/StringUtils.h"

namespace qelvar {

// The daemon's verdict; HasVerdict is false when the answer carried no verdict header at all
// (the commands that need one raise instead of returning such a result).
class TSpamAssassinCheckResult {
 public:
  virtual ~TSpamAssassinCheckResult() = default;

  double Score() const { return fScore; }
  void SetScore(double pValue) { fScore = pValue; }
  double Threshold() const { return fThreshold; }
  void SetThreshold(double pValue) { fThreshold = pValue; }
  bool IsSpam() const { return fIsSpam; }
  void SetIsSpam(bool pValue) { fIsSpam = pValue; }
  bool HasVerdict() const { return fHasVerdict; }
  void SetHasVerdict(bool pValue) { fHasVerdict = pValue; }

 private:
  double fScore = 0;
  double fThreshold = 0;
  bool fIsSpam = false;
  bool fHasVerdict = false;
};

class TSpamAssassinProcessResult : public TSpamAssassinCheckResult {
 public:
  // The message as rewritten by the daemon, byte for byte.
  const std::string& ProcessedMessage() const { return fProcessedMessage; }
  void SetProcessedMessage(std::string pValue) { fProcessedMessage = std::move(pValue); }

 private:
  std::string fProcessedMessage;
};

class TSpamAssassinReportResult : public TSpamAssassinCheckResult {
 public:
  // The daemon's report, byte for byte.
  const std::string& ReportText() const { return fReportText; }
  void SetReportText(std::string pValue) { fReportText = std::move(pValue); }

 private:
  std::string fReportText;
};

class TSpamAssassinSymbolsResult : public TSpamAssassinCheckResult {
 public:
  // The names of the rules that hit, one per entry, in the daemon's order.
  TStringList& SymbolLines() { return fSymbolLines; }
  const TStringList& SymbolLines() const { return fSymbolLines; }

 private:
  TStringList fSymbolLines;
};

class TSpamAssassinReportIfSpamResult : public TSpamAssassinCheckResult {
 public:
  // The report for spam; empty for ham.
  const std::string& ReportText() const { return fReportText; }
  void SetReportText(std::string pValue) { fReportText = std::move(pValue); }

 private:
  std::string fReportText;
};

struct TSpamAssassinSkipResult {};

struct TSpamAssassinTellResult {
  bool DidRemove = false;
  bool DidSet = false;
  // What the daemon answered: its status line, then its header lines, as sent.
  TStringList Answer;
};

}  // namespace qelvar
