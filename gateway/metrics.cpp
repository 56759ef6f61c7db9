/*
 * Turns two figure tables into one Prometheus text page. MetricsText writes a build info series,
 * then runs Family once for the gateway and once for all links. Family walks a table, gathers the
 * series of each metric name and puts the HELP and TYPE lines in front when there is at least one.
 * All helpers append to the same string, so the order of calls is the order of the page.
 */
#include "metrics.h"

#include "talvek_version.h"

#include <QtCore/QtGlobal>

#include <cmath>
#include <cstdio>

namespace talvek::gateway {

namespace {

// HELP text: backslash and line feed escaped.
std::string EscapeHelp(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '\\')
            out += "\\\\";
        else if (*p == '\n')
            out += "\\n";
        else
            out += *p;
    }
    return out;
}

// A type other than kReal is printed from the integer member, so kNone has to be filtered out
// before the call. Infinities and NaN are spelled out because printf would write "inf" and "nan".
// Nine significant digits are kept: 1234567890.0 becomes 1.23456789e+09.
void Value(std::string& out, const FigureValue& v) {
    char buf[40];
    if (v.type == FigureValue::kReal) {
        if (std::isfinite(v.d))
            std::snprintf(buf, sizeof buf, "%.9g", v.d);
        else
            std::snprintf(buf, sizeof buf, "%s", std::isnan(v.d) ? "NaN" : v.d > 0 ? "+Inf" : "-Inf");
    } else {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.i));
    }
    out += buf;
}

void Head(std::string& out, const std::string& name, const char* help, bool counter) {
    out += "# HELP " + name + " " + EscapeHelp(help) + "\n";
    out += "# TYPE " + name + (counter ? " counter\n" : " gauge\n");
}

// The figures of one table for each of `items`, grouped by metric as the format wants them:
// every series of a name follows its HELP and TYPE lines.
template <class T>
void Family(std::string& out, const char* prefix, const std::vector<Figure<T>>& table,
            const std::vector<const T*>& items, const std::vector<std::string>& itemLabels) {
    for (size_t f = 0; f < table.size(); ++f) {
        const Figure<T>& fig = table[f];
        // A key with labels has its rows next to each other: the head is written once.
        if (f > 0 && std::string(table[f - 1].key) == fig.key) continue;
        const bool counter = fig.kind == Figure<T>::Counter;
        const std::string name = MetricName(prefix, fig.key, counter);
        // Series are gathered before the head is written, so a metric that no item has measured
        // leaves no HELP or TYPE lines.
        std::string series;
        // Takes the run of rows sharing this key: with keys a, b, b, c the pass at the first b
        // writes both, and the second b is skipped above. Kind and help come from the first row of
        // the run.
        for (size_t g = f; g < table.size() && std::string(table[g].key) == fig.key; ++g)
            for (size_t i = 0; i < items.size(); ++i) {
                const FigureValue v = table[g].get(*items[i]);
                if (v.type == FigureValue::kNone) continue; // not measured: no series
                // itemLabels runs parallel to items and is already escaped. A label k="v" on the
                // row turns link="a" into {link="a",k="v"}.
                std::string labels = itemLabels[i];
                if (table[g].label) {
                    if (!labels.empty()) labels += ',';
                    labels += std::string(table[g].label) + "=\"" +
                              EscapeLabelValue(table[g].labelValue) + "\"";
                }
                series += name;
                if (!labels.empty()) series += "{" + labels + "}";
                series += ' ';
                Value(series, v);
                series += '\n';
            }
        if (series.empty()) continue;
        Head(out, name, fig.help, counter);
        out += series;
    }
}

} // namespace

std::string EscapeLabelValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string MetricsText(const std::vector<LinkFigures>& links, const GatewayFigures& gateway) {
    std::string out;
    out.reserve(1024 + links.size() * 2048);
    const std::string info = MetricName(kGatewayMetricPrefix, "buildInfo", false);
    Head(out, info, "The gateway's version and the Qt it was built with (always 1)", false);
    out += info + "{version=\"" + EscapeLabelValue(TALVEK_VERSION_STRING) + "\",qt=\"" +
           EscapeLabelValue(QT_VERSION_STR) + "\"} 1\n";
    // One item with an empty label: the gateway's series get braces only from a row's own label.
    Family(out, kGatewayMetricPrefix, GatewayFigureTable(), {&gateway}, {std::string()});
    std::vector<const LinkFigures*> items;
    std::vector<std::string> labels;
    for (const LinkFigures& l : links) {
        // Points into links, which outlives the Family call below.
        items.push_back(&l);
        labels.push_back("link=\"" + EscapeLabelValue(l.name) + "\"");
    }
    Family(out, kLinkMetricPrefix, LinkFigureTable(), items, labels);
    return out;
}

} // namespace talvek::gateway
