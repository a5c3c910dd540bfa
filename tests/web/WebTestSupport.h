#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/TempDir.h"
#include "platform/Process.h"

#include "web/DashboardSnapshot.h"
#include "web/WebListenerProcess.h"

namespace qelvar::testing {

// A snapshot as the service would publish it about an hour after a start, with pMessages messages
// spread over the last day (every third one spam), a restart by schedule, and rules of both kinds.
// Its times end at pNow.
web::TDashboardSnapshot SampleSnapshot(std::int64_t pNow, int pMessages);

// The real listener program, started by the launcher on a free loopback port and fed pSnapshot.
// Its standard error lines are kept.
class TRunningListener {
 public:
  explicit TRunningListener(const std::string& pAllowed = "127.0.0.1,::1", std::string pAccount = web::kWebAccount);
  ~TRunningListener();

  // Starts; false (with the lines in Lines()) when it did not come up listening.
  bool Start();
  void Publish(const web::TDashboardSnapshot& pSnapshot);
  // Waits until the listener answers /data.json with the snapshot generated at pGenerated.
  bool WaitForSnapshot(std::int64_t pGenerated);

  int Port() const { return fPort; }
  web::TWebListenerProcess& Process() { return fProcess; }
  std::vector<std::string> Lines();
  bool SawLine(const std::string& pPart);

 private:
  int fPort = 0;
  std::string fAllowed;
  std::string fAccount;
  std::mutex fLock;
  std::vector<std::string> fLines;
  web::TWebListenerProcess fProcess;
};

// One GET or other request to 127.0.0.1:pPort through the HTTP library; status -1 when no answer
// came.
struct THttpAnswer {
  int status = -1;
  std::string body;
  std::multimap<std::string, std::string> headers;
  std::string Header(const std::string& pName) const;
};
THttpAnswer HttpRequest(int pPort, const std::string& pMethod, const std::string& pPath);

// A real Prometheus server (the program pProgram) on a free loopback port with a folder of its
// own, scraping 127.0.0.1:pTarget every second; ended with its process group when the object goes.
class TPrometheusServer {
 public:
  TPrometheusServer(const std::string& pProgram, int pTarget);
  ~TPrometheusServer();
  TPrometheusServer(const TPrometheusServer&) = delete;
  TPrometheusServer& operator=(const TPrometheusServer&) = delete;

  bool Started() const { return fStarted; }
  int Port() const { return fPort; }
  // The values of an instant query's series, by the value of pLabel; empty while there are none
  // or the query failed.
  std::map<std::string, std::string> Query(const std::string& pQuery, const std::string& pLabel) const;
  // The query API's answer to pQuery as it is.
  THttpAnswer Ask(const std::string& pQuery) const;

 private:
  TempDir fFolder;
  int fPort = 0;
  bool fStarted = false;
  platform::TSpawnedProcess fServer;
  std::thread fDrain;
};

}  // namespace qelvar::testing
