#include "protocol/DaemonList.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>

#include "platform/Clock.h"

#include "support/HostAndPort.h"
#include "support/StringUtils.h"

namespace qelvar {

std::string TDaemonAddress::Text() const { return platform::FormatHostAndPort(Host, Port); }

std::vector<TDaemonAddress> ParseDaemonList(std::string_view pList, int pDefaultPort) {
  if (Trim(pList).empty()) throw std::invalid_argument("no host given");
  std::vector<TDaemonAddress> daemons;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = std::min(pList.find(',', start), pList.size());
    const std::string item = Trim(pList.substr(start, comma - start));
    if (item.empty()) throw std::invalid_argument("'" + std::string(pList) + "': an empty item in the list");
    THostAndPort address = ParseHostAndPort(item, pDefaultPort);
    daemons.push_back({std::move(address.Host), address.Port});
    if (comma == pList.size()) return daemons;
    start = comma + 1;
  }
}

std::vector<TDaemonAddress> RandomOrder(std::vector<TDaemonAddress> pDaemons) {
  // The clock beside the device: some standard libraries' random_device gives the same
  // numbers in every process, which would send every client to the same daemon first.
  std::random_device device;
  const auto now = static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  std::seed_seq seed{device(), device(), static_cast<unsigned>(now), static_cast<unsigned>(now >> 32)};
  std::shuffle(pDaemons.begin(), pDaemons.end(), std::mt19937(seed));
  return pDaemons;
}

namespace {

using platform::ETcpError;
using platform::TTcpConnection;
using platform::TTcpErrorKind;
using ms = std::chrono::milliseconds;

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

std::uint64_t Now() { return platform::Clock().TickCount(); }

// The moment `pTimeout` from now; kNever for a time-out that waits without limit.
std::uint64_t After(ms pTimeout) {
  return pTimeout.count() > 0 ? Now() + static_cast<std::uint64_t>(pTimeout.count()) : kNever;
}

// The time from now until `pMoment` as one wait of the transport: at least 1 ms (0 would wait
// without limit) and at most a minute (the caller looks at the time again after each wait).
ms SliceUntil(std::uint64_t pMoment) {
  const std::uint64_t now = Now();
  const std::uint64_t left = pMoment > now ? pMoment - now : 1;
  return ms(std::clamp<std::uint64_t>(left, 1, 60'000));
}

[[noreturn]] void ThrowNamed(const TDaemonAddress& pDaemon, const ETcpError& pError) {
  throw ETcpError(pError.Kind(), "daemon at " + pDaemon.Text() + ": " + pError.what());
}

// The daemons of a list in order, each connected to when its turn comes.
class TDaemonCursor {
 public:
  TDaemonCursor(const std::vector<TDaemonAddress>& pDaemons, ms pTimeout) : fDaemons(pDaemons), fTimeout(pTimeout) {}

  // The next daemon that accepts a connection; std::nullopt when none of the rest does.
  std::optional<TDaemonConnection> Next() {
    while (fNext < fDaemons.size()) {
      const std::size_t index = fNext++;
      try {
        return TDaemonConnection{TTcpConnection::Connect(fDaemons[index].Host, fDaemons[index].Port, fTimeout), index, {}};
      } catch (const ETcpError& error) {
        // Its text names the daemon: "Cannot connect to host:port: ...".
        fReasons += (fReasons.empty() ? "" : "; ") + std::string(error.what());
        fLastKind = error.Kind();
      }
    }
    return std::nullopt;
  }

  [[noreturn]] void ThrowNoneReachable() const {
    throw ENoDaemonReachable(fLastKind, fReasons.empty() ? "the list of daemons is empty" : fReasons);
  }

 private:
  const std::vector<TDaemonAddress>& fDaemons;
  ms fTimeout;
  std::size_t fNext = 0;
  std::string fReasons;
  TTcpErrorKind fLastKind = TTcpErrorKind::tekRefused;
};

// One repeatable request among the daemons of a list, with the first-answer limit
// (DeliverToList). Every wait is bounded by a moment of the program's clock.
class TFirstAnswerRace {
 public:
  TFirstAnswerRace(const std::vector<TDaemonAddress>& pDaemons, std::string_view pRequest, bool pSilenceIsAnAnswer,
                   const TListTimeouts& pTimeouts, TDaemonCursor& pCursor)
      : fDaemons(pDaemons),
        fRequest(pRequest),
        fSilenceIsAnAnswer(pSilenceIsAnAnswer),
        fTimeouts(pTimeouts),
        fCursor(pCursor) {}

  TDaemonConnection Run(TDaemonConnection pFirst) {
    std::optional<TDaemonConnection> asking = std::move(pFirst);
    for (;;) {
      // When the daemon asked last is passed over; never once the list has no daemon left.
      std::uint64_t passOver = kNever;
      if (asking) {
        passOver = fNoneLeft ? kNever : Now() + static_cast<std::uint64_t>(fTimeouts.FirstAnswer.count());
        std::size_t sent = 0;
        if (!Send(*asking, sent, passOver)) {
          // It took only part of the request, so it can never answer it.
          if (std::optional<TDaemonConnection> next = fCursor.Next()) {
            asking = std::move(next);
            continue;
          }
          fNoneLeft = true;
          passOver = kNever;
          if (fAsked.empty())
            Send(*asking, sent, kNever);  // the only daemon there is: it has the whole time-out
          else
            asking.reset();  // those that have the request are waited for
        }
        if (asking) {
          try {
            asking->Connection.ShutdownSend();
          } catch (const ETcpError& error) {
            ThrowNamed(fDaemons[asking->Index], error);
          }
          fAsked.push_back(std::move(*asking));
          asking.reset();
          fReadDeadline = After(fTimeouts.Read);
        }
      }
      if (std::optional<TDaemonConnection> answering = WaitForAnswer(std::min(passOver, fReadDeadline)))
        return std::move(*answering);
      if (Now() >= fReadDeadline) ThrowNoAnswer();
      // The first-answer limit has passed: the next daemon is asked as well.
      asking = fCursor.Next();
      if (!asking) fNoneLeft = true;
    }
  }

 private:
  // Sends the rest of the request from `pSent` on. True once all of it is sent; false when
  // `pPassOver` came first. Throws when the daemon took nothing for the Read time-out, or failed.
  bool Send(TDaemonConnection& pDaemon, std::size_t& pSent, std::uint64_t pPassOver) {
    try {
      std::uint64_t stalled = After(fTimeouts.Read);
      while (pSent < fRequest.size()) {
        const std::size_t written = pDaemon.Connection.SendSome(fRequest.substr(pSent), SliceUntil(std::min(pPassOver, stalled)));
        pSent += written;
        if (written > 0) {
          stalled = After(fTimeouts.Read);
          continue;
        }
        if (Now() >= pPassOver) return false;
        if (Now() >= stalled)
          throw ETcpError(TTcpErrorKind::tekSendTimeout, "Cannot send: the peer took no data within " +
                                                             std::to_string(fTimeouts.Read.count()) + " ms");
      }
    } catch (const ETcpError& error) {
      ThrowNamed(fDaemons[pDaemon.Index], error);
    }
    return true;
  }

  // The first daemon asked whose answer begins before `pUntil`, its first bytes read; the
  // others' connections close. One that ends the connection without a word has answered only
  // where silence is an answer (or when no other is left to wait for). std::nullopt when
  // `pUntil` came first.
  std::optional<TDaemonConnection> WaitForAnswer(std::uint64_t pUntil) {
    while (Now() < pUntil) {
      std::vector<const TTcpConnection*> connections;
      for (const TDaemonConnection& daemon : fAsked) connections.push_back(&daemon.Connection);
      std::optional<std::size_t> ready;
      try {
        ready = TTcpConnection::WaitReadable(connections, SliceUntil(pUntil));
      } catch (const ETcpError& error) {
        ThrowNamed(fDaemons[fAsked.back().Index], error);
      }
      if (!ready) continue;
      TDaemonConnection& daemon = fAsked[*ready];
      try {
        daemon.Begun = daemon.Connection.ReadSome(ms(1));
        if (!daemon.Begun.empty() || fSilenceIsAnAnswer || fAsked.size() == 1) return std::move(daemon);
      } catch (const ETcpError& error) {
        if (error.Kind() == TTcpErrorKind::tekReadTimeout) continue;  // nothing to read after all
        if (fAsked.size() == 1) ThrowNamed(fDaemons[daemon.Index], error);
      }
      fAsked.erase(fAsked.begin() + static_cast<std::ptrdiff_t>(*ready));  // another may still answer
    }
    return std::nullopt;
  }

  [[noreturn]] void ThrowNoAnswer() const {
    const std::string within = std::to_string(fTimeouts.Read.count()) + " ms";
    if (fAsked.size() == 1)
      throw ETcpError(TTcpErrorKind::tekReadTimeout,
                      "daemon at " + fDaemons[fAsked.front().Index].Text() + ": Read time-out: no data within " + within);
    std::string names;
    for (const TDaemonConnection& daemon : fAsked) names += (names.empty() ? "" : ", ") + fDaemons[daemon.Index].Text();
    throw ETcpError(TTcpErrorKind::tekReadTimeout, "Read time-out: none of the daemons asked (" + names +
                                                       ") began its answer within " + within + " of the last request");
  }

  const std::vector<TDaemonAddress>& fDaemons;
  std::string_view fRequest;
  bool fSilenceIsAnAnswer;
  const TListTimeouts& fTimeouts;
  TDaemonCursor& fCursor;
  std::vector<TDaemonConnection> fAsked;  // have the whole request; the first to answer wins
  bool fNoneLeft = false;                 // no further daemon of the list accepts a connection
  std::uint64_t fReadDeadline = kNever;   // the Read time-out after the last request was sent
};

}  // namespace

TDaemonConnection DeliverToList(const std::vector<TDaemonAddress>& pDaemons, std::string_view pRequest, bool pRepeatable,
                                bool pSilenceIsAnAnswer, const TListTimeouts& pTimeouts) {
  TDaemonCursor cursor(pDaemons, pTimeouts.Connect);
  std::optional<TDaemonConnection> first = cursor.Next();
  if (!first) cursor.ThrowNoneReachable();
  if (pRepeatable && pTimeouts.FirstAnswer.count() > 0)
    return TFirstAnswerRace(pDaemons, pRequest, pSilenceIsAnAnswer, pTimeouts, cursor).Run(std::move(*first));
  try {
    first->Connection.SendAll(pRequest, pTimeouts.Read);
    first->Connection.ShutdownSend();
  } catch (const ETcpError& error) {
    ThrowNamed(pDaemons[first->Index], error);
  }
  return std::move(*first);
}

}  // namespace qelvar
