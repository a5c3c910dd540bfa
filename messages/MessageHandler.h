#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qelvar {

// Severity of a message and threshold of a handler: a handler outputs a message whose
// value is less than or equal to its own.
enum TMessageLevel : int {
  mlSilent = 0,
  mlError = 1,
  mlWarning = 2,
  mlInformation = 3,
  mlDetail = 4,
  mlDebug = 5,
};

using TStringList = std::vector<std::string>;

// Receives every dispatched message and decides by level and category whether to output it.
// Handlers are shared (reference-counted): the manager's list keeps each registered one alive.
class IMessageHandler {
 public:
  virtual ~IMessageHandler() = default;
  virtual TStringList GetCategories() const = 0;
  virtual TMessageLevel GetMessageLevel() const = 0;
  virtual void SetCategories(const TStringList& pCategories) = 0;
  virtual void SetMessageLevel(TMessageLevel pMessageLevel) = 0;
  virtual void Write(const std::string& pMessage, const std::string& pExceptionText,
                     TMessageLevel pMessageLevel, const std::string& pCategory) = 0;
};

using IMessageHandlerPtr = std::shared_ptr<IMessageHandler>;

// Level and category filter in front of the concrete output (DoWrite).
// A new handler is at mlSilent: it outputs nothing until a level is set.
// Level and categories may be changed from any thread.
class TAbstractMessageHandler : public IMessageHandler {
 public:
  TStringList GetCategories() const override;
  TMessageLevel GetMessageLevel() const override;
  void SetCategories(const TStringList& pCategories) override;
  void SetMessageLevel(TMessageLevel pMessageLevel) override;
  void Write(const std::string& pMessage, const std::string& pExceptionText, TMessageLevel pMessageLevel,
             const std::string& pCategory) override;

 protected:
  virtual void DoWrite(const std::string& pMessage, const std::string& pExceptionText,
                       TMessageLevel pMessageLevel, const std::string& pCategory) = 0;

 private:
  mutable std::mutex fSettingsLock;
  TMessageLevel fMessageLevel = mlSilent;
  TStringList fCategories;
};

}  // namespace qelvar
