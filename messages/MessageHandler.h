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
class TAbstractMessageHandler : public virtual IMessageHandler {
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

// A handler that turns each message into one line of text through a template (MessageFormat).
class IStringMessageHandler : public virtual IMessageHandler {
 public:
  virtual std::string GetMessageFormat() const = 0;
  virtual void SetMessageFormat(const std::string& pMessageFormat) = 0;
};

// Template placeholders, replaced in this order: "%DATE%" (yyyy-mm-dd), "%TIME%" (hh:mm:ss,
// 24-hour, local time), "%MESSAGELEVEL%" (the four-letter level word), "%CATEGORY%",
// "%MESSAGE%". The message goes in last, so placeholders inside a message stay as they are.
// The template may be changed from any thread; it takes effect with the next message.
class TAbstractStringMessageHandler : public TAbstractMessageHandler, public virtual IStringMessageHandler {
 public:
  static constexpr const char* cDefaultMessageFormat = "%DATE%T%TIME% -- %MESSAGELEVEL% [%CATEGORY%] %MESSAGE%";

  std::string GetMessageFormat() const override;
  void SetMessageFormat(const std::string& pMessageFormat) override;

  // The level's word in text logs: "SLNT", "ERRR", "WARN", "INFO", "DTAL", "DBUG".
  static std::string GetMessageLevelText(TMessageLevel pMessageLevel);

  // One message as text (without line break): the exception text alone when the message is
  // empty; otherwise the filled template, then a blank and the exception text when there is one.
  // Reads the clock (platform::Clock().Now()) once, for date and time together.
  std::string ApplyMessageFormat(const std::string& pMessage, const std::string& pExceptionText,
                                 TMessageLevel pMessageLevel, const std::string& pCategory) const;

 private:
  mutable std::mutex fFormatLock;
  std::string fMessageFormat = cDefaultMessageFormat;
};

}  // namespace qelvar
