// The gateway's figures (figures.h) as a Prometheus scrape: the text exposition format,
// version 0.0.4. One series per figure of each link (label `link`) and of the gateway, never one
// per tag: a scrape costs the same with ten tags or a million. The list is in docs/gateway.md.
#ifndef TALVEK_GATEWAY_METRICS_H
#define TALVEK_GATEWAY_METRICS_H

#include "figures.h"

#include <string>
#include <vector>

namespace talvek::gateway {

constexpr const char* kMetricsPath = "/metrics";
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the format writes it: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(const std::string& value);

std::string MetricsText(const std::vector<LinkFigures>& links, const GatewayFigures& gateway);

} // namespace talvek::gateway

#endif
