/*
 * Routes each message of the program to the registered handlers through one shared manager that is
 * never destroyed. The static Write overloads build the message (printf-style formatting from
 * TParams, the exception's class and text) and pass it to WriteToHandlers. WriteToHandlers calls
 * each handler under the write lock, catches a handler's failure and reports it to the system log
 * once per failing streak. Level or category changes made off the main thread are queued and
 * applied only when ProcessQueuedCalls runs. TCommonMessageManager adds the caller's line and a
 * recorded call stack to exception texts, writers per level, and a notice that reaches the system
 * log even without an event-log handler.
 */
#include "messages/MessageManager.h"

#include <fmt/args.h>
#include <fmt/printf.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <system_error>
#include <typeinfo>

#include "support/Application.h"
#include "messages/CallStack.h"
#include "messages/EventLogMessageHandler.h"
#include "messages/WindowsEventLog.h"
#include "support/StringUtils.h"

namespace qelvar {

// Each parameter is a variant; visit pushes the value it holds, so the printf conversions see its
// real type. A format that its parameters do not fit makes fmt throw format_error, which is
// rethrown as EFormatError naming the format and the parameter count.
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

TMessageManager& TMessageManager::Shared() {
  // Never destroyed: messages may still be written while static objects are torn down.
  static TMessageManager* instance = new TMessageManager();
  return *instance;
}

IMessageManager& TMessageManager::Instance() { return Shared(); }

namespace {
// Program initialisation creates the shared instance, so that the thread that runs it is the
// main thread and no later first use races with another.
[[maybe_unused]] const bool gSharedInstanceCreated = (TMessageManager::Instance(), true);
}  // namespace

// The constructing thread holds the main-thread role until SetMainThread moves it. Because the
// shared instance is created during static initialisation, that is the thread running the
// initialisation.
TMessageManager::TMessageManager() : fMainThread(std::this_thread::get_id()) {}

void TMessageManager::ClearHandlers() {
  std::lock_guard lock(fWriteLock);
  // Clearing the failing set as well means that a handler registered again later has its first
  // loss reported anew.
  fHandlers.clear();
  fFailingHandlers.clear();
}

void TMessageManager::DeregisterHandler(const IMessageHandlerPtr& pLogger) {
  std::lock_guard lock(fWriteLock);
  // Removes only the first entry, so a handler registered twice stays registered once.
  auto it = std::find(fHandlers.begin(), fHandlers.end(), pLogger);
  if (it != fHandlers.end()) fHandlers.erase(it);
  // The failing set is keyed by raw pointer, so the entry is kept while another registration of
  // the same handler remains in the list.
  if (std::find(fHandlers.begin(), fHandlers.end(), pLogger) == fHandlers.end()) fFailingHandlers.erase(pLogger.get());
}

void TMessageManager::EnregisterHandler(const IMessageHandlerPtr& pLogger) {
  // A null handler is ignored. A second registration of the same handler is kept, and that handler
  // then gets every message twice.
  if (!pLogger) return;
  std::lock_guard lock(fWriteLock);
  fHandlers.push_back(pLogger);
}

void TMessageManager::Queue(std::function<void()> pCall) {
  std::lock_guard lock(fQueueLock);
  fQueuedCalls.push_back(std::move(pCall));
}

void TMessageManager::OverwriteHandlersCategories(const TStringList& pCategories) {
  // Off the main thread the call is queued with a copy of the categories. When ProcessQueuedCalls
  // runs it on the main thread, this method is called again and passes the check; run on any other
  // thread, it queues itself again.
  if (std::this_thread::get_id() != fMainThread.load()) {
    Queue([this, pCategories] { OverwriteHandlersCategories(pCategories); });
    return;
  }
  std::lock_guard lock(fWriteLock);
  for (auto& handler : fHandlers) handler->SetCategories(pCategories);
}

void TMessageManager::OverwriteHandlersMessageLevel(TMessageLevel pMessageLevel) {
  // Queued off the main thread, exactly as for categories.
  if (std::this_thread::get_id() != fMainThread.load()) {
    Queue([this, pMessageLevel] { OverwriteHandlersMessageLevel(pMessageLevel); });
    return;
  }
  std::lock_guard lock(fWriteLock);
  for (auto& handler : fHandlers) handler->SetMessageLevel(pMessageLevel);
}

void TMessageManager::WriteToHandlers(const std::string& pMessage, const std::string& pExceptionText,
                                      TMessageLevel pMessageLevel, const std::string& pCategory) {
  // Losses of this dispatch and of any nested one; only the outermost call takes them out.
  std::vector<std::string> losses;
  {
    std::lock_guard lock(fWriteLock);
    struct TDepth {
      int& depth;
      // Counts the dispatches nested on this thread, since a handler that writes a message
      // re-enters here while the lock is held. The destructor lowers the count again however the
      // block is left.
      explicit TDepth(int& pDepth) : depth(++pDepth) {}
      ~TDepth() { --depth; }
    } depth(fDispatchDepth);
    // Walk by index over the list as it stands: a handler that writes a nested message must not
    // invalidate the walk, and the nested message reaches every handler, this one included.
    for (std::size_t index = 0; index < fHandlers.size(); ++index) {
      // A copy, so the handler stays alive for its call even if a nested message deregisters it.
      IMessageHandlerPtr handler = fHandlers[index];
      // The writer of a message is often reporting an error itself (a supervision tick in its
      // error handler): a handler that cannot write (a full disk) must never turn that into a
      // new error of the writer. The message is lost for that handler; the others still get it.
      try {
        handler->Write(pMessage, pExceptionText, pMessageLevel, pCategory);
        // A successful write ends the handler's failing streak, so its next failure is reported
        // again.
        if (!fFailingHandlers.empty()) fFailingHandlers.erase(handler.get());
      } catch (const std::exception& error) {
        NoteLoss(handler.get(), error.what());
      } catch (...) {
        NoteLoss(handler.get(), "an unknown error");
      }
    }
    // Only the outermost dispatch takes the collected losses, so each loss is reported once, after
    // the lock is released.
    if (fDispatchDepth == 1) losses.swap(fUnreportedLosses);
  }
  // Reported outside the lock: the system log's writer has a lock of its own and reports its
  // own failures through this manager, so taking it while holding ours could deadlock.
  for (const std::string& reason : losses)
    TDirectSystemLog::LogError("Messages are being lost: a log cannot be written (" + reason +
                                   "). Further losses are not reported until it can be written again.",
                               eltError);
}

void TMessageManager::NoteLoss(const IMessageHandler* pHandler, const std::string& pReason) {
  // Once per failing streak: a full disk fails every message, and the system log must not get
  // one entry for each.
  if (fFailingHandlers.insert(pHandler).second) fUnreportedLosses.push_back(pReason);
}

// Moves the main-thread role to the caller. From then on, level and category changes made on other
// threads wait until this thread runs ProcessQueuedCalls.
void TMessageManager::SetMainThread() { Shared().fMainThread.store(std::this_thread::get_id()); }

bool TMessageManager::IsMainThread() { return std::this_thread::get_id() == Shared().fMainThread.load(); }

// Runs the calls on the calling thread and returns how many ran. The list is swapped out under the
// lock and run outside it: a call that queues another leaves it for the next round, and fQueueLock
// is never held while a call takes the write lock.
std::size_t TMessageManager::ProcessQueuedCalls() {
  TMessageManager& shared = Shared();
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(shared.fQueueLock);
    calls.swap(shared.fQueuedCalls);
  }
  for (auto& call : calls) call();
  return calls.size();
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

bool TMessageManager::IsLevelWanted(TMessageLevel pMessageLevel) {
  return IsLevelWanted(pMessageLevel, [](const IMessageHandler&) { return true; });
}

bool TMessageManager::IsLevelWanted(TMessageLevel pMessageLevel,
                                    const std::function<bool(const IMessageHandler&)>& pWhich) {
  TMessageManager& manager = Shared();
  std::lock_guard lock(manager.fWriteLock);
  for (const auto& handler : manager.fHandlers)
    if (handler->GetMessageLevel() >= pMessageLevel && pWhich(*handler)) return true;
  return false;
}

namespace {

std::string ClassName(const std::exception& exception) {
  std::string name = boost::core::demangle(typeid(exception).name());
  // Keeps only the part after the last "::": "std::runtime_error" gives "runtime_error".
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string MessageOr(std::string_view message, const std::exception& exception) {
  // An empty message falls back to the exception's what() text.
  return message.empty() ? std::string(exception.what()) : std::string(message);
}

void Dispatch(std::string message, std::string exceptionText, TMessageLevel level, std::string_view category) {
  TMessageManager::Instance().WriteToHandlers(message, exceptionText, level, std::string(category));
}

}  // namespace

std::string TMessageManager::GetExceptionText(const std::exception* pException) {
  // A null exception gives an empty text.
  if (pException == nullptr) return {};
  std::string text = ClassName(*pException) + ": " + pException->what();
  // A system error gets its code appended: "<class>: <what> Error Code: <value>".
  if (const auto* systemError = dynamic_cast<const std::system_error*>(pException))
    text = FormatMessage("%s %s: %d", TParams{text, "Error Code", systemError->code().value()});
  return text;
}

void TMessageManager::Write(const std::exception& pException, std::string_view pCategory) {
  // These exception overloads always write at mlDebug, with what() as the message unless a message
  // is given.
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

std::string TCommonMessageManager::GetExceptionText(const std::exception* pException) {
  // Without an exception the text is only a line break and the caller's line; with one, it starts
  // "<class>: <what> ".
  std::string text;
  if (pException != nullptr) text = ClassName(*pException) + ": " + pException->what() + " ";
  text += "\r\n";
  text += Trim(TCallStack::Capture().CallerLine());
  if (pException != nullptr) {
    // The recorded stack starts on a line of its own, so that its first frame is not read as
    // part of the caller's line.
    text += "\r\n";
    // Only an EZelException carries a recorded stack; each of its lines is written ending in a
    // line break.
    if (const auto* own = dynamic_cast<const EZelException*>(pException))
      for (const auto& line : own->CallStack().Lines()) text += line + "\r\n";
  }
  return text;
}

namespace {

void WriteWithException(std::string message, const std::exception& exception, TMessageLevel level,
                        std::string_view category) {
  // Unlike the manager's own exception overloads, the level comes from the caller, and the text
  // includes the caller's line and any recorded stack.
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

// Defines the two plain writers of one level: a fixed message, and a printf-style format with its
// parameters.
#define QELVAR_DEFINE_PLAIN_WRITERS(Name, Level)                                                            \
  void TCommonMessageManager::Name(std::string_view pMessage, std::string_view pCategory) {                 \
    Dispatch(std::string(pMessage), {}, Level, pCategory);                                                  \
  }                                                                                                         \
  void TCommonMessageManager::Name(std::string_view pMessage, const TParams& pParameters,                   \
                                   std::string_view pCategory) {                                            \
    Dispatch(FormatMessage(pMessage, pParameters), {}, Level, pCategory);                                   \
  }
// Defines the three exception writers of one level, all going through WriteWithException.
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

void TCommonMessageManager::WriteNotice(TMessageLevel pMessageLevel, std::string_view pMessage) {
  // Goes to the handlers first, with an empty category. The system log is then written directly
  // only if no event-log handler is at this level or above, so the notice does not reach the
  // system log twice.
  Dispatch(std::string(pMessage), {}, pMessageLevel, {});
  const bool systemLogHandler = IsLevelWanted(pMessageLevel, [](const IMessageHandler& pHandler) {
    return dynamic_cast<const TEventLogMessageHandler*>(&pHandler) != nullptr;
  });
  if (systemLogHandler) return;
  const std::string title = TApplication::Title();
  // mlError and mlWarning map to their own entry types; every other level becomes an information
  // entry.
  const std::uint16_t type =
      pMessageLevel == mlError ? eltError : (pMessageLevel == mlWarning ? eltWarning : eltInformation);
  // The title names the entry's source; an empty title falls back to the application name.
  TDirectSystemLog::LogError(std::string(pMessage), type, 0, title.empty() ? TApplication::Name() : title);
}

// Debug and Error get both plain and exception writers; Detail, Information and Warning get plain
// writers only.
QELVAR_DEFINE_PLAIN_WRITERS(WriteDebug, mlDebug)
QELVAR_DEFINE_EXCEPTION_WRITERS(WriteDebug, mlDebug)
QELVAR_DEFINE_PLAIN_WRITERS(WriteDetail, mlDetail)
QELVAR_DEFINE_PLAIN_WRITERS(WriteInformation, mlInformation)
QELVAR_DEFINE_PLAIN_WRITERS(WriteWarning, mlWarning)
QELVAR_DEFINE_PLAIN_WRITERS(WriteError, mlError)
QELVAR_DEFINE_EXCEPTION_WRITERS(WriteError, mlError)

}  // namespace qelvar
