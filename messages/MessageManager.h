#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "messages/Exception.h"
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

// A message format whose placeholders do not fit its parameters ("%d" given a text, fewer
// parameters than placeholders, an unknown placeholder). Raised to the writer of the message
// before anything is dispatched. Parameters beyond the last placeholder are ignored.
class EFormatError : public EZelException {
 public:
  using EZelException::EZelException;
};

// Formats `pFormat` printf-style with `pParameters`. Throws EFormatError when the
// placeholders and the parameters do not fit together.
std::string FormatMessage(std::string_view pFormat, const TParams& pParameters);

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
// operations below, which reach the one shared instance, created during program
// initialisation and never destroyed.
//
// Threads: every operation may be called from any thread. Dispatch is serialised by one
// re-entrant lock: one message reaches all handlers before the next one from any thread, and a
// handler that writes a message while one is dispatched (on the same thread) re-enters it.
//
// Failures: writing a message never raises a handler's error to the writer (who may be reporting
// an error of its own). A handler that fails loses that message; the handlers after it still get
// it. The loss is reported to the system log (TDirectSystemLog, bypassing the handlers) once per
// handler, and again only after that handler has written a message successfully in between. A
// format that does not fit its parameters still raises EFormatError before anything is dispatched.
// Registration, removal and clearing are meant for start-up, but take the same lock, so that a
// late one waits for the message in flight instead of pulling a handler from under it.
//
// The main thread: changes to all handlers' levels or categories (OverwriteHandlers...) are made
// at once on the main thread and queued, without waiting, from any other thread. The main thread
// is the thread that initialised the program until SetMainThread names another; the host that
// owns the main thread drains the queue with ProcessQueuedCalls, for example once per timer tick.
class TMessageManager : public IMessageManager {
 public:
  // The program uses only the shared instance; a separate one serves tests of the dispatch.
  TMessageManager();

  void ClearHandlers() override;
  void DeregisterHandler(const IMessageHandlerPtr& pLogger) override;
  void EnregisterHandler(const IMessageHandlerPtr& pLogger) override;
  void OverwriteHandlersCategories(const TStringList& pCategories) override;
  void OverwriteHandlersMessageLevel(TMessageLevel pMessageLevel) override;
  void WriteToHandlers(const std::string& pMessage, const std::string& pExceptionText,
                       TMessageLevel pMessageLevel, const std::string& pCategory) override;

  // The shared instance; exists before the first message and outlives the last.
  static IMessageManager& Instance();

  // Makes the calling thread the main thread (see above).
  static void SetMainThread();
  static bool IsMainThread();
  // Runs, on the calling thread, the handler changes queued by other threads, in the order they
  // were queued; returns how many ran. Call it on the main thread.
  static std::size_t ProcessQueuedCalls();

  static void Clear();
  static void Enregister(const IMessageHandlerPtr& pLogger);
  static void Deregister(const IMessageHandlerPtr& pLogger);
  static void OverwriteCategories(const TStringList& pCategories);
  static void OverwriteMessageLevel(TMessageLevel pMessageLevel);
  // Whether some registered handler outputs messages of this level, for a caller that would
  // otherwise gather costly figures for a message nobody keeps.
  static bool IsLevelWanted(TMessageLevel pMessageLevel);
  // The same, counting only the handlers for which pWhich is true.
  static bool IsLevelWanted(TMessageLevel pMessageLevel, const std::function<bool(const IMessageHandler&)>& pWhich);

  // Exception to text, short form: "ClassName: message". nullptr gives "". An error that
  // carries a system error code (std::system_error) reads "ClassName: message Error Code: 13".
  static std::string GetExceptionText(const std::exception* pException);

  static void Write(const std::exception& pException, std::string_view pCategory = {});
  static void Write(std::string_view pMessage, TMessageLevel pMessageLevel, std::string_view pCategory = {});
  static void Write(std::string_view pMessage, const std::exception& pException, std::string_view pCategory = {});
  static void Write(std::string_view pMessage, const TParams& pParameters, TMessageLevel pMessageLevel,
                    std::string_view pCategory = {});
  static void Write(std::string_view pMessage, const TParams& pParameters, const std::exception& pException,
                    std::string_view pCategory = {});

 private:
  static TMessageManager& Shared();
  void Queue(std::function<void()> pCall);
  // With fWriteLock held.
  void NoteLoss(const IMessageHandler* pHandler, const std::string& pReason);

  std::recursive_mutex fWriteLock;
  std::vector<IMessageHandlerPtr> fHandlers;
  // Guarded by fWriteLock: handlers whose last write failed (their loss is reported), the
  // reports not yet made (made by the outermost dispatch once it has left the lock), and how
  // deeply the current dispatch is nested.
  std::set<const IMessageHandler*> fFailingHandlers;
  std::vector<std::string> fUnreportedLosses;
  int fDispatchDepth = 0;
  std::atomic<std::thread::id> fMainThread;
  std::mutex fQueueLock;
  std::vector<std::function<void()>> fQueuedCalls;
};

// Class-level writers used by the service and its settings code. The exception forms add
// the caller's call-stack line and the stack recorded for the exception (long form).
// A format that does not fit its parameters raises EFormatError before anything is written.
class TCommonMessageManager : public TMessageManager {
 public:
  TCommonMessageManager() = delete;

  // Exception to text, long form: "ClassName: message " (only with an exception), "\r\n", the
  // call-stack line of the code that wrote the message, and (only with an exception) "\r\n" and
  // the call stack recorded when the exception was raised, every line followed by "\r\n".
  // Only the program's own exceptions (EZelException) record their stack; for others that part
  // stays empty.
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

  // A notice the administrator must see whichever program writes it (a settings file set aside,
  // a setting changed): dispatched to the handlers like any message of its level, and in
  // addition written straight to the system log (TDirectSystemLog, under the application title,
  // or the application name while there is none) when no registered system-log handler outputs
  // that level, as in a program that has set up none. In the service both its log file and the
  // system log get it once, under the service's own name.
  static void WriteNotice(TMessageLevel pMessageLevel, std::string_view pMessage);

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
