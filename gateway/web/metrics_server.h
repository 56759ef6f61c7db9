// GET /metrics (metrics.h) on the gateway's HTTP servers: the web console's, and a listener of
// its own for [metrics] listen, which serves nothing else. Both sit behind the same access
// gate as the console: with a token, a scrape sends "Authorization: Bearer TOKEN".
#ifndef TALVEK_GATEWAY_METRICS_SERVER_H
#define TALVEK_GATEWAY_METRICS_SERVER_H

#include "figures.h"
#include "web_server.h"

#include <memory>
#include <string>

namespace talvek::gateway {

// Adds the route to a server not yet started. The figures must outlive the server.
void AddMetricsRoute(web::WebServer& server, const Figures& figures);

class MetricsServer {
public:
    MetricsServer(const Figures& figures, const web::WebOptions& options);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Binds and serves on threads of its own; false with the reason.
    bool Start(std::string* error);
    void Stop();
    // "http://HOST:PORT/metrics".
    std::string Url() const;

private:
    web::WebServer server_;
};

} // namespace talvek::gateway

#endif
