// The Prometheus text of the gateway's figures, from figures made up here: what promtool says
// of it, label escaping, and that a figure nobody measured has no series.
#include "metrics.h"
#include "scrape.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using namespace talvek::gateway;

namespace {

// Renders one set of link and gateway figures through MetricsText and checks the result in two
// ways. One test reads the text line by line for its structure; the other turns it into a map from
// series to value with Samples and looks up single entries. The first link has its figures filled
// in, while the second has only a name, so its series show what default figures produce.
// GoogleTest builds a new fixture for each test, so neither sees changes made by the other.
struct MetricsFixture : ::testing::Test {
    MetricsFixture() {
        LinkFigures a;
        a.name = "press";
        a.online = true;
        a.requests = 120;
        a.abandoned = 3;
        a.lateBytes = 17;
        a.untrustedExchanges = 2;
        a.passes = 10;
        // Microseconds here, seconds in the text: 250000 must come out as 0.25, and the 1500 below
        // as 0.0015.
        a.lastPassUs = 250000;
        a.answerTimeUs = 1500;
        a.writesAcknowledged = 4;
        // Two stations are true and one false, which gives the 2 up and 1 down expected below.
        a.stations = {{1, true, 0}, {2, false, 0}, {3, true, 0}};
        LinkFigures b;
        b.name = "odd\"name\\x"; // what a link's name may hold: quote and backslash
        links = {a, b};
        gateway.uptimeSeconds = 12.5;
        gateway.tagsGood = 7;
        gateway.tagsStale = 1;
        gateway.tagsBad = 2;
        gateway.modbusClients = 3;
    }
    std::vector<LinkFigures> links;
    GatewayFigures gateway; // MQTT off
};

TEST_F(MetricsFixture, TheTextPassesPromtoolAndEverySeriesFollowsItsHelpAndType) {
    const std::string text = MetricsText(links, gateway);
    const PromtoolVerdict v = Promtool(text);
    // Without promtool only its verdict is skipped; the line checks below still run.
    if (!v.available) {
        std::cout << "promtool not found (apt-get install prometheus): its check is skipped\n";
    } else {
        EXPECT_TRUE(v.passed) << v.output << "\n" << text;
    }
    // Every series after its family's HELP and TYPE, each family once, counters as *_total.
    std::istringstream in(text);
    // help and type outlive each line, so a sample is compared with the latest HELP and TYPE above
    // it.
    std::string line, help, type;
    std::set<std::string> families;
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            // The name starts after the 7 characters of the prefix and ends at the next space:
            // with that space at 26, it is 19 long.
            help = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(families.insert(help).second) << "twice: " << help;
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            type = line.substr(line.rfind(' ') + 1);
            continue;
        }
        const std::string name = line.substr(0, line.find_first_of("{ "));
        EXPECT_EQ(name, help) << line;
        // The size test comes first because size() - 6 would wrap around on a shorter name and
        // compare would throw.
        const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
        // Checked both ways: a counter must end in _total, and no other type may.
        EXPECT_EQ(type == "counter", total) << line;
    }
}

TEST_F(MetricsFixture, ValuesLabelsAndTheFiguresNobodyMeasured) {
    const std::map<std::string, double> s = Samples(MetricsText(links, gateway));
    // As it stands in the text, the quote and the backslash each gain a backslash in front.
    const std::string odd = "{link=\"odd\\\"name\\\\x\"}";
    const struct {
        std::string series;
        double value;
    } present[] = {
        {"talvek_gateway_link_online{link=\"press\"}", 1},
        {"talvek_gateway_link_online" + odd, 0},
        {"talvek_gateway_link_requests_total{link=\"press\"}", 120},
        {"talvek_gateway_link_abandoned_total{link=\"press\"}", 3},
        {"talvek_gateway_link_late_bytes_total{link=\"press\"}", 17},
        {"talvek_gateway_link_untrusted_exchanges_total{link=\"press\"}", 2},
        {"talvek_gateway_link_answer_time_seconds{link=\"press\"}", 0.0015},
        {"talvek_gateway_link_last_pass_seconds{link=\"press\"}", 0.25},
        {"talvek_gateway_link_writes_acknowledged_total{link=\"press\"}", 4},
        {"talvek_gateway_link_stations_up{link=\"press\"}", 2},
        {"talvek_gateway_link_stations_down{link=\"press\"}", 1},
        {"talvek_gateway_tags{quality=\"good\"}", 7},
        {"talvek_gateway_tags{quality=\"stale\"}", 1},
        {"talvek_gateway_tags{quality=\"bad\"}", 2},
        {"talvek_gateway_modbus_clients", 3},
        {"talvek_gateway_uptime_seconds", 12.5},
        {"talvek_gateway_store_depth", 0},
    };
    for (const auto& p : present) {
        const auto it = s.find(p.series);
        // ASSERT, not EXPECT: the next line dereferences the iterator.
        ASSERT_NE(it, s.end()) << p.series;
        EXPECT_DOUBLE_EQ(it->second, p.value) << p.series;
    }
    // Not measured: no answer time learned, no pass yet, no MQTT.
    for (const std::string& absent :
         {"talvek_gateway_link_answer_time_seconds" + odd,
          "talvek_gateway_link_last_pass_seconds" + odd, std::string("talvek_gateway_mqtt_connected"),
          std::string("talvek_gateway_outbox_depth"), std::string("talvek_gateway_outbox_dropped_total")})
        EXPECT_EQ(s.count(absent), 0u) << absent;
}

} // namespace
