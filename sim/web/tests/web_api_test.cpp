// The simulator console's endpoints over real HTTP on loopback, without a browser: JSON
// shapes, the access gate, writes refused when they are off, the event stream, and live values
// shown as the device answers them (in process and on the talvek-sim program).
#include "sim_console.h"
#include "sim_test_util.h"
#ifdef TALVEK_SIM_PROGRAM
#include "sim_program.h"
#endif

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using talvek::sim::Device;
using talvek::sim::Options;
using talvek::sim::SimConsole;
using talvek::web::WebOptions;
using Json = nlohmann::json;

namespace {

// "read h word 100, 10 words" and the same for word 0, one word, as a host sends them.
const simtest::Bytes kReadH100 = simtest::Stx("rhC80000147A");
// The address counts bytes, so word 0 is 0000 and one word is a length of 02. The two closing
// characters are the low byte of the sum of the characters before them: for "rh00000002" that sum
// is 0x25C, hence 5C. A changed frame needs its sum worked out again, or it tests a checksum
// reject instead.
const simtest::Bytes kReadH0 = simtest::Stx("rh000000025C");

// A device, its console on a loopback port and an HTTP client for it. Tests act on either side,
// through the client as a browser would or on the device as a host would, and compare the two.
struct Console {
    // An empty token leaves the console open on loopback. The start is checked with EXPECT because
    // gtest's ASSERT macros return from the function and cannot be used in a constructor, so after
    // a failed start the test runs on and its requests fail too.
    explicit Console(bool writes, const std::string& token = std::string(), Options o = Options())
        : device(o) {
        WebOptions w;
        w.writes = writes;
        w.token = token;
        console.reset(new SimConsole(device, w));
        std::string error;
        EXPECT_TRUE(console->Start(&error)) << error;
        client.reset(new httplib::Client("127.0.0.1", console->Port()));
        // Ten seconds without data end a read, so an endpoint that hangs gives a failed result
        // instead of blocking the test run.
        client->set_read_timeout(10);
    }
    httplib::Result Post(const std::string& path, const Json& body) {
        return client->Post(path.c_str(), body.dump(), "application/json");
    }
    // The checks here do not stop the test: with no response the caller gets a null value, and its
    // own comparisons then fail. A body that is not JSON makes parse throw, which gtest reports as
    // a failure.
    Json GetJson(const std::string& path) {
        auto r = client->Get(path.c_str());
        EXPECT_TRUE(r) << path;
        if (!r) return Json();
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        return Json::parse(r->body);
    }
    // Puts a frame into the device in process, without a transport, and gives the number of
    // answers: 0 means the device stayed silent.
    size_t Feed(const simtest::Bytes& frame) { return simtest::FeedAll(device, frame).size(); }

    // The order of these members matters. They are destroyed from the last to the first, so the
    // client goes before the console, and the console before the device it refers to.
    Device device;
    std::unique_ptr<SimConsole> console;
    std::unique_ptr<httplib::Client> client;
};

// Reads the device directly, past the console, so a wrong answer from an endpoint cannot hide what
// is really stored.
uint16_t Word(Device& d, int station, char code, int word) {
    uint16_t v = 0;
    EXPECT_TRUE(d.ReadWords(station, code, word, &v, 1));
    return v;
}

// The words of a read answer, decoded here rather than by the device's encoder: four hex
// characters a word, low byte first.
std::vector<uint16_t> AnswerWords(const simtest::Bytes& a) {
    std::vector<uint16_t> words;
    auto byteAt = [&a](size_t i) {
        return std::stoi(std::string(a.begin() + i, a.begin() + i + 2), nullptr, 16);
    };
    // Two characters stand before the data and three after it. An answer of 9 characters passes
    // the test at i = 2 (2 + 4 + 3 = 9) and fails at i = 6, so it holds one word; four words take
    // 21 characters. The pairs "34" "12" give 0x1234.
    for (size_t i = 2; i + 4 + 3 <= a.size(); i += 4)
        words.push_back(uint16_t(byteAt(i + 2) << 8 | byteAt(i)));
    return words;
}

} // namespace

TEST(WebConsoleApi, EndpointsDescribeTheDevice) {
    Options o;
    // The frames fed below carry no station and land on the default one. A default other than 1,
    // which the other tests rely on, shows that the console follows the option.
    o.defaultStation = 3;
    Console c(false, std::string(), o);
    const uint16_t seed[] = {0x1234, 7};
    ASSERT_TRUE(c.device.WriteWords(3, 'h', 100, seed, 2));

    const Json info = c.GetJson("/api/info");
    EXPECT_EQ(info["format"], 1);
    EXPECT_EQ(info["program"], "talvek-sim");
    EXPECT_EQ(info["writes"], false);
    EXPECT_EQ(info["defaultStation"], 3);
    ASSERT_EQ(info["areas"].size(), 11u);
    // These sizes set the limits tried in the tests below: the last word of h is 2047. The
    // positions checked also fix the order in which the areas are listed.
    EXPECT_EQ(info["areas"][0], (Json{{"code", "h"}, {"words", 2048}}));
    EXPECT_EQ(info["areas"][5], (Json{{"code", "a"}, {"words", 32768}}));

    // The window starts one word before the seeded pair and ends one after it, so a shift by one
    // in either direction shows up as a misplaced 0.
    const Json words = c.GetJson("/api/words?station=3&area=h&from=99&count=4");
    EXPECT_EQ(words, (Json{{"station", 3},
                           {"area", "h"},
                           {"from", 99},
                           {"count", 4},
                           {"words", {0, 0x1234, 7, 0}}}));
    // A window past the end of the area stops at it.
    EXPECT_EQ(c.GetJson("/api/words?area=o&from=120&count=256")["count"], 8);

    ASSERT_EQ(c.Feed(kReadH100), 1u);
    ASSERT_EQ(c.Feed(kReadH0), 1u);
    // Words 2047 and 2048 of h: the range leaves the area.
    ASSERT_EQ(c.Feed(simtest::Stx("rhFE0F00049F")), 0u);
    const Json stats = c.GetJson("/api/stats");
    // The refused read counts as a request as well: 3 requests are 2 answers and 1 reject. It is
    // missing from the kinds, which count what was carried out.
    EXPECT_EQ(stats["requests"], 3);
    EXPECT_EQ(stats["answers"], 2);
    EXPECT_EQ(stats["kinds"]["asciiRead"], 2); // requests carried out
    // The other reasons must stay at 0, so that one bad request is counted under one reason.
    for (const char* k : {"checksum", "command", "deviceCode", "malformed"})
        EXPECT_EQ(stats["rejected"][k], 0) << k;
    EXPECT_EQ(stats["rejected"]["address"], 1);
    // The rate depends on how fast the test runs, so its type is checked and not its value.
    EXPECT_TRUE(stats["requestsPerSecond"].is_number());

    const Json st = c.GetJson("/api/stations")["stations"];
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0]["station"], 3);
    EXPECT_EQ(st[0]["requests"], 3);
    EXPECT_EQ(st[0]["answered"], 2);
    EXPECT_EQ(st[0]["rejected"], 1);
    // The outcome of the latest request, here the reason of the reject, since the bad read was fed
    // after the two good ones.
    EXPECT_EQ(st[0]["last"], "address");
    EXPECT_EQ(st[0]["offlineSwitch"], false);

    const Json f = c.GetJson("/api/faults");
    EXPECT_EQ(f["drop"], 0.0);
    EXPECT_EQ(f["delayMs"], 200);
    EXPECT_EQ(f["offlineStations"], Json::array());
}

TEST(WebConsoleApi, BadQueriesAreRefused) {
    // Writes are on, so the posts below are judged by their content; with writes off they would
    // get 403 and the checks for 400 would say nothing.
    Console c(true);
    // Several of these sit just past a limit: 2048 is one past the last word of h, the area taken
    // when none is named, and 128 is one past the end of o. A window that starts inside an area is
    // shortened, but one that starts outside it is an error. The event stream checks its query
    // before it opens.
    for (const char* path : {"/api/words?area=x", "/api/words?station=256", "/api/words?from=2048",
                             "/api/words?area=o&from=128", "/api/words?count=0",
                             "/api/words?count=4097", "/api/words?from=-1", "/api/events?area=q"}) {
        auto r = c.client->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 400) << path;
        EXPECT_TRUE(Json::parse(r->body).contains("error")) << path;
    }
    // Values must be JSON numbers that fit a 16-bit word, so 65536 and the string "1" are refused.
    // Two values from word 2047 would run into word 2048, and a write is not shortened the way a
    // read window is.
    const Json bad[] = {
        {{"area", "x"}, {"word", 0}, {"value", 1}},
        {{"area", "h"}, {"word", 2048}, {"value", 1}},
        {{"area", "h"}, {"word", 0}, {"value", 65536}},
        {{"area", "h"}, {"word", 0}, {"value", "1"}},
        {{"area", "h"}, {"word", 2047}, {"values", {1, 2}}},
        {{"area", "h"}, {"word", 0}},
        {{"station", 300}, {"area", "h"}, {"word", 0}, {"value", 1}},
    };
    for (const Json& b : bad) {
        auto r = c.Post("/api/words", b);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << b.dump();
    }
    for (const Json& b :
         {Json{{"drop", 1.5}}, Json{{"delayMs", 0}}, Json{{"offlineStations", {999}}}}) {
        auto r = c.Post("/api/faults", b);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << b.dump();
    }
    // Text that does not parse is the sender's error, so it has to come back as 400 and not as a
    // server failure.
    auto notJson = c.client->Post("/api/words", "{", "application/json");
    ASSERT_TRUE(notJson);
    EXPECT_EQ(notJson->status, 400);
    EXPECT_EQ(Word(c.device, 1, 'h', 0), 0);
}

TEST(WebConsoleApi, WritesReachTheDeviceOnlyWhenEnabled) {
    for (const bool writes : {false, true}) {
        SCOPED_TRACE(writes ? "writes on" : "writes off");
        Console c(writes);
        // A negative value is accepted and stored as its 16-bit pattern: -1 becomes 0xFFFF, which
        // the answer also shows.
        auto w = c.Post("/api/words",
                        {{"station", 2}, {"area", "a"}, {"word", 30000}, {"values", {-1, 0x55}}});
        auto f = c.Post("/api/faults", {{"drop", 1}});
        auto o = c.Post("/api/stations/offline", {{"station", 1}, {"offline", true}});
        ASSERT_TRUE(w && f && o);
        if (!writes) {
            // The loop takes pointers because an httplib result can be moved but not copied, and a
            // braced list would copy it.
            for (auto* r : {&w, &f, &o}) {
                EXPECT_EQ((*r)->status, 403);
                EXPECT_TRUE(Json::parse((*r)->body).contains("error"));
            }
            EXPECT_EQ(Word(c.device, 2, 'a', 30000), 0);
            EXPECT_EQ(c.device.Faults().drop, 0.0);
            // An answer here proves that neither refused switch took effect: with drop at 1, or
            // with station 1 offline, the read would stay silent.
            EXPECT_EQ(c.Feed(kReadH0), 1u);
            continue;
        }
        ASSERT_EQ(w->status, 200) << w->body;
        EXPECT_EQ(Json::parse(w->body)["words"], (Json{0xFFFF, 0x55}));
        EXPECT_EQ(Word(c.device, 2, 'a', 30000), 0xFFFF);
        EXPECT_EQ(Word(c.device, 2, 'a', 30001), 0x55);
        EXPECT_EQ(c.device.Faults().drop, 1.0);
        // Braces around a number build an array in nlohmann::json, so Json{1} is [1], the list
        // with station 1 in it, and not the number 1.
        EXPECT_EQ(Json::parse(o->body)["offlineStations"], Json{1});
        // Station 1 is silent and hears nothing.
        const uint16_t one = 1;
        c.device.WriteWords(1, 'h', 0, &one, 1);
        EXPECT_EQ(c.Feed(simtest::Stx("wh00000002010022")), 0u);
        EXPECT_EQ(Word(c.device, 1, 'h', 0), 1);
        // Drop is at 1 too at this point, yet the lost request is counted as offline: the station
        // switch takes precedence in the statistics.
        EXPECT_EQ(c.device.GetStats().faultOffline, 1u);
    }
}

TEST(WebConsoleApi, OfflineSwitchesCountOnePeriodEach) {
    Console c(true);
    // The switch can be set in two ways, by the whole list here and by one station at a time
    // below. Both act on the same state.
    ASSERT_EQ(c.Post("/api/faults", {{"offlineStations", {1}}})->status, 200);
    EXPECT_EQ(c.Feed(kReadH0), 0u);
    EXPECT_EQ(c.Feed(kReadH0), 0u);
    // A second station switched off does not start station 1's period again.
    ASSERT_EQ(c.Post("/api/stations/offline", {{"station", 7}, {"offline", true}})->status, 200);
    EXPECT_EQ(c.Feed(kReadH0), 0u);
    // Three lost requests make one period. Station 7 is switched off as well, but no request has
    // come for it and the count stays at 1.
    EXPECT_EQ(c.device.GetStats().offlinePeriods, 1u);
    const Json st = c.GetJson("/api/stations")["stations"];
    // Station 7 is listed because of its switch alone; having had no request, it has null as its
    // last outcome.
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0]["last"], "offline");
    EXPECT_EQ(st[0]["offline"], 3);
    EXPECT_EQ(st[1]["station"], 7);
    EXPECT_EQ(st[1]["offlineSwitch"], true);
    EXPECT_EQ(st[1]["last"], nullptr);

    ASSERT_EQ(c.Post("/api/stations/offline", {{"station", 1}, {"offline", false}})->status, 200);
    EXPECT_EQ(c.Feed(kReadH0), 1u);
    // Switching one station back on must leave the others as they were, so 7 is still in the list.
    EXPECT_EQ(c.GetJson("/api/faults")["offlineStations"], Json{7});
    // On again: a new period.
    ASSERT_EQ(c.Post("/api/stations/offline", {{"station", 1}, {"offline", true}})->status, 200);
    EXPECT_EQ(c.Feed(kReadH0), 0u);
    EXPECT_EQ(c.device.GetStats().offlinePeriods, 2u);
}

TEST(WebConsoleApi, TokenGuardsEverythingButTheLoginPage) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    Console c(true, token);
    auto api = c.client->Get("/api/info");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->status, 401);
    // A page request is sent on to the login form where an API request gets a plain 401. The
    // client does not follow redirects unless told to, so the 303 itself can be seen.
    auto page = c.client->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 303);
    EXPECT_EQ(page->get_header_value("Location"), "/login");
    auto events = c.client->Get("/api/events");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 401);
    auto write = c.Post("/api/words", {{"area", "h"}, {"word", 0}, {"value", 9}});
    ASSERT_TRUE(write);
    EXPECT_EQ(write->status, 401);
    EXPECT_EQ(Word(c.device, 1, 'h', 0), 0);
    // The login page and its stylesheet have to load without a token, or nobody could get as far
    // as entering one.
    for (const char* path : {"/login", "/style.css"}) {
        auto r = c.client->Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << path;
    }

    // A wrong token, the right one short of its first character, the right one under another
    // scheme, and the right one with no scheme. The whole header has to match, not just contain
    // the token.
    for (const std::string& bearer :
         {std::string("Bearer wrong"), "Bearer " + token.substr(1), "Basic " + token, token}) {
        auto r = c.client->Get("/api/info", {{"Authorization", bearer}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401) << bearer;
    }
    auto ok = c.client->Get("/api/info", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);

    // The login form swaps the token for a session cookie; the token goes into no URL.
    auto wrong = c.client->Post("/login", "token=nope", "application/x-www-form-urlencoded");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));
    // The login takes a form post, which the words endpoint refuses with 415, because the form has
    // to work as a plain HTML page.
    auto login = c.client->Post("/login", "token=" + token, "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 303);
    EXPECT_EQ(login->get_header_value("Location"), "/");
    const std::string cookie = login->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    // The session value must not carry the token, so whoever sees the cookie does not learn the
    // token from it.
    EXPECT_EQ(cookie.find(token), std::string::npos);
    // A browser sends back just the name=value pair. The attributes after the first semicolon are
    // instructions to the browser and do not belong in a Cookie header.
    const std::string session = cookie.substr(0, cookie.find(';'));
    auto withCookie = c.client->Get("/", {{"Cookie", session}});
    ASSERT_TRUE(withCookie);
    EXPECT_EQ(withCookie->status, 200);
    auto w =
        c.client->Post("/api/words", {{"Cookie", session}},
                       Json{{"area", "h"}, {"word", 0}, {"value", 9}}.dump(), "application/json");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->status, 200);
    EXPECT_EQ(Word(c.device, 1, 'h', 0), 9);

    auto out = c.client->Post("/logout", {{"Cookie", session}}, "{}", "application/json");
    ASSERT_TRUE(out);
    // The client keeps no cookies, so the old one is sent again by hand. The 401 shows that the
    // session ended on the server, and not merely that a browser was told to forget it.
    auto after = c.client->Get("/api/info", {{"Cookie", session}});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 401);
}

TEST(WebConsoleApi, RequestsFromElsewhereAreRefused) {
    Console c(true);
    // A browser lets a page of another site send form and text posts without asking first, while
    // JSON needs a preflight, so the content type is part of the gate. The Host check covers a
    // foreign name that resolves to loopback. Each row changes one thing, so its status belongs to
    // that one check.
    struct Case {
        const char* what;
        httplib::Headers headers;
        const char* contentType;
        int status;
    } cases[] = {
        {"a name that is not loopback", {{"Host", "console.example:80"}}, "application/json", 403},
        {"a page of another origin", {{"Origin", "http://evil.example"}}, "application/json", 403},
        {"a form post", {}, "application/x-www-form-urlencoded", 415},
        {"a text post", {}, "text/plain", 415},
    };
    for (const Case& k : cases) {
        auto r =
            c.client->Post("/api/words", k.headers,
                           Json{{"area", "h"}, {"word", 0}, {"value", 5}}.dump(), k.contentType);
        ASSERT_TRUE(r) << k.what;
        EXPECT_EQ(r->status, k.status) << k.what;
    }
    EXPECT_EQ(Word(c.device, 1, 'h', 0), 0);
    // The body is the same as in the refused posts. An Origin equal to the console's own address,
    // port included, is let through.
    auto same = c.client->Post(
        "/api/words", {{"Origin", "http://127.0.0.1:" + std::to_string(c.console->Port())}},
        Json{{"area", "h"}, {"word", 0}, {"value", 5}}.dump(), "application/json");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 200);
}

TEST(WebConsoleApi, EventStreamSendsChanges) {
    Console c(true);
    // The stream arrives in pieces of any size, so an event can be split between two calls.
    // Collecting the text and searching the whole of it finds the event either way.
    std::string seen;
    bool changed = false;
    std::thread writer;
    auto r = c.client->Get("/api/events?area=h&from=0&count=16", [&](const char* data, size_t n) {
        seen.append(data, n);
        // The thread is joinable once it has been started, so the write happens one time although
        // later pieces still contain the faults event.
        if (!writer.joinable() && seen.find("event: faults") != std::string::npos) {
            // Everything has come once; now the device changes.
            writer = std::thread([&c] {
                const uint16_t v = 4242;
                c.device.WriteWords(1, 'h', 3, &v, 1);
            });
        }
        // The comma after 4242 makes sure the number is complete; words 4 to 15 follow it. The
        // first words event shows zeros and cannot match.
        changed = seen.find("\"words\":[0,0,0,4242,") != std::string::npos;
        // Returning false makes httplib drop the connection. This is how the test leaves a stream
        // that has no end of its own.
        return !changed;
    });
    // A std::thread destroyed while still joinable terminates the program. If the faults event did
    // not come, no thread was started and there is nothing to join.
    if (writer.joinable()) writer.join();
    EXPECT_TRUE(changed) << seen;
    for (const char* e : {"event: words\ndata: {", "event: stats\ndata: {",
                          "event: stations\ndata: {", "event: faults\ndata: {"})
        EXPECT_NE(seen.find(e), std::string::npos) << e;
}

// A live word as the console shows it (its words endpoint and its event stream) is what the
// device answers at that moment: time-driven values are caught up on reading, not only when a
// request is served, and a word written from the console is not stepped again for time that
// had passed before the write.
TEST(WebConsoleApi, LiveWordsAreWhatTheDeviceAnswers) {
    // "read h words 0..3, 4 words", as a host sends it.
    const simtest::Bytes readH0x4 = simtest::Stx("rh0000000862");
    // Four kinds of change in words 0 to 3: a counter every 100 ms, a ramp from 0 to 1000 in steps
    // of 50, bit 0 of word 2 flipped every 300 ms, and a counter without a period, which steps
    // once per request.
    Options o;
    for (const char* text :
         {"counter:h:0@100ms", "ramp:h:1:0:1000:50@100ms", "toggle:h:2.0@300ms", "counter:h:3"}) {
        talvek::sim::LiveValue v;
        ASSERT_TRUE(talvek::sim::ParseLiveValue(text, v)) << text;
        o.live.push_back(v);
    }
    // The device's time set by its transport, or read from a clock as talvek-sim does.
    for (const bool clock : {false, true}) {
        SCOPED_TRACE(clock ? "clock" : "time set");
        // Atomic because the console's own threads can read the clock through the device while the
        // test sets it. The clock counts in microseconds, SetTimeMs in milliseconds.
        std::atomic<int64_t> clockUs{0}; // outlives the console that reads it
        Console c(true, std::string(), o);
        if (clock) c.device.SetClock([&clockUs] { return clockUs.load(); });
        auto setTime = [&](int64_t ms) {
            if (clock)
                clockUs = ms * 1000;
            else
                c.device.SetTimeMs(ms);
        };
        auto shown = [&c] {
            return c.GetJson("/api/words?area=h&from=0&count=4")["words"]
                .get<std::vector<uint16_t>>();
        };
        auto streamed = [&c] {
            std::string seen;
            std::vector<uint16_t> words;
            const std::string mark = "event: words\ndata: ";
            c.client->Get("/api/events?area=h&from=0&count=4", [&](const char* data, size_t n) {
                seen.append(data, n);
                const size_t at = seen.find(mark);
                // The data of an event ends at its newline. Until that has arrived, end stays npos
                // and reading goes on, so a half-received line is not parsed.
                const size_t end = at == std::string::npos ? at : seen.find('\n', at + mark.size());
                if (end == std::string::npos) return true;
                words = Json::parse(seen.substr(at + mark.size(), end - at - mark.size()))["words"]
                            .get<std::vector<uint16_t>>();
                return false;
            });
            return words;
        };
        // Asking as a host has a side effect that the other two lack: it steps the counter in word
        // 3. It therefore comes last in each round, and its answer still holds the value from
        // before the step.
        auto answered = [&c, &readH0x4] {
            const auto r = simtest::FeedAll(c.device, readH0x4);
            EXPECT_EQ(r.size(), 1u);
            // Without an answer an empty list is returned, so the comparison fails instead of
            // reading past the end.
            return r.empty() ? std::vector<uint16_t>() : AnswerWords(r[0].bytes);
        };

        // No request served yet: 10 steps of the counter and the ramp, 3 of the toggle.
        setTime(1050);
        const std::vector<uint16_t> first{10, 500, 1, 0};
        EXPECT_EQ(shown(), first);
        EXPECT_EQ(streamed(), first);
        EXPECT_EQ(answered(), first);
        // Later, after a request: the per-request counter has stepped once.
        setTime(2560);
        // At 2560 ms the counter has made 25 steps. The ramp has 21 values, 0 to 1000, so step 21
        // is back at 0 and step 25 is at 4 * 50 = 200. The toggle has flipped 8 times, an even
        // number, and is 0.
        const std::vector<uint16_t> later{25, 200, 0, 1};
        EXPECT_EQ(shown(), later);
        EXPECT_EQ(streamed(), later);
        EXPECT_EQ(answered(), later);
        // A word written from the console at 2650 ms is what a request at that time reads.
        setTime(2650);
        auto w = c.Post("/api/words", {{"area", "h"}, {"word", 0}, {"value", 7}});
        ASSERT_TRUE(w);
        EXPECT_EQ(Json::parse(w->body)["words"], Json{7});
        // The step due at 2600 ms belongs before the write, so word 0 stays 7 and is not 8; the
        // next is due at 2700 ms. The ramp did take its 26th step, to 250, and word 3 counts the
        // second request.
        EXPECT_EQ(answered(), (std::vector<uint16_t>{7, 250, 0, 2}));
    }
}

#ifdef TALVEK_SIM_PROGRAM
// talvek-sim itself gives its device a clock: a live value with a period moves on the console
// while no host asks for it, and a read request between two looks at the console is answered
// a value between the two.
TEST(WebConsoleProgram, LiveWordsMoveWithoutRequests) {
    simtest::SimProcess p;
    // Port 0 lets the system choose free ports, so parallel runs do not collide. The program
    // prints the ports it got, the TCP line first and the web line second.
    ASSERT_TRUE(
        p.Start({"--tcp", "127.0.0.1:0", "--web", "127.0.0.1:0", "--live", "counter:h:0@20ms"}));
    const int port = simtest::PortOf(p.ReadLine());
    const std::string web = p.ReadLine(); // "web http://127.0.0.1:PORT/"
    ASSERT_GT(port, 0);
    ASSERT_EQ(web.compare(0, 21, "web http://127.0.0.1:"), 0) << web;
    // The prefix checked above is 21 characters long, so the port starts there, and atoi stops at
    // the slash after it.
    httplib::Client client("127.0.0.1", std::atoi(web.c_str() + 21));
    client.set_read_timeout(10);
    // Gives -1 when the request fails, which the loop below treats like a counter still at 0: it
    // tries again.
    auto shown = [&client] {
        auto r = client.Get("/api/words?count=1");
        return r && r->status == 200 ? Json::parse(r->body)["words"][0].get<int>() : -1;
    };
    const auto start = std::chrono::steady_clock::now();
    int before = shown();
    // Waits for the first step instead of a fixed time, and gives up after 10 seconds so that a
    // counter that stands still fails the test.
    while (before <= 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        before = shown();
    }
    EXPECT_GT(before, 0);
    auto stats = client.Get("/api/stats");
    ASSERT_TRUE(stats);
    // Looking at the console is not a request to the device: the counter moved and was read
    // several times, and the count is still 0.
    EXPECT_EQ(Json::parse(stats->body)["requests"], 0);

    const int fd = simtest::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    simtest::SendAll(fd, kReadH0);
    const simtest::Bytes answer = simtest::ReadFor(fd, 9, 5000);
    ::close(fd);
    const int after = shown();
    ASSERT_EQ(answer.size(), 9u);
    const int answered = AnswerWords(answer)[0];
    // Equal values are allowed, since the looks can fall within one 20 ms period. The word would
    // wrap after 65536 steps, about 22 minutes, far longer than this test runs.
    EXPECT_LE(before, answered);
    EXPECT_LE(answered, after);
    p.Terminate();
}
#endif

TEST(WebConsoleAddress, HostsAndTokens) {
    struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
        bool loopback;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080, true},
        {"127.0.0.1:0", true, "127.0.0.1", 0, true},
        {"[::1]:9000", true, "::1", 9000, true},
        {"localhost:1", true, "localhost", 1, true},
        {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
        {"127.9.9.9:5", true, "127.9.9.9", 5, true},
        {"192.0.2.1:80", true, "192.0.2.1", 80, false},
        {"host:65536", false, "", 0, false},
        {":80", false, "", 0, false},
        {"h:", false, "", 0, false},
        {"h:8x", false, "", 0, false},
    };
    for (const auto& k : cases) {
        std::string host;
        // Starts at -1 because 0 is a valid result, as in the second row.
        int port = -1;
        ASSERT_EQ(talvek::web::ParseHostPort(k.text, host, port), k.ok) << k.text;
        if (!k.ok) continue;
        EXPECT_EQ(host, k.host) << k.text;
        EXPECT_EQ(port, k.port) << k.text;
        EXPECT_EQ(talvek::web::IsLoopbackHost(host), k.loopback) << k.text;
    }

    ::unsetenv("TALVEK_WEB_TOKEN");
    std::string token, error;
    // Starts as true so that the check below proves the call cleared it.
    bool generated = true;
    ASSERT_TRUE(talvek::web::ResolveToken("", "127.0.0.1", token, generated, &error));
    EXPECT_TRUE(token.empty());
    EXPECT_FALSE(generated);
    // An address reachable from outside needs a token, so one is made up when none is given, and a
    // new one on every call.
    ASSERT_TRUE(talvek::web::ResolveToken("", "0.0.0.0", token, generated, &error));
    EXPECT_EQ(token.size(), 32u);
    EXPECT_TRUE(generated);
    const std::string first = token;
    ASSERT_TRUE(talvek::web::ResolveToken("", "0.0.0.0", token, generated, &error));
    EXPECT_NE(token, first);

    ::setenv("TALVEK_WEB_TOKEN", "from-the-environment", 1);
    // A token from the environment is used on loopback too, where none would be required.
    ASSERT_TRUE(talvek::web::ResolveToken("", "127.0.0.1", token, generated, &error));
    EXPECT_EQ(token, "from-the-environment");
    EXPECT_FALSE(generated);
    ::unsetenv("TALVEK_WEB_TOKEN");

    // Has to be a writable array: mkstemp puts the chosen name in place of the X characters.
    char path[] = "/tmp/talvek-web-token-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before it is read. The first line counts, with the spaces around it removed.
    std::ofstream(path) << "  file-token \nsecond line\n";
    ASSERT_TRUE(talvek::web::ResolveToken(path, "0.0.0.0", token, generated, &error));
    EXPECT_EQ(token, "file-token");
    EXPECT_FALSE(generated);
    // A file that was named but holds no token is an error. Falling back to a generated token
    // would hide the mistake from the user.
    std::ofstream(path) << "\n";
    EXPECT_FALSE(talvek::web::ResolveToken(path, "0.0.0.0", token, generated, &error));
    std::remove(path);
    EXPECT_FALSE(talvek::web::ResolveToken(path, "0.0.0.0", token, generated, &error));
    EXPECT_NE(error.find(path), std::string::npos);

    // A port in use is an error, not a port shared with the console already on it.
    {
        Console first(false);
        Device d2{Options()};
        WebOptions w2;
        // The second console has a device of its own, so the port is the one thing they share. On
        // Linux, sockets that both set SO_REUSEPORT could bind it together and split the
        // connections between two simulators.
        w2.port = first.console->Port();
        SimConsole second(d2, w2);
        EXPECT_FALSE(second.Start(&error));
        EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(w2.port)),
                  std::string::npos)
            << error;
    }

    // Without a token the console refuses an address that is not loopback.
    Device d{Options()};
    WebOptions w;
    w.host = "0.0.0.0";
    SimConsole console(d, w);
    // The console checks this itself when it starts, so a caller that did not go through
    // ResolveToken is refused as well.
    EXPECT_FALSE(console.Start(&error));
    EXPECT_NE(error.find("access token"), std::string::npos);
}
