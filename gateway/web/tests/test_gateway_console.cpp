// The gateway's web console over real HTTP on loopback, without a browser: talvek-gateway on
// its built-in simulator with a [web] section; JSON shapes, writes refused when they are off,
// writes through the MQTT path with their outcomes, and the access token.
#include "gateway_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

using Json = nlohmann::json;

namespace {

// One gateway process on the simulator with an HTTP client to it. It listens on port 0, so the
// system picks a free port and the real one is read back from the log; each test asserts that port
// is not 0 before it goes on.
struct Console {
    explicit Console(const QString& web) {
        const QString conf = dir.filePath(QStringLiteral("gw.conf"));
        // Written for every test, but it matters only when the extra [web] lines passed in name it
        // with token-file.
        WriteText(dir.filePath(QStringLiteral("token")),
                  QStringLiteral("secret-token-of-the-test\n"));
        WriteText(
            conf,
            QStringLiteral("[gateway]\ndriver = %1\n[web]\nlisten = 127.0.0.1:0\n%2\n"
                           "[link plant]\nsim = yes\ntags = %3/plant.csv\ncycle = 50ms\n"
                           "unit.line_speed = m/min\nwritable.alarms = no\n")
                .arg(QStringLiteral(TALVEK_DRIVER_FILE), web, QStringLiteral(TALVEK_EXAMPLES_DIR)));
        gw.reset(new GatewayProcess(conf));
        port = gw->PortFromLog(
            QRegularExpression(QStringLiteral("web: console on http://127.0.0.1:(\\d+)/")));
        client.reset(new httplib::Client("127.0.0.1", port));
        client->set_read_timeout(30);
    }
    // A request that gets no answer is recorded as a failure and yields a null Json. Parsing runs
    // with exceptions off, so a body that is not JSON gives a discarded value instead of ending
    // the test.
    Json Get(const std::string& path, int status = 200, const httplib::Headers& h = {}) {
        auto r = client->Get(path.c_str(), h);
        EXPECT_TRUE(r) << path;
        if (!r) return Json();
        EXPECT_EQ(r->status, status) << path << ": " << r->body;
        return Json::parse(r->body, nullptr, false);
    }
    // The status tells whether the request was accepted as a write at all; a write the gateway
    // turns down still answers 200, with its outcome in the body.
    Json Write(const Json& body, int status = 200) {
        auto r = client->Post("/api/write", body.dump(), "application/json");
        EXPECT_TRUE(r);
        if (!r) return Json();
        EXPECT_EQ(r->status, status) << body.dump() << ": " << r->body;
        return Json::parse(r->body, nullptr, false);
    }
    // Waits until every tag has been read.
    Json AllGood() {
        // Up to 300 tries with 50 ms between them, so at least 15 s before giving up. An empty
        // list does not count as good, and on a timeout the last list is returned for the caller's
        // own checks to fail on.
        Json tags;
        for (int i = 0; i < 300; ++i) {
            tags = Get("/api/tags")["tags"];
            bool good = !tags.empty();
            for (const Json& t : tags) good = good && t["quality"] == "good";
            if (good) break;
            QThread::msleep(50);
        }
        return tags;
    }
    // Members are destroyed in reverse order: the client goes first, then the gateway, and the
    // directory with its configuration last. Keep dir above gw.
    QTemporaryDir dir;
    std::unique_ptr<GatewayProcess> gw;
    int port = 0;
    std::unique_ptr<httplib::Client> client;
};

// The result points into `tags`, so it must not be kept beyond the life of that list; null when no
// tag has the name.
const Json* Find(const Json& tags, const char* name) {
    for (const Json& t : tags)
        if (t["name"] == name) return &t;
    return nullptr;
}

} // namespace

TEST(GatewayConsole, ReadOnlyConsoleDescribesLinksAndTags) {
    // Braces are needed: Console c(QString()) would declare a function.
    Console c{QString()};
    ASSERT_NE(c.port, 0) << c.gw->Log().toStdString();
    const Json info = c.Get("/api/info");
    EXPECT_EQ(info["format"], 1);
    EXPECT_EQ(info["program"], "talvek-gateway");
    EXPECT_EQ(info["name"], "gateway");
    EXPECT_EQ(info["writes"], false);

    const Json tags = c.AllGood();
    ASSERT_EQ(tags.size(), 12u);
    const Json* speed = Find(tags, "line_speed");
    ASSERT_TRUE(speed);
    EXPECT_EQ((*speed)["link"], "plant");
    EXPECT_EQ((*speed)["type"], "h:word");
    EXPECT_EQ((*speed)["address"], "100");
    // Two units make the value an array, where pump_run below, with one, has a plain number.
    EXPECT_EQ((*speed)["count"], 2);
    EXPECT_EQ((*speed)["station"], 1);
    EXPECT_EQ((*speed)["unit"], "m/min");
    EXPECT_TRUE((*speed)["value"].is_array());
    EXPECT_GT((*speed)["ts"].get<int64_t>(), 0);
    const Json* pump = Find(tags, "pump_run");
    ASSERT_TRUE(pump);
    EXPECT_TRUE((*pump)["value"].is_number()); // one unit: a number
    EXPECT_TRUE((*pump)["unit"].is_null());
    // Follows from writable.alarms = no in the configuration, not from writes being off for the
    // whole console.
    EXPECT_EQ((*Find(tags, "alarms"))["writable"], false);

    // The console notes state changes about every 100 ms; up to 20 s for a loaded machine.
    Json links;
    for (int i = 0; i < 400; ++i) {
        links = c.Get("/api/links");
        if (links["links"][0]["stations"][0]["up"] == true) break;
        QThread::msleep(50);
    }
    EXPECT_GT(links["now"].get<int64_t>(), 0);
    ASSERT_EQ(links["links"].size(), 1u);
    const Json& l = links["links"][0];
    EXPECT_EQ(l["name"], "plant");
    EXPECT_EQ(l["peer"], "built-in simulator");
    EXPECT_EQ(l["online"], true);
    EXPECT_GT(l["requests"].get<int64_t>(), 0);
    // Only their presence is checked, as their values depend on timing.
    for (const char* k : {"good", "retries", "abandoned", "requestsPerSecond", "sinceMs"})
        EXPECT_TRUE(l.contains(k)) << k;
    ASSERT_EQ(l["stations"].size(), 1u);
    EXPECT_EQ(l["stations"][0]["station"], 1);
    EXPECT_EQ(l["stations"][0]["up"], true);

    // An unknown link in the filter is an error, not an empty list.
    c.Get("/api/tags?link=nope", 404);
    EXPECT_TRUE(
        c.Write({{"link", "plant"}, {"tag", "setpoints"}, {"value", 1}}, 403).contains("error"));
    EXPECT_EQ(c.gw->Stop(), 0);
}

TEST(GatewayConsole, WritesTakeTheMqttPathAndReportTheirOutcome) {
    Console c(QStringLiteral("writes = yes\ntoken-file = token"));
    ASSERT_NE(c.port, 0) << c.gw->Log().toStdString();
    // The client carries no token yet, so the API refuses it; the body is not looked at.
    c.Get("/api/info", 401);
    // /metrics is behind the console's gate: a scraper sends the token as a bearer token, and
    // is not sent to the login page without it.
    auto scrape = c.client->Get("/metrics");
    ASSERT_TRUE(scrape);
    EXPECT_EQ(scrape->status, 401);
    // Stays set on the client, so every request from here on carries the token.
    c.client->set_bearer_token_auth("secret-token-of-the-test");
    EXPECT_EQ(c.Get("/api/info")["writes"], true);
    scrape = c.client->Get("/metrics");
    ASSERT_TRUE(scrape);
    EXPECT_EQ(scrape->status, 200);
    EXPECT_NE(scrape->body.find("talvek_gateway_link_online{link=\"plant\"}"), std::string::npos);
    c.AllGood();

    Json r = c.Write({{"link", "plant"}, {"tag", "setpoints"}, {"value", {110, 220, 330, 440}}});
    EXPECT_EQ(r["result"], "acknowledged") << r.dump();
    Json values;
    // The acknowledgement does not mean the tag list already shows the new values, so the list is
    // asked again until it does, for up to 400 tries.
    for (int i = 0; i < 400; ++i) {
        values = (*Find(c.Get("/api/tags?link=plant")["tags"], "setpoints"))["value"];
        if (values == Json({110, 220, 330, 440})) break;
        QThread::msleep(50);
    }
    EXPECT_EQ(values, Json({110, 220, 330, 440}));

    // Well-formed writes that the gateway must turn down, each with a piece of text its reason has
    // to contain. 70000 is beyond the 65535 that 16 bits hold, and five values are one more than
    // the four accepted above.
    struct {
        Json body;
        const char* reason;
    } refused[] = {
        {{{"link", "plant"}, {"tag", "alarms"}, {"value", 1}}, "read-only"},
        {{{"link", "nope"}, {"tag", "alarms"}, {"value", 1}}, "no link"},
        {{{"link", "plant"}, {"tag", "nope"}, {"value", 1}}, "no tag"},
        {{{"link", "plant"}, {"tag", "setpoints"}, {"value", 70000}}, ""},
        {{{"link", "plant"}, {"tag", "setpoints"}, {"value", {1, 2, 3, 4, 5}}}, ""},
    };
    for (const auto& k : refused) {
        r = c.Write(k.body);
        EXPECT_EQ(r["result"], "refused") << k.body.dump();
        EXPECT_NE(r["reason"].get<std::string>().find(k.reason), std::string::npos) << r.dump();
    }
    // Without "value" the body is no write at all, hence 400 rather than a refusal with 200.
    c.Write({{"link", "plant"}, {"tag", "setpoints"}}, 400);
    // Posted directly because Write() serializes a Json and so cannot send broken text.
    auto notJson = c.client->Post("/api/write", "{", "application/json");
    ASSERT_TRUE(notJson);
    EXPECT_EQ(notJson->status, 400);
    EXPECT_EQ(c.gw->Stop(), 0);
}
