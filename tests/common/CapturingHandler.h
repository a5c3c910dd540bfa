/*
 * Records each message that reaches DoWrite under a mutex, so messages written from worker threads
 * can be inspected afterwards. The level given to the constructor is passed to SetMessageLevel.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "messages/MessageHandler.h"

namespace qelvar::testing {

// A message handler that keeps every message it outputs, for assertions.
class CapturingHandler final : public TAbstractMessageHandler {
 public:
  struct Entry {
    std::string message;
    std::string exceptionText;
    TMessageLevel level;
    std::string category;
  };

  explicit CapturingHandler(TMessageLevel level = mlDebug) { SetMessageLevel(level); }

  std::vector<Entry> Entries() const {
    std::lock_guard lock(fLock);
    // Returns a copy taken under the lock, so the caller can go through it while other threads
    // keep writing.
    return fEntries;
  }
  // True when some output message contains `text`.
  bool Contains(const std::string& text) const {
    std::lock_guard lock(fLock);
    // Only the message text is searched. An empty text matches as soon as there is one entry.
    for (const auto& entry : fEntries)
      if (entry.message.find(text) != std::string::npos) return true;
    return false;
  }

 protected:
  void DoWrite(const std::string& pMessage, const std::string& pExceptionText, TMessageLevel pMessageLevel,
               const std::string& pCategory) override {
    std::lock_guard lock(fLock);
    fEntries.push_back({pMessage, pExceptionText, pMessageLevel, pCategory});
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex fLock;
  std::vector<Entry> fEntries;
};

}  // namespace qelvar::testing
