// The gateway's web console ([web] in the configuration): every link with its state, request
// rate, retries and abandonments, each station up or down since when; every tag with value,
// unit, quality and age, live; with writes enabled a write form per writable tag that takes
// the path MQTT writes take; the gateway's figures, and /metrics for Prometheus. The JSON
// endpoints are in docs/web.md, the metrics in docs/gateway.md.
#ifndef TALVEK_GATEWAY_CONSOLE_H
#define TALVEK_GATEWAY_CONSOLE_H

#include "config.h"
#include "figures.h"
#include "link_runner.h"
#include "tag_write.h"
#include "web_server.h"

#include <memory>
#include <string>
#include <vector>

namespace talvek::gateway {

// The body of POST /api/write: a JSON object with "link" and "tag" (strings) and "value",
// which goes through Qt's JSON as an MQTT payload's does. False with the reason of the 400
// answer when the body is no such object.
struct WriteBody {
    QString link, tag;
    TagWriteValue value;
};
bool ParseWriteBody(const std::string& body, WriteBody* out, std::string* error);

class GatewayConsole {
public:
    // The links and the figures must outlive the console.
    GatewayConsole(const GatewayConfig& config, const std::vector<LinkRunner*>& links,
                   const Figures& figures, const web::WebOptions& options);
    ~GatewayConsole();
    GatewayConsole(const GatewayConsole&) = delete;
    GatewayConsole& operator=(const GatewayConsole&) = delete;

    // Binds and serves on threads of its own; false with the reason.
    bool Start(std::string* error);
    void Stop();
    std::string Url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace talvek::gateway

#endif
