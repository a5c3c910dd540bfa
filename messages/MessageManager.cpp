#include "messages/MessageManager.h"

#include <fmt/args.h>
#include <fmt/printf.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <typeinfo>

namespace qelvar {

std::string FormatMessage(std::string_view pFormat, const TParams& pParameters) {
  fmt::dynamic_format_arg_store<fmt::printf_context> store;
  for (const auto& value : pParameters.Values()) {
    std::visit([&](const auto& v) { store.push_back(v); }, value);
  }
  try {
    return fmt::vsprintf(fmt::string_view(pFormat.data(), pFormat.size()),
                         fmt::basic_format_args<fmt::printf_context>(store));
  } catch (const fmt::format_error& error) {
    throw EFormatError("The message format \"" + std::string(pFormat) + "\" does not fit its " +
                       std::to_string(pParameters.Values().size()) + " parameter(s): " + error.what());
  }
}

IMessageManager& TMessageManager::Instance() {
  // Never destroyed: messages may still be written while static objects are torn down.
  static TMessageManager* instance = new TMessageManager();
  return *instance;
}

void TMessageManager::ClearHandlers() { fHandlers.clear(); }

void TMessageManager::DeregisterHandler(const IMessageHandlerPtr& pLogger) {
  auto it = std::find(fHandlers.begin(), fHandlers.end(), pLogger);
  if (it != fHandlers.end()) fHandlers.erase(it);
}

void TMessageManager::EnregisterHandler(const IMessageHandlerPtr& pLogger) { fHandlers.push_back(pLogger); }

void TMessageManager::OverwriteHandlersCategories(const TStringList& pCategories) {
  for (auto& handler : fHandlers) handler->SetCategories(pCategories);
}

void TMessageManager::OverwriteHandlersMessageLevel(TMessageLevel pMessageLevel) {
  for (auto& handler : fHandlers) handler->SetMessageLevel(pMessageLevel);
}

void TMessageManager::WriteToHandlers(const std::string& pMessage, const std::string& pExceptionText,
                                      TMessageLevel pMessageLevel, const std::string& pCategory) {
  std::lock_guard lock(fWriteLock);
  for (auto& handler : fHandlers) handler->Write(pMessage, pExceptionText, pMessageLevel, pCategory);
}

void TMessageManager::Clear() { Instance().ClearHandlers(); }
void TMessageManager::Enregister(const IMessageHandlerPtr& pLogger) { Instance().EnregisterHandler(pLogger); }
void TMessageManager::Deregister(const IMessageHandlerPtr& pLogger) { Instance().DeregisterHandler(pLogger); }
void TMessageManager::OverwriteCategories(const TStringList& pCategories) {
  Instance().OverwriteHandlersCategories(pCategories);
}
void TMessageManager::OverwriteMessageLevel(TMessageLevel pMessageLevel) {
  Instance().OverwriteHandlersMessageLevel(pMessageLevel);
}

namespace {

std::string ClassName(const std::exception& exception) {
  std::string name = boost::core::demangle(typeid(exception).name());
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string MessageOr(std::string_view message, const std::exception& exception) {
  return message.empty() ? std::string(exception.what()) : std::string(message);
}

void Dispatch(std::string message, std::string exceptionText, TMessageLevel level, std::string_view category) {
  TMessageManager::Instance().WriteToHandlers(message, exceptionText, level, std::string(category));
}

}  // namespace

std::string TMessageManager::GetExceptionText(const std::exception* pException) {
  if (pException == nullptr) return {};
  return ClassName(*pException) + ": " + pException->what();
}

void TMessageManager::Write(const std::exception& pException, std::string_view pCategory) {
  Dispatch(pException.what(), GetExceptionText(&pException), mlDebug, pCategory);
}
void TMessageManager::Write(std::string_view pMessage, TMessageLevel pMessageLevel, std::string_view pCategory) {
  Dispatch(std::string(pMessage), {}, pMessageLevel, pCategory);
}
void TMessageManager::Write(std::string_view pMessage, const std::exception& pException, std::string_view pCategory) {
  Dispatch(MessageOr(pMessage, pException), GetExceptionText(&pException), mlDebug, pCategory);
}
void TMessageManager::Write(std::string_view pMessage, const TParams& pParameters, TMessageLevel pMessageLevel,
                            std::string_view pCategory) {
  Dispatch(FormatMessage(pMessage, pParameters), {}, pMessageLevel, pCategory);
}
void TMessageManager::Write(std::string_view pMessage, const TParams& pParameters, const std::exception& pException,
                            std::string_view pCategory) {
  Dispatch(FormatMessage(pMessage, pParameters), GetExceptionText(&pException), mlDebug, pCategory);
}

// ---- TCommonMessageManager ----
// Provisional long form: the call-stack parts are added by the stack-trace support.

std::string TCommonMessageManager::GetExceptionText(const std::exception* pException) {
  return TMessageManager::GetExceptionText(pException);
}

namespace {

void WriteWithException(std::string message, const std::exception& exception, TMessageLevel level,
                        std::string_view category) {
  Dispatch(std::move(message), TCommonMessageManager::GetExceptionText(&exception), level, category);
}

}  // namespace

void TCommonMessageManager::Write(const std::exception& pException, std::string_view pCategory) {
  WriteWithException(pException.what(), pException, mlDebug, pCategory);
}
void TCommonMessageManager::Write(std::string_view pMessage, const std::exception& pException,
                                  std::string_view pCategory) {
  WriteWithException(MessageOr(pMessage, pException), pException, mlDebug, pCategory);
}
void TCommonMessageManager::Write(std::string_view pMessage, const TParams& pParameters,
                                  const std::exception& pException, std::string_view pCategory) {
  WriteWithException(FormatMessage(pMessage, pParameters), pException, mlDebug, pCategory);
}

#define QELVAR_DEFINE_PLAIN_WRITERS(Name, Level)                                                            \
  void TCommonMessageManager::Name(std::string_view pMessage, std::string_view pCategory) {                 \
    Dispatch(std::string(pMessage), {}, Level, pCategory);                                                  \
  }                                                                                                         \
  void TCommonMessageManager::Name(std::string_view pMessage, const TParams& pParameters,                   \
                                   std::string_view pCategory) {                                            \
    Dispatch(FormatMessage(pMessage, pParameters), {}, Level, pCategory);                                   \
  }
#define QELVAR_DEFINE_EXCEPTION_WRITERS(Name, Level)                                                        \
  void TCommonMessageManager::Name(const std::exception& pException, std::string_view pCategory) {          \
    WriteWithException(pException.what(), pException, Level, pCategory);                                   \
  }                                                                                                         \
  void TCommonMessageManager::Name(std::string_view pMessage, const std::exception& pException,             \
                                   std::string_view pCategory) {                                            \
    WriteWithException(MessageOr(pMessage, pException), pException, Level, pCategory);                      \
  }                                                                                                         \
  void TCommonMessageManager::Name(std::string_view pMessage, const TParams& pParameters,                   \
                                   const std::exception& pException, std::string_view pCategory) {          \
    WriteWithException(FormatMessage(pMessage, pParameters), pException, Level, pCategory);                 \
  }

QELVAR_DEFINE_PLAIN_WRITERS(WriteDebug, mlDebug)
QELVAR_DEFINE_EXCEPTION_WRITERS(WriteDebug, mlDebug)
QELVAR_DEFINE_PLAIN_WRITERS(WriteDetail, mlDetail)
QELVAR_DEFINE_PLAIN_WRITERS(WriteInformation, mlInformation)
QELVAR_DEFINE_PLAIN_WRITERS(WriteWarning, mlWarning)
QELVAR_DEFINE_PLAIN_WRITERS(WriteError, mlError)
QELVAR_DEFINE_EXCEPTION_WRITERS(WriteError, mlError)

}  // namespace qelvar
