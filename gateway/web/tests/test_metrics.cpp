// /metrics of the real talvek-gateway polling a real talvek-sim over TCP, with a real broker
// when mosquitto is installed: promtool's check of the scrape, the values against what
// happens (requests grow, a stopped device makes the link offline and its requests
// abandoned, the tags by quality add up), the console's JSON under the same names, and the
// [metrics] listener of its own with the console off, behind its token.
#include "broker.h"
#include "gateway_process.h"
#include "scrape.h"
#include "sim_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <functional>

using Json = nlohmann::json;

namespace {

// Generous: the machine may be loaded by other work.
constexpr int kWaitMs = 30000;
constexpr int kTags = 12; // examples/plant.csv

std::string Get(httplib::Client& c, const char* path, int* status = nullptr,
                const httplib::Headers& headers = {}) {
    auto r = c.Get(path, headers);
    if (status) *status = r ? r->status : 0;
    return r ? r->body : std::string();
}

// Scrapes until `ok` holds for the samples; the last samples either way.
std::map<std::string, double> ScrapeUntil(
    httplib::Client& c, const std::function<bool(const std::map<std::string, double>&)>& ok) {
    QElapsedTimer t;
    t.start();
    std::map<std::string, double> s;
    while (t.elapsed() < kWaitMs) {
        s = Samples(Get(c, "/metrics"));
        if (ok(s)) break;
        QThread::msleep(50);
    }
    return s;
}

double Of(const std::map<std::string, double>& s, const std::string& series) {
    const auto it = s.find(series);
    return it == s.end() ? -1 : it->second;
}

void ExpectPromtoolPasses(const std::string& text) {
    const PromtoolVerdict v = Promtool(text);
    if (!v.available) {
        std::cout << "promtool not found (apt-get install prometheus): its check is skipped\n";
        return;
    }
    EXPECT_TRUE(v.passed) << v.output << "\n" << text;
}

class MetricsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QString::fromUtf8(TALVEK_SIM_EXE).isEmpty()) GTEST_SKIP() << "no talvek-sim in this build";
    }
    QString Conf(const QString& sections, const QString& tcp) {
        const QString path = dir_.filePath(QStringLiteral("gw.conf"));
        WriteText(path, QStringLiteral("[gateway]\ndriver = %1\n%2\n[link plant]\ntcp = %3\n"
                                       "tags = %4/plant.csv\ncycle = 50ms\ntimeout = 200ms\n"
                                       "retries = 1\n")
                            .arg(QStringLiteral(TALVEK_DRIVER_FILE), sections, tcp,
                                 QStringLiteral(TALVEK_EXAMPLES_DIR)));
        return path;
    }
    QTemporaryDir dir_;
};

const char* const kLink = "{link=\"plant\"}";
std::string L(const char* name) {
    return std::string("talvek_gateway_link_") + name + kLink;
}

TEST_F(MetricsTest, TheConsolesMetricsFollowTheLinkAndItsJsonUsesTheSameNames) {
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--live"),
                    QStringLiteral("counter:h:100")});
    ASSERT_FALSE(sim.where().isEmpty());
    Broker broker;
    const bool mqtt = Broker::Available() && broker.Start();
    if (!mqtt) std::cout << "no mosquitto broker: the MQTT figures are not checked\n";
    const QString mqttSection =
        mqtt ? QStringLiteral("[mqtt]\nport = %1\n").arg(broker.port()) : QString();
    GatewayProcess gw(Conf(mqttSection + QStringLiteral("[web]\nlisten = 127.0.0.1:0\n"), sim.where()));
    const int port =
        gw.PortFromLog(QRegularExpression(QStringLiteral("web: console on http://127.0.0.1:(\\d+)/")));
    ASSERT_NE(port, 0) << gw.Log().toStdString();
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30);

    auto s = ScrapeUntil(c, [&](const auto& m) {
        return Of(m, "talvek_gateway_tags{quality=\"good\"}") == kTags &&
               (!mqtt || Of(m, "talvek_gateway_mqtt_connected") == 1);
    });
    ASSERT_EQ(Of(s, "talvek_gateway_tags{quality=\"good\"}"), kTags) << gw.Log().toStdString();
    auto r = c.Get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    ExpectPromtoolPasses(r->body);
    s = Samples(r->body);
    EXPECT_EQ(Of(s, L("online")), 1);
    EXPECT_EQ(Of(s, L("stations_up")), 1);
    EXPECT_EQ(Of(s, L("stations_down")), 0);
    // Learned from the device's answers over TCP, below the timeout. On loopback it may be 0:
    // on a loaded machine the answer can be in before the send has been timed.
    EXPECT_GE(Of(s, L("answer_time_seconds")), 0);
    EXPECT_LT(Of(s, L("answer_time_seconds")), 0.2);
    EXPECT_GT(Of(s, L("passes_total")), 0);
    EXPECT_EQ(s.count("talvek_gateway_mqtt_connected"), mqtt ? 1u : 0u);
    EXPECT_EQ(s.count("talvek_gateway_modbus_clients"), 0u); // no [modbus]: no such figure

    // Requests grow from scrape to scrape.
    const double requests = Of(s, L("requests_total"));
    EXPECT_GT(requests, 0);
    s = ScrapeUntil(c, [&](const auto& m) { return Of(m, L("requests_total")) > requests; });
    EXPECT_GT(Of(s, L("requests_total")), requests);

    // The console's figures under the names /metrics gives them: every JSON member of a link
    // and of the gateway that is a figure is a metric of that name, and the figures that are
    // not counted (states, sizes) agree.
    const Json link = Json::parse(Get(c, "/api/links"))["links"][0];
    const struct {
        const char* key;
        const char* metric;
    } linkNames[] = {
        {"online", "online"},
        {"requests", "requests_total"},
        {"good", "good_total"},
        {"retries", "retries_total"},
        {"abandoned", "abandoned_total"},
        {"lateBytes", "late_bytes_total"},
        {"untrustedExchanges", "untrusted_exchanges_total"},
        {"answerTimeSeconds", "answer_time_seconds"},
        {"passes", "passes_total"},
        {"lastPassSeconds", "last_pass_seconds"},
        {"updates", "updates_total"},
        {"writesAcknowledged", "writes_acknowledged_total"},
        {"writesFailed", "writes_failed_total"},
        {"stationsUp", "stations_up"},
        {"stationsDown", "stations_down"},
    };
    for (const auto& n : linkNames) {
        ASSERT_TRUE(link.contains(n.key)) << n.key << " in " << link.dump();
        EXPECT_EQ(s.count(L(n.metric)), 1u) << n.metric;
    }
    EXPECT_EQ(link["online"], true);
    EXPECT_EQ(link["stationsUp"], 1);
    const Json gateway = Json::parse(Get(c, "/api/gateway"));
    for (const char* q : {"good", "stale", "bad"})
        EXPECT_EQ(s.count(std::string("talvek_gateway_tags{quality=\"") + q + "\"}"), 1u) << q;
    EXPECT_EQ(gateway["tags"]["good"], kTags);
    const struct {
        const char* key;
        const char* metric;
    } gatewayNames[] = {
        {"uptimeSeconds", "talvek_gateway_uptime_seconds"},
        {"mqttConnected", "talvek_gateway_mqtt_connected"},
        {"outboxDepth", "talvek_gateway_outbox_depth"},
        {"outboxDropped", "talvek_gateway_outbox_dropped_total"},
        {"storeDepth", "talvek_gateway_store_depth"},
        {"logDropped", "talvek_gateway_log_dropped_total"},
        {"modbusClients", "talvek_gateway_modbus_clients"},
    };
    for (const auto& n : gatewayNames) {
        ASSERT_TRUE(gateway.contains(n.key)) << n.key << " in " << gateway.dump();
        // A figure the JSON has no value for (an output that is off) has no series.
        EXPECT_EQ(s.count(n.metric), gateway[n.key].is_null() ? 0u : 1u) << n.metric;
    }
    if (mqtt) {
        EXPECT_EQ(gateway["mqttConnected"], true);
    }

    // The device stops: the link goes offline, its requests are abandoned, every tag is bad.
    const double abandoned = Of(s, L("abandoned_total"));
    sim.Stop();
    s = ScrapeUntil(c, [&](const auto& m) {
        return Of(m, L("online")) == 0 && Of(m, L("abandoned_total")) > abandoned &&
               Of(m, "talvek_gateway_tags{quality=\"bad\"}") == kTags &&
               Of(m, L("stations_down")) == 1;
    });
    EXPECT_EQ(Of(s, L("online")), 0) << gw.Log().toStdString();
    EXPECT_GT(Of(s, L("abandoned_total")), abandoned);
    EXPECT_EQ(Of(s, L("stations_down")), 1);
    EXPECT_EQ(Of(s, "talvek_gateway_tags{quality=\"good\"}") +
                  Of(s, "talvek_gateway_tags{quality=\"stale\"}") +
                  Of(s, "talvek_gateway_tags{quality=\"bad\"}"),
              kTags);
    EXPECT_EQ(Of(s, "talvek_gateway_tags{quality=\"bad\"}"), kTags);
    EXPECT_EQ(gw.Stop(), 0);
}

TEST_F(MetricsTest, AListenerOfItsOwnServesOnlyMetricsAndOnlyWithTheToken) {
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0")});
    ASSERT_FALSE(sim.where().isEmpty());
    WriteText(dir_.filePath(QStringLiteral("token")), QStringLiteral("scrape-token\n"));
    // The only output is a broker nobody runs: the gateway keeps trying, and says so.
    GatewayProcess gw(Conf(QStringLiteral("[mqtt]\nport = %1\n[metrics]\nlisten = 127.0.0.1:0\n"
                                          "token-file = token\n")
                               .arg(FreePort()),
                           sim.where()));
    const int port = gw.PortFromLog(
        QRegularExpression(QStringLiteral("metrics: on http://127.0.0.1:(\\d+)/metrics")));
    ASSERT_NE(port, 0) << gw.Log().toStdString();
    EXPECT_FALSE(gw.Log().contains(QLatin1String("web: console")));
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30);

    int status = 0;
    auto r = c.Get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
    Get(c, "/metrics", &status, {{"Authorization", "Bearer not-the-token"}});
    EXPECT_EQ(status, 401);

    c.set_bearer_token_auth("scrape-token");
    const auto s = ScrapeUntil(c, [](const auto& m) {
        return Of(m, "talvek_gateway_tags{quality=\"good\"}") == kTags;
    });
    EXPECT_EQ(Of(s, "talvek_gateway_tags{quality=\"good\"}"), kTags) << gw.Log().toStdString();
    EXPECT_EQ(Of(s, "talvek_gateway_mqtt_connected"), 0);
    EXPECT_GE(Of(s, "talvek_gateway_outbox_depth"), 0);
    EXPECT_EQ(Of(s, L("online")), 1);
    ExpectPromtoolPasses(Get(c, "/metrics"));
    // Nothing but /metrics: no page, no login, no console API.
    for (const char* path : {"/", "/login", "/api/links", "/index.html"}) {
        Get(c, path, &status);
        EXPECT_EQ(status, 404) << path;
    }
    EXPECT_EQ(gw.Stop(), 0);
}

} // namespace
