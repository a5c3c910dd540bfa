/*
 * Turns each request the listener framed into a whole HTTP answer by handing its bytes to the HTTP
 * library through an in-memory stream and keeping what the library writes. TRouter registers the
 * routes: a pre-routing check answers 405 to anything but GET and HEAD, the data paths read the
 * latest TPublished, and every other path is looked up among the page assets or answered 404.
 * Publish renders each snapshot's texts once, so requests only copy strings. Update and Latest
 * share fPublished under fLock.
 */
#include "web/server/WebResponder.h"

// The HTTP library parses requests and writes answers; it brings the system's socket headers
// along, which nothing here uses: connections are the request listener's (platform/).
#include <httplib.h>

#include "web/MetricsText.h"
#include "web/server/PageAssets.h"

namespace qelvar::web {
namespace {

// Nothing from elsewhere, no inline script or style, no frames, no forms.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A fixed answer with an empty body, returned without the library when the listener marked the
// request as too large.
constexpr const char* kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The request as the listener read it, and the answer as the library writes it.
class TBufferStream : public httplib::Stream {
 public:
  TBufferStream(const platform::TIncomingRequest& pRequest, std::string& pOut) : fRequest(pRequest), fOut(pOut) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  // Hands out the request's bytes in order from fOffset. For a 100-byte request, reads of 64 give
  // 64, then 36, then 0 once every byte has been taken.
  ssize_t read(char* pBuffer, size_t pSize) override {
    const std::size_t count = std::min(pSize, fRequest.bytes.size() - fOffset);
    fRequest.bytes.copy(pBuffer, count, fOffset);
    fOffset += count;
    return static_cast<ssize_t>(count);
  }
  // Never fails: every byte goes to the caller's string, so the answer is whole when
  // process_request returns.
  ssize_t write(const char* pBytes, size_t pSize) override {
    fOut.append(pBytes, pSize);
    return static_cast<ssize_t>(pSize);
  }
  void get_remote_ip_and_port(std::string& pIp, int& pPort) const override {
    pIp = platform::FormatIpAddress(fRequest.peer);
    pPort = fRequest.peerPort;
  }
  void get_local_ip_and_port(std::string& pIp, int& pPort) const override {
    pIp = platform::FormatIpAddress(fRequest.local);
    pPort = fRequest.localPort;
  }
  // No socket: the library must not wait on one (and an invalid one passes its checks).
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  // References only: the stream must not outlive the request or the output string, which Answer
  // keeps on its stack for the stream's lifetime.
  const platform::TIncomingRequest& fRequest;
  std::string& fOut;
  std::size_t fOffset = 0;
};

void Unavailable(httplib::Response& pResponse) {
  pResponse.status = 503;
  pResponse.set_content("{\"error\":\"the service has not published its state yet\"}\n", "application/json");
}

}  // namespace

class TWebResponder::TRouter : public httplib::Server {
 public:
  explicit TRouter(TWebResponder& pOwner) : fOwner(pOwner) {
    set_default_headers({{"Content-Security-Policy", kContentSecurityPolicy},
                         {"X-Content-Type-Options", "nosniff"},
                         {"X-Frame-Options", "DENY"},
                         {"Referrer-Policy", "no-referrer"},
                         {"Cache-Control", "no-store"}});
    // Runs before any route is matched, so a POST to /metrics gets 405 rather than the metrics.
    set_pre_routing_handler([](const httplib::Request& pRequest, httplib::Response& pResponse) {
      if (pRequest.method == "GET" || pRequest.method == "HEAD") return HandlerResponse::Unhandled;
      pResponse.status = 405;
      pResponse.set_header("Allow", "GET, HEAD");
      pResponse.set_content("Only GET and HEAD are answered here.\n", "text/plain; charset=utf-8");
      return HandlerResponse::Handled;
    });
    Get("/metrics", [this](const httplib::Request&, httplib::Response& pResponse) {
      const auto published = fOwner.Latest();
      // Without a snapshot, /metrics still answers, with RenderMetrics' text for no snapshot,
      // where the JSON paths answer 503.
      pResponse.set_content(published ? published->metrics : RenderMetrics(nullptr), kMetricsContentType);
    });
    Get("/status.json", [this](const httplib::Request&, httplib::Response& pResponse) {
      const auto published = fOwner.Latest();
      if (!published) return Unavailable(pResponse);
      pResponse.set_content(published->statusDocument, "application/json");
    });
    Get("/data.json", [this](const httplib::Request&, httplib::Response& pResponse) {
      const auto published = fOwner.Latest();
      if (!published) return Unavailable(pResponse);
      pResponse.set_content(published->data, "application/json");
    });
    // ".*" matches every path; the more specific routes above are registered first so they are
    // tried first.
    Get(".*", [](const httplib::Request& pRequest, httplib::Response& pResponse) {
      const TPageAsset* asset = FindPageAsset(pRequest.path);
      if (asset == nullptr) {
        pResponse.status = 404;
        pResponse.set_content("Not found.\n", "text/plain; charset=utf-8");
        return;
      }
      // The content type is a string_view, which need not end in a NUL, so it is copied into a
      // std::string before c_str.
      pResponse.set_content(asset->content.data(), asset->content.size(), std::string(asset->contentType).c_str());
    });
  }

  std::string Answer(const platform::TIncomingRequest& pRequest) {
    std::string out;
    TBufferStream stream(pRequest, out);
    bool closed = true;
    // The true asks the library to close after this one request; each call answers exactly one
    // request.
    process_request(stream, true, closed, nullptr);
    return out;
  }

 private:
  TWebResponder& fOwner;
};

// Done once per snapshot accepted from standard input, not per request.
std::shared_ptr<const TPublished> Publish(const TDashboardSnapshot& pSnapshot) {
  auto published = std::make_shared<TPublished>();
  published->metrics = RenderMetrics(&pSnapshot);
  published->statusDocument = StatusDocument(pSnapshot);
  published->data = SnapshotToJson(pSnapshot);
  return published;
}

// The router keeps a reference to this responder; its handlers call Latest only while a request is
// answered, never during construction.
TWebResponder::TWebResponder() : fRouter(std::make_unique<TRouter>(*this)) {}
TWebResponder::~TWebResponder() = default;

void TWebResponder::Update(std::shared_ptr<const TPublished> pPublished) {
  std::lock_guard<std::mutex> guard(fLock);
  // A request that already took the previous pointer keeps that snapshot alive until its answer is
  // built.
  fPublished = std::move(pPublished);
}

std::shared_ptr<const TPublished> TWebResponder::Latest() {
  std::lock_guard<std::mutex> guard(fLock);
  // The lock covers only this copy of the pointer, not the building of the answer.
  return fPublished;
}

std::string TWebResponder::Answer(const platform::TIncomingRequest& pRequest) {
  if (pRequest.tooLarge) return kTooLarge;
  return fRouter->Answer(pRequest);
}

}  // namespace qelvar::web
