#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/RequestListener.h"
#include "web/DashboardSnapshot.h"

namespace qelvar::web {

// What the listener serves of one snapshot, made once when it arrives rather than per request.
struct TPublished {
  std::string metrics;
  std::string statusDocument;
  std::string data;  // the snapshot's JSON for the page
};

// Makes the published parts of a snapshot.
std::shared_ptr<const TPublished> Publish(const TDashboardSnapshot& pSnapshot);

// The web listener's answers: reads one request with the HTTP library and answers it from the
// latest published snapshot. Read only: GET and HEAD, nothing else (405); every answer carries a
// content security policy that allows nothing from elsewhere and forbids caching.
//
// Paths: "/" (the status page) and its files, "/metrics", "/status.json", "/data.json" (what the
// page draws). Without a snapshot yet the data paths answer 503 and /metrics says so.
//
// Answer may be called by one thread while others call Update.
class TWebResponder {
 public:
  TWebResponder();
  ~TWebResponder();
  TWebResponder(const TWebResponder&) = delete;
  TWebResponder& operator=(const TWebResponder&) = delete;

  // Replaces the snapshot answered from.
  void Update(std::shared_ptr<const TPublished> pPublished);
  // The whole answer (status line, headers, body) to one request as the listener framed it.
  std::string Answer(const platform::TIncomingRequest& pRequest);

 private:
  class TRouter;
  std::shared_ptr<const TPublished> Latest();
  std::unique_ptr<TRouter> fRouter;
  std::mutex fLock;
  std::shared_ptr<const TPublished> fPublished;
};

}  // namespace qelvar::web
