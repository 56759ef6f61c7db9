/*
 * Answers a GET on kMetricsPath with text built from the figures anew at each request. The route
 * goes either on a server handed in or on the one MetricsServer owns, whose constructor adds it
 * before Start() can be called.
 */
#include "metrics_server.h"

#include "metrics.h"

#include <httplib.h>

namespace talvek::gateway {

void AddMetricsRoute(web::WebServer& server, const Figures& figures) {
    server.Http().Get(kMetricsPath, [&figures](const httplib::Request&, httplib::Response& res) {
        res.set_content(MetricsText(figures.Links(), figures.Gateway()), kMetricsContentType);
    });
}

MetricsServer::MetricsServer(const Figures& figures, const web::WebOptions& options)
    : server_(options, nullptr, 0) {
    AddMetricsRoute(server_, figures);
}

MetricsServer::~MetricsServer() {
    Stop();
}

bool MetricsServer::Start(std::string* error) {
    return server_.Start(error);
}

void MetricsServer::Stop() {
    server_.Stop();
}

std::string MetricsServer::Url() const {
    // server_.Url() already ends in a slash, so the path's own is dropped.
    return server_.Url() + std::string(kMetricsPath).substr(1);
}

} // namespace talvek::gateway
