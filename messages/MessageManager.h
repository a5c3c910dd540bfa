#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "messages/MessageHandler.h"

namespace qelvar {

// One value for a printf-style message format ("%s", "%d", "%%"...).
using TFormatArg = std::variant<long long, unsigned long long, double, std::string>;

// The ordered parameters of a formatted message. Always spelled out at the call site,
// TParams{a, b}, so that a format call can never be mistaken for a plain one.
class TParams {
 public:
  template <typename... Args>
  explicit TParams(const Args&... args) {
    fValues.reserve(sizeof...(args));
    (Add(args), ...);
  }
  const std::vector<TFormatArg>& Values() const { return fValues; }

 private:
  template <typename T>
  void Add(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      fValues.emplace_back(static_cast<long long>(value));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      fValues.emplace_back(static_cast<long long>(value));
    } else if constexpr (std::is_integral_v<T>) {
      fValues.emplace_back(static_cast<unsigned long long>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      fValues.emplace_back(static_cast<double>(value));
    } else {
      fValues.emplace_back(std::string(std::string_view(value)));
    }
  }
  std::vector<TFormatArg> fValues;
};

// Formats `pFormat` printf-style with `pParameters`. Throws EFormatError when the
// placeholders and the parameters do not fit together.
std::string FormatMessage(std::string_view pFormat, const TParams& pParameters);

class EFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IMessageManager {
 public:
  virtual ~IMessageManager() = default;
  virtual void ClearHandlers() = 0;
  virtual void DeregisterHandler(const IMessageHandlerPtr& pLogger) = 0;
  virtual void EnregisterHandler(const IMessageHandlerPtr& pLogger) = 0;
  virtual void OverwriteHandlersCategories(const TStringList& pCategories) = 0;
  virtual void OverwriteHandlersMessageLevel(TMessageLevel pMessageLevel) = 0;
  virtual void WriteToHandlers(const std::string& pMessage, const std::string& pExceptionText,
                               TMessageLevel pMessageLevel, const std::string& pCategory) = 0;
};

// The process-wide manager. Callers never hold it: they use the class-level (static)
// operations below, which reach the one shared instance. Dispatch is serialised by one
// re-entrant lock; registration takes no lock and is meant for start-up.
class TMessageManager : public IMessageManager {
 public:
  void ClearHandlers() override;
  void DeregisterHandler(const IMessageHandlerPtr& pLogger) override;
  void EnregisterHandler(const IMessageHandlerPtr& pLogger) override;
  void OverwriteHandlersCategories(const TStringList& pCategories) override;
  void OverwriteHandlersMessageLevel(TMessageLevel pMessageLevel) override;
  void WriteToHandlers(const std::string& pMessage, const std::string& pExceptionText,
                       TMessageLevel pMessageLevel, const std::string& pCategory) override;

  // The shared instance; exists before the first message and outlives the last.
  static IMessageManager& Instance();

  static void Clear();
  static void Enregister(const IMessageHandlerPtr& pLogger);
  static void Deregister(const IMessageHandlerPtr& pLogger);
  static void OverwriteCategories(const TStringList& pCategories);
  static void OverwriteMessageLevel(TMessageLevel pMessageLevel);

  // Exception to text, short form: "ClassName: message". nullptr gives "".
  static std::string GetExceptionText(const std::exception* pException);

  static void Write(const std::exception& pException, std::string_view pCategory = {});
  static void Write(std::string_view pMessage, TMessageLevel pMessageLevel, std::string_view pCategory = {});
  static void Write(std::string_view pMessage, const std::exception& pException, std::string_view pCategory = {});
  static void Write(std::string_view pMessage, const TParams& pParameters, TMessageLevel pMessageLevel,
                    std::string_view pCategory = {});
  static void Write(std::string_view pMessage, const TParams& pParameters, const std::exception& pException,
                    std::string_view pCategory = {});

 private:
  std::recursive_mutex fWriteLock;
  std::vector<IMessageHandlerPtr> fHandlers;
};

// Class-level writers used by the service and its settings code. The exception forms add
// the caller's call-stack line and the stack recorded for the exception (long form).
class TCommonMessageManager : public TMessageManager {
 public:
  TCommonMessageManager() = delete;

  static std::string GetExceptionText(const std::exception* pException);

  static void Write(const std::exception& pException, std::string_view pCategory = {});
  static void Write(std::string_view pMessage, const std::exception& pException, std::string_view pCategory = {});
  static void Write(std::string_view pMessage, const TParams& pParameters, const std::exception& pException,
                    std::string_view pCategory = {});
  using TMessageManager::Write;

#define QELVAR_DECLARE_PLAIN_WRITERS(Name)                                                        \
  static void Name(std::string_view pMessage, std::string_view pCategory = {});                 \
  static void Name(std::string_view pMessage, const TParams& pParameters, std::string_view pCategory = {});
#define QELVAR_DECLARE_EXCEPTION_WRITERS(Name)                                                              \
  static void Name(const std::exception& pException, std::string_view pCategory = {});                      \
  static void Name(std::string_view pMessage, const std::exception& pException, std::string_view pCategory = {}); \
  static void Name(std::string_view pMessage, const TParams& pParameters, const std::exception& pException,     \
                   std::string_view pCategory = {});

  QELVAR_DECLARE_PLAIN_WRITERS(WriteDebug)
  QELVAR_DECLARE_EXCEPTION_WRITERS(WriteDebug)
  QELVAR_DECLARE_PLAIN_WRITERS(WriteDetail)
  QELVAR_DECLARE_PLAIN_WRITERS(WriteInformation)
  QELVAR_DECLARE_PLAIN_WRITERS(WriteWarning)
  QELVAR_DECLARE_PLAIN_WRITERS(WriteError)
  QELVAR_DECLARE_EXCEPTION_WRITERS(WriteError)
#undef QELVAR_DECLARE_PLAIN_WRITERS
#undef QELVAR_DECLARE_EXCEPTION_WRITERS
};

}  // namespace qelvar
