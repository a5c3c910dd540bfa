#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/TcpClient.h"

namespace qelvar::testing {

// A tiny daemon of the test's own on 127.0.0.1 (or ::1) for the answers the real spamd never
// gives on demand. It serves connections one after another: reads the request to its end, keeps
// it, then behaves as told. Every wait is bounded; the destructor ends it.
class FakeDaemon {
 public:
  enum class TBehaviour {
    bAnswer,       // send Answer, close
    bAnswerLate,   // wait a second, then send Answer and close
    bSilent,       // accept and say nothing until the fake ends
    bEndless,      // send bytes as fast as the client reads, forever
    bReset,        // reset the connection after reading the request
    bClose,        // close the connection without a word after reading the request
    bAnswerReset,  // send Answer, then reset instead of closing
    bFrozen,       // never accept: the system takes the connection and buffers what comes, as
                   // for a stopped daemon, until its buffers are full; Requests() stays empty
  };

  explicit FakeDaemon(TBehaviour pBehaviour, std::string pAnswer = {},
                      platform::TIpFamily pFamily = platform::TIpFamily::ifIPv4)
      : fListener(platform::TTcpListener::ListenLoopback(0, 64, pFamily)),
        fBehaviour(pBehaviour),
        fAnswer(std::move(pAnswer)) {
    fThread = std::thread([this] { Serve(); });
  }
  ~FakeDaemon() {
    fStop = true;
    fThread.join();
  }

  int Port() const { return fListener.Port(); }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(fLock);
    return fRequests;
  }

 private:
  using ms = std::chrono::milliseconds;

  void Serve() {
    while (fBehaviour == TBehaviour::bFrozen && !fStop) std::this_thread::sleep_for(ms(20));
    while (!fStop) {
      platform::TTcpConnection connection;
      try {
        connection = fListener.Accept(ms(50));
      } catch (const platform::ETcpError&) {
        continue;  // no client yet
      }
      try {
        Handle(connection);
      } catch (const platform::ETcpError&) {
        // the client went away; serve the next one
      }
    }
  }

  void Handle(platform::TTcpConnection& pConnection) {
    std::string request;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fStop && std::chrono::steady_clock::now() < deadline) {
      try {
        std::string chunk = pConnection.ReadSome(ms(50));
        if (chunk.empty()) break;
        request += chunk;
      } catch (const platform::ETcpError& error) {
        if (error.Kind() != platform::TTcpErrorKind::tekReadTimeout) throw;
      }
    }
    {
      std::lock_guard lock(fLock);
      fRequests.push_back(request);
    }
    switch (fBehaviour) {
      case TBehaviour::bAnswer:
        pConnection.SendAll(fAnswer, ms(5000));
        pConnection.Close();
        break;
      case TBehaviour::bAnswerLate:
        std::this_thread::sleep_for(ms(1000));
        pConnection.SendAll(fAnswer, ms(5000));
        pConnection.Close();
        break;
      case TBehaviour::bAnswerReset:
        pConnection.SendAll(fAnswer, ms(5000));
        std::this_thread::sleep_for(ms(100));
        pConnection.Abort();
        break;
      case TBehaviour::bReset:
        pConnection.Abort();
        break;
      case TBehaviour::bClose:
        pConnection.Close();
        break;
      case TBehaviour::bSilent:
      case TBehaviour::bFrozen:
        while (!fStop) std::this_thread::sleep_for(ms(20));
        break;
      case TBehaviour::bEndless: {
        const std::string chunk(64 * 1024, 'x');
        pConnection.SendAll("SPAMD/1.1 0 EX_OK\r\n", ms(1000));
        while (!fStop) pConnection.SendAll(chunk, ms(1000));
        break;
      }
    }
  }

  platform::TTcpListener fListener;
  TBehaviour fBehaviour;
  std::string fAnswer;
  std::atomic<bool> fStop{false};
  mutable std::mutex fLock;
  std::vector<std::string> fRequests;
  std::thread fThread;
};

// A daemon stuck before accept: a listener that accepts nothing, its queue filled, so that the
// kernel leaves every further connection attempt unanswered: a connect time-out, not a refusal.
class StuckListener {
 public:
  StuckListener() : fListener(platform::TTcpListener::ListenLoopback(0, 0)) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      try {
        fQueued.push_back(platform::TTcpConnection::Connect("127.0.0.1", Port(), std::chrono::milliseconds(300)));
      } catch (const platform::ETcpError& error) {
        if (error.Kind() == platform::TTcpErrorKind::tekConnectTimeout) return;
        throw;
      }
    }
    throw std::runtime_error("the listener's queue never filled up");
  }

  int Port() const { return fListener.Port(); }

 private:
  platform::TTcpListener fListener;
  std::vector<platform::TTcpConnection> fQueued;
};

}  // namespace qelvar::testing
