// The simulator's web console: JSON endpoints over the device's locked accessors, an event
// stream for the page, and an observer that keeps what each station has been asked lately.
#include "sim_console.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>

namespace talvek {
namespace web {
// A const object at namespace scope is local to its source file by default; extern makes these
// names refer to definitions shared across files.
extern const Asset kSimAssets[];
extern const size_t kSimAssetsCount;
} // namespace web

namespace sim {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// /api/info lists the areas in this order. Each letter has to be one that Memory::AreaForCode
// knows, because its result goes to AreaWords unchecked there.
const char kAreaCodes[] = "hijknalmbco";
// POST /api/words uses the same limit for one write, and its error text spells out 4096, so the
// two have to change together.
constexpr size_t kMaxWindow = 4096; // words of one read or event window
constexpr int kEventPeriodMs = 200;

// A station switched offline from the console: silent from the first request on, until the
// switch is turned off again.
bool IsSwitch(const ScriptFault& s) {
    // A switch is an ordinary script item known only by its shape, which SetSwitch must keep
    // producing. A script given as text cannot produce it by chance: ParseFaultScript reads signed
    // 64-bit numbers, and those end below the uint64_t maximum.
    return s.kind == FaultKind::Offline && !s.inMs && s.from == 0 &&
           s.to == std::numeric_limits<uint64_t>::max();
}

// What became of a request, in the words of the stats' "rejected" members.
const char* VerdictKey(Verdict v) {
    switch (v) {
    case Verdict::Answered:
        return "answered";
    case Verdict::Offline:
        return "offline";
    case Verdict::Command:
        return "command";
    case Verdict::DeviceCode:
        return "deviceCode";
    case Verdict::Address:
        return "address";
    case Verdict::Malformed:
        return "malformed";
    }
    return "?";
}

// A whole decimal number in [lo, hi]; false for anything else.
bool ParseInt(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
    // At most 12 characters cannot overflow 64 bits, so errno need not be looked at. The empty
    // check matters because strtoll would leave end at the terminator, which reads as success with
    // value 0.
    if (text.empty() || text.size() > 12) return false;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool JsonInt(const Json& j, int64_t lo, int64_t hi, int64_t& out) {
    // A number written with a fraction, such as 5.0, is a float to the JSON library and is
    // refused. On failure out keeps its value, which callers use for defaults.
    if (!j.is_number_integer()) return false;
    const int64_t v = j.get<int64_t>();
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

bool JsonProbability(const Json& j, double& out) {
    if (!j.is_number()) return false;
    const double v = j.get<double>();
    // Written as a negated range so that NaN is refused too: its comparisons are false. The
    // integers 0 and 1 pass, as is_number covers them.
    if (!(v >= 0.0 && v <= 1.0)) return false;
    out = v;
    return true;
}

// The window of words a request or stream asks for: station, area, from, count.
struct Window {
    int station = 1;
    char code = 'h';
    int64_t from = 0;
    size_t count = 256;
};

// Fills w from the query parameters and clips it to the area. On failure why holds the reason and
// w may be half filled, so callers must drop it.
bool ParseWindow(const httplib::Request& req, int defaultStation, Window& w, std::string& why) {
    int64_t n = 0;
    w.station = defaultStation;
    if (req.has_param("station")) {
        if (!ParseInt(req.get_param_value("station"), 0, 255, n)) {
            why = "station wants 0..255";
            return false;
        }
        w.station = int(n);
    }
    if (req.has_param("area")) {
        const std::string a = req.get_param_value("area");
        if (a.size() != 1 || Memory::AreaForCode(a[0]) < 0) {
            why = "unknown area";
            return false;
        }
        w.code = a[0];
    }
    // Has to follow the area parameter, because the limits for from and count depend on the size
    // of the chosen area.
    const int64_t words = Memory::AreaWords(Memory::AreaForCode(w.code));
    if (req.has_param("from")) {
        if (!ParseInt(req.get_param_value("from"), 0, words - 1, n)) {
            why = "from is outside the area";
            return false;
        }
        w.from = n;
    }
    if (req.has_param("count")) {
        if (!ParseInt(req.get_param_value("count"), 1, int64_t(kMaxWindow), n)) {
            why = "count wants 1.." + std::to_string(kMaxWindow);
            return false;
        }
        w.count = size_t(n);
    }
    // A window that runs past the end of the area stops at it.
    w.count = size_t(std::min<int64_t>(int64_t(w.count), words - w.from));
    return true;
}

} // namespace

// Ties the device to the web server. Requests reach the counters through Observe, and the JSON
// builders turn device state and counters into text for both the plain endpoints and the event
// stream. HTTP handlers may run at the same time as each other and as the device, so the mutable
// members are used under their mutexes.
struct SimConsole::Impl {
    // Held by reference and not owned: the device has to outlive the console.
    Device& device;
    web::WebServer server;
    const int defaultStation;

    // What each station has been asked, from the observer.
    struct Seen {
        // Observe raises requests and exactly one of the other three for each exchange, so those
        // three add up to requests.
        uint64_t requests = 0, answered = 0, offline = 0, rejected = 0;
        // Null until the station's first request, which StationsJson shows as JSON null.
        const char* last = nullptr; // verdict of the latest request
        Clock::time_point lastAt;
    };
    std::mutex mutex; // guards the members below; taken inside the device's lock, never around it
    std::map<int, Seen> seen;
    // Lets the page list a station before its first request. Stations are added and not removed,
    // so one stays listed after its switch is turned off.
    std::set<int> named; // stations named by live values, switches and edits
    std::deque<std::pair<Clock::time_point, uint64_t>> samples; // for the request rate
    // Separate from mutex because ChangeFaults calls the device while holding it, which the lock
    // order forbids for mutex.
    std::mutex faultsMutex; // one change of the fault settings at a time

    Impl(Device& d, const web::WebOptions& options)
        : device(d), server(options, web::kSimAssets, web::kSimAssetsCount),
          defaultStation(d.GetOptions().defaultStation) {
        // The set is filled before the observer and the routes are registered, while no other
        // thread can reach it, so no lock is taken.
        named.insert(defaultStation);
        for (const LiveValue& v : d.GetOptions().live)
            named.insert(v.station < 0 ? defaultStation : v.station);
        // Any offline item names its station here, whether it is a console switch or a limited
        // range from the script.
        for (const ScriptFault& s : d.GetOptions().faults.script)
            if (s.kind == FaultKind::Offline) named.insert(s.station);
        // From here on exchanges are counted, even before Start opens the server.
        device.AddObserver([this](const Exchange& e) { Observe(e); });
        Routes();
    }

    // Called for each exchange from within the device's lock, so it must stay short and must not
    // call back into the device. A station's entry appears on its first request.
    void Observe(const Exchange& e) {
        std::lock_guard<std::mutex> lock(mutex);
        Seen& s = seen[e.station];
        ++s.requests;
        if (e.verdict == Verdict::Answered)
            ++s.answered;
        else if (e.verdict == Verdict::Offline)
            ++s.offline;
        else
            ++s.rejected;
        s.last = VerdictKey(e.verdict);
        s.lastAt = Clock::now();
    }

    // Requests a second over the last two seconds or so.
    double RequestRate(uint64_t requests) {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        // Several open pages call this in quick succession; the 100 ms gap keeps the queue short
        // however many there are.
        if (samples.empty() || now - samples.back().first >= std::chrono::milliseconds(100))
            samples.emplace_back(now, requests);
        // Tests the second sample, not the first, so that the one left in front still spans the
        // two seconds. With samples at 0, 1.0, 2.1 and 3.05 s, the first is dropped because the
        // second is 2.05 s old, and the loop then stops at 2.1. Two samples remain even after a
        // long pause.
        while (samples.size() > 2 && now - samples[1].first >= std::chrono::seconds(2))
            samples.pop_front();
        const double secs =
            std::chrono::duration<double>(samples.back().first - samples.front().first).count();
        // Too short a span gives a jumpy figure, and a single sample would divide by zero; both
        // report 0.
        if (secs < 0.5) return 0.0;
        return double(samples.back().second - samples.front().second) / secs;
    }

    // The device's counters are copied before RequestRate takes mutex, which keeps to the lock
    // order.
    Json StatsJson() {
        const Stats s = device.GetStats();
        Json j;
        j["requests"] = s.requests;
        j["answers"] = s.answers;
        // One decimal is kept, so 12.345 becomes 12.3. The stream compares whole texts, and finer
        // digits would make it send the stats for changes nobody can see.
        j["requestsPerSecond"] = std::round(RequestRate(s.requests) * 10) / 10;
        j["kinds"] = {{"asciiRead", s.asciiRead},         {"asciiBitSet", s.asciiBitSet},
                      {"asciiBitReset", s.asciiBitReset}, {"asciiWordWrite", s.asciiWordWrite},
                      {"binaryRead", s.binaryRead},       {"binaryWrite", s.binaryWrite}};
        j["rejected"] = {{"checksum", s.rejectChecksum},
                         {"command", s.rejectCommand},
                         {"deviceCode", s.rejectDeviceCode},
                         {"address", s.rejectAddress},
                         {"malformed", s.rejectMalformed}};
        j["faults"] = {{"drop", s.faultDrop},         {"corrupt", s.faultCorrupt},
                       {"truncate", s.faultTruncate}, {"stray", s.faultStray},
                       {"delay", s.faultDelay},       {"garbage", s.faultGarbage},
                       {"offline", s.faultOffline}};
        j["offlinePeriods"] = s.offlinePeriods;
        j["bytesReceived"] = s.bytesReceived;
        j["bytesSkipped"] = s.bytesSkipped;
        return j;
    }

    // Separates the console's switches from the other script items. A script with one drop item
    // and switches for stations 5 and 2 gives offlineStations [2, 5], sorted by the set, and
    // scriptItems 1.
    Json FaultsJson(const FaultOptions& f) {
        std::set<int> off;
        size_t script = 0;
        for (const ScriptFault& s : f.script) {
            if (IsSwitch(s))
                off.insert(s.station);
            else
                ++script;
        }
        return Json{{"drop", f.drop},
                    {"corrupt", f.corrupt},
                    {"truncate", f.truncate},
                    {"stray", f.stray},
                    {"garbage", f.garbage},
                    {"delay", f.delay},
                    {"delayMs", f.delayMs},
                    {"offline", f.offline},
                    {"offlineRequests", f.offlineRequests},
                    {"offlineStations", Json(std::vector<int>(off.begin(), off.end()))},
                    {"scriptItems", script}};
    }

    Json StationsJson() {
        // Fetched before mutex is taken. The observer takes mutex inside the device's lock, so
        // calling the device while holding mutex could deadlock.
        const FaultOptions f = device.Faults();
        std::set<int> off;
        for (const ScriptFault& s : f.script)
            if (IsSwitch(s)) off.insert(s.station);
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        // The list is the union of stations named, switched offline now, or seen in traffic; the
        // set removes duplicates and keeps the order by number.
        std::set<int> all = named;
        all.insert(off.begin(), off.end());
        for (const auto& kv : seen) all.insert(kv.first);
        Json list = Json::array();
        for (const int st : all) {
            Json j{{"station", st}, {"offlineSwitch", off.count(st) != 0}};
            auto it = seen.find(st);
            // A station known only by name has no entry yet and shows zeros. find is used instead
            // of operator[], which would add an entry.
            const Seen s = it == seen.end() ? Seen() : it->second;
            j["requests"] = s.requests;
            j["answered"] = s.answered;
            j["offline"] = s.offline;
            j["rejected"] = s.rejected;
            if (s.last) {
                j["last"] = s.last;
                // Rounded so that a stream sends it only when it has moved noticeably.
                const auto age =
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - s.lastAt).count();
                // Steps of 100 ms below one second and of a whole second above it: 730 becomes 700
                // and 12345 becomes 12000.
                j["lastAgeMs"] = age < 1000 ? (age / 100) * 100 : (age / 1000) * 1000;
            } else {
                j["last"] = nullptr;
                j["lastAgeMs"] = nullptr;
            }
            list.push_back(j);
        }
        return Json{{"stations", list}};
    }

    // The count is taken from the data and not from w.count, so a caller may leave that member
    // unset, as the write handler does.
    Json WordsJson(const Window& w, const std::vector<uint16_t>& words) {
        return Json{{"station", w.station},
                    {"area", std::string(1, w.code)},
                    {"from", w.from},
                    {"count", words.size()},
                    {"words", words}};
    }

    // Applies a change to the fault settings (under faultsMutex, so that two changes never
    // overwrite each other).
    template <class F> Json ChangeFaults(F change, std::string& why) {
        std::lock_guard<std::mutex> lock(faultsMutex);
        FaultOptions f = device.Faults();
        if (!change(f, why)) return Json();
        device.SetFaults(f);
        return FaultsJson(f);
    }

    // Removing before adding makes repeated calls harmless: switching a station off twice leaves
    // one item. Other offline ranges of the same station stay, since IsSwitch does not match them.
    static void SetSwitch(FaultOptions& f, int station, bool offline) {
        auto& s = f.script;
        s.erase(std::remove_if(s.begin(), s.end(),
                               [station](const ScriptFault& x) {
                                   return IsSwitch(x) && x.station == station;
                               }),
                s.end());
        if (offline) {
            ScriptFault x;
            x.kind = FaultKind::Offline;
            x.from = 0;
            x.to = std::numeric_limits<uint64_t>::max();
            x.station = station;
            s.push_back(x);
        }
    }

    // Registers the handlers once, from the constructor. They capture this, so the server has to
    // be stopped before the Impl goes away.
    void Routes() {
        using httplib::Request;
        using httplib::Response;
        using web::WebServer;
        httplib::Server& http = server.Http();

        http.Get("/api/info", [this](const Request&, Response& res) {
            Json areas = Json::array();
            for (const char* c = kAreaCodes; *c; ++c)
                areas.push_back({{"code", std::string(1, *c)},
                                 {"words", Memory::AreaWords(Memory::AreaForCode(*c))}});
            const Json j{{"format", 1},
                         {"program", "talvek-sim"},
                         {"version", kVersion},
                         {"writes", server.Options().writes},
                         {"defaultStation", defaultStation},
                         {"areas", areas}};
            WebServer::SendJson(res, 200, j.dump());
        });
        http.Get("/api/stats", [this](const Request&, Response& res) {
            WebServer::SendJson(res, 200, StatsJson().dump());
        });
        http.Get("/api/stations", [this](const Request&, Response& res) {
            WebServer::SendJson(res, 200, StationsJson().dump());
        });
        http.Get("/api/faults", [this](const Request&, Response& res) {
            WebServer::SendJson(res, 200, FaultsJson(device.Faults()).dump());
        });
        http.Get("/api/words", [this](const Request& req, Response& res) {
            Window w;
            std::string why;
            if (!ParseWindow(req, defaultStation, w, why))
                return WebServer::SendError(res, 400, why);
            std::vector<uint16_t> words(w.count);
            // ParseWindow has already clipped the window to the area; the result is still checked
            // because the device has the last word on the range.
            if (!device.ReadWords(w.station, w.code, w.from, words.data(), words.size()))
                return WebServer::SendError(res, 400, "range outside the area");
            WebServer::SendJson(res, 200, WordsJson(w, words).dump());
        });

        http.Post("/api/words", [this](const Request& req, Response& res) {
            // This check and JsonBody are handed the response, and the handler returns without
            // adding to it, so the refusal text is theirs.
            if (!server.WritesAllowed(res)) return;
            Json body;
            if (!WebServer::JsonBody(req, res, body)) return;
            int64_t station = defaultStation, word = 0, v = 0;
            if (body.contains("station") && !JsonInt(body["station"], 0, 255, station))
                return WebServer::SendError(res, 400, "station wants 0..255");
            const std::string area = body.value("area", std::string());
            // Any text that is not exactly one letter becomes -1 and shares the answer for an
            // unknown area, as does a missing member.
            const int areaIndex = area.size() == 1 ? Memory::AreaForCode(area[0]) : -1;
            if (areaIndex < 0) return WebServer::SendError(res, 400, "unknown area");
            const int64_t words = Memory::AreaWords(areaIndex);
            if (!body.contains("word") || !JsonInt(body["word"], 0, words - 1, word))
                return WebServer::SendError(res, 400, "word is outside the area");
            Json values = body.contains("values") ? body["values"] : Json::array();
            // A single value is turned into a list of one, so the rest has one path. When both
            // members are present, value wins.
            if (body.contains("value")) values = Json::array({body["value"]});
            if (!values.is_array() || values.empty() || values.size() > kMaxWindow)
                return WebServer::SendError(res, 400, "give value or values (1..4096 of them)");
            std::vector<uint16_t> data;
            for (const Json& x : values) {
                // As in memory files, signed and unsigned spellings both work: -1 is stored as
                // 65535.
                if (!JsonInt(x, -32768, 65535, v))
                    return WebServer::SendError(res, 400, "values are -32768..65535");
                data.push_back(uint16_t(v));
            }
            // The first word was checked above, so what remains to fail here is a list that runs
            // past the end of the area.
            if (!device.WriteWords(int(station), area[0], word, data.data(), data.size()))
                return WebServer::SendError(res, 400, "range outside the area");
            {
                // Taken only after the write has returned, and released by the inner block before
                // ReadWords, so mutex is not held around a device call.
                std::lock_guard<std::mutex> lock(mutex);
                named.insert(int(station));
            }
            // What the device holds now, read back.
            std::vector<uint16_t> back(data.size());
            device.ReadWords(int(station), area[0], word, back.data(), back.size());
            Window w;
            w.station = int(station);
            w.code = area[0];
            w.from = word;
            WebServer::SendJson(res, 200, WordsJson(w, back).dump());
        });

        // Members missing from the body keep their settings. The changes are made on the copy
        // ChangeFaults hands in, so a body is applied whole or not at all: {"drop": 0.1,
        // "corrupt": 2} is refused for corrupt, and the drop already written to the copy is
        // discarded with it.
        http.Post("/api/faults", [this](const Request& req, Response& res) {
            if (!server.WritesAllowed(res)) return;
            Json body;
            if (!WebServer::JsonBody(req, res, body)) return;
            std::string why;
            const Json j = ChangeFaults(
                [&body](FaultOptions& f, std::string& why) {
                    // Pairs each JSON name with its field in the copy, so one loop checks and
                    // stores them all.
                    const std::pair<const char*, double*> probs[] = {
                        {"drop", &f.drop},      {"corrupt", &f.corrupt}, {"truncate", &f.truncate},
                        {"stray", &f.stray},    {"garbage", &f.garbage}, {"delay", &f.delay},
                        {"offline", &f.offline}};
                    for (const auto& p : probs)
                        if (body.contains(p.first) && !JsonProbability(body[p.first], *p.second)) {
                            why = std::string(p.first) + " wants a probability 0..1";
                            return false;
                        }
                    int64_t n = 0;
                    if (body.contains("delayMs")) {
                        if (!JsonInt(body["delayMs"], 1, 3600000, n)) {
                            why = "delayMs wants 1..3600000";
                            return false;
                        }
                        f.delayMs = int(n);
                    }
                    if (body.contains("offlineRequests")) {
                        if (!JsonInt(body["offlineRequests"], 1, 1000000000, n)) {
                            why = "offlineRequests wants 1..1000000000";
                            return false;
                        }
                        f.offlineRequests = int(n);
                    }
                    // The list is the complete wanted state, not an addition: an empty list turns
                    // every switch off.
                    if (body.contains("offlineStations")) {
                        const Json& list = body["offlineStations"];
                        std::set<int> want;
                        if (!list.is_array()) {
                            why = "offlineStations wants a list of stations";
                            return false;
                        }
                        for (const Json& x : list) {
                            if (!JsonInt(x, 0, 255, n)) {
                                why = "offlineStations wants stations 0..255";
                                return false;
                            }
                            want.insert(int(n));
                        }
                        // Collected before anything changes, because SetSwitch erases from the
                        // script and must not run while it is being walked. With have {2, 5} and
                        // want {5, 7}, station 2 is switched back on line, 7 goes offline, and the
                        // item of 5 is left alone.
                        std::set<int> have;
                        for (const ScriptFault& s : f.script)
                            if (IsSwitch(s)) have.insert(s.station);
                        for (const int st : have)
                            if (!want.count(st)) SetSwitch(f, st, false);
                        for (const int st : want)
                            if (!have.count(st)) SetSwitch(f, st, true);
                    }
                    return true;
                },
                why);
            if (j.is_null()) return WebServer::SendError(res, 400, why);
            WebServer::SendJson(res, 200, j.dump());
        });

        // Changes one station's switch and leaves the others, where offlineStations in /api/faults
        // replaces the whole set. Both members are required, and offline has to be a JSON boolean;
        // 0 or 1 is refused.
        http.Post("/api/stations/offline", [this](const Request& req, Response& res) {
            if (!server.WritesAllowed(res)) return;
            Json body;
            if (!WebServer::JsonBody(req, res, body)) return;
            int64_t station = 0;
            if (!body.contains("station") || !JsonInt(body["station"], 0, 255, station) ||
                !body.contains("offline") || !body["offline"].is_boolean())
                return WebServer::SendError(res, 400,
                                            "give station (0..255) and offline (true/false)");
            const bool offline = body["offline"].get<bool>();
            std::string why;
            // This change has no way to fail, so the result is sent without a null check.
            const Json j = ChangeFaults(
                [&](FaultOptions& f, std::string&) {
                    SetSwitch(f, int(station), offline);
                    return true;
                },
                why);
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Without this, a station that had no traffic would vanish from the list as soon
                // as its switch was turned off.
                named.insert(int(station));
            }
            WebServer::SendJson(res, 200, j.dump());
        });

        server.EventStream(
            "/api/events",
            [this](const Request& req) -> std::unique_ptr<web::EventSource> {
                Window w;
                std::string why;
                if (!ParseWindow(req, defaultStation, w, why)) return nullptr;
                return std::unique_ptr<web::EventSource>(new Events(*this, w));
            },
            kEventPeriodMs);
    }

    // One page's stream: the words of its window, the counters, the stations and the fault
    // settings, each sent when it has changed.
    class Events : public web::EventSource {
    public:
        Events(Impl& d, const Window& w) : d_(d), w_(w) {}
        // Returns the events due now, or empty text when nothing changed. The four parts are read
        // one after another with no common lock, so each is consistent in itself but they may be
        // moments apart. Stats, stations and faults go out on the first call because their stored
        // texts are still empty.
        std::string Next(bool first) override {
            std::string out;
            std::vector<uint16_t> words(w_.count);
            // When the read fails, the words event is left out and the remembered words stay,
            // while the other three parts are still sent.
            if (d_.device.ReadWords(w_.station, w_.code, w_.from, words.data(), words.size()) &&
                (first || words != words_)) {
                words_ = words;
                out += web::SseEvent("words", d_.WordsJson(w_, words).dump());
            }
            // Comparing texts is enough to find a change: the JSON library keeps object members
            // sorted by name, so equal content gives equal text.
            Send(out, "stats", d_.StatsJson().dump(), stats_);
            Send(out, "stations", d_.StationsJson().dump(), stations_);
            Send(out, "faults", d_.FaultsJson(d_.device.Faults()).dump(), faults_);
            return out;
        }

    private:
        // The text is remembered as soon as it is queued in out, so the next call compares against
        // what this stream was last given.
        static void Send(std::string& out, const char* name, const std::string& now,
                         std::string& last) {
            if (now == last) return;
            last = now;
            out += web::SseEvent(name, now);
        }
        // Refers to the Impl that made it, so a stream must end before the Impl is destroyed.
        Impl& d_;
        Window w_;
        std::vector<uint16_t> words_;
        std::string stats_, stations_, faults_;
    };
};

// Builds everything, including the observer and the routes, but does not open the server; that
// waits for Start.
SimConsole::SimConsole(Device& device, const web::WebOptions& options)
    : impl_(new Impl(device, options)) {}

SimConsole::~SimConsole() {
    // The server has to be stopped while the Impl is whole. Members are destroyed in reverse
    // order, so the mutexes and maps would go before the server whose handlers use them. The owner
    // may have called Stop already, in which case this is a second call.
    Stop();
}

bool SimConsole::Start(std::string* error) {
    return impl_->server.Start(error);
}

void SimConsole::Stop() {
    impl_->server.Stop();
}

int SimConsole::Port() const {
    return impl_->server.Port();
}

std::string SimConsole::Url() const {
    return impl_->server.Url();
}

} // namespace sim
} // namespace talvek
