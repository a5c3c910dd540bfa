#pragma once

#include <string>

namespace qelvar {

enum TTellAction {
  taForgetLearnedMessage,
  taLearnMessageAsSpam,
  taReportSpamMessage,
  taRevokeHamMessage,
  taLearnMessageAsHam,
};

enum TMessageClass { mcSpam, mcHam };

enum TLocation { loUndefined, loLocal, loRemote, loBoth };

class TSpamAssassinSkipArgs {};

class TSpamAssassinCheckArgs {
 public:
  TSpamAssassinCheckArgs() = default;
  explicit TSpamAssassinCheckArgs(std::string pTextToCheck) : fTextToCheck(std::move(pTextToCheck)) {}
  virtual ~TSpamAssassinCheckArgs() = default;

  // The whole message, headers and body, as bytes.
  const std::string& TextToCheck() const { return fTextToCheck; }
  void SetTextToCheck(std::string pValue) { fTextToCheck = std::move(pValue); }

 private:
  std::string fTextToCheck;
};

class TSpamAssassinProcessArgs : public TSpamAssassinCheckArgs {
  using TSpamAssassinCheckArgs::TSpamAssassinCheckArgs;
};
class TSpamAssassinReportArgs : public TSpamAssassinCheckArgs {
  using TSpamAssassinCheckArgs::TSpamAssassinCheckArgs;
};
class TSpamAssassinSymbolsArgs : public TSpamAssassinCheckArgs {
  using TSpamAssassinCheckArgs::TSpamAssassinCheckArgs;
};
class TSpamAssassinReportIfSpamArgs : public TSpamAssassinCheckArgs {
  using TSpamAssassinCheckArgs::TSpamAssassinCheckArgs;
};

// What TELL asks the daemon to do with a message: learn or forget it locally, report or
// revoke it at remote databases. Set the whole combination with SetAction.
class TSpamAssassinTellArgs : public TSpamAssassinCheckArgs {
 public:
  using TSpamAssassinCheckArgs::TSpamAssassinCheckArgs;

  TLocation SetLocation() const { return fSetLocation; }
  TLocation RemoveLocation() const { return fRemoveLocation; }
  TMessageClass MessageClass() const { return fMessageClass; }
  // A value outside TTellAction changes nothing and leaves a line in the debug trace.
  void SetAction(TTellAction pValue);

 private:
  TLocation fSetLocation = loUndefined;
  TLocation fRemoveLocation = loUndefined;
  TMessageClass fMessageClass = mcSpam;
};

}  // namespace qelvar
