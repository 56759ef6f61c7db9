// The gateway's web console: JSON endpoints over the links' tag snapshots and the gateway's
// figures (figures.h, which /metrics shows too), and an event stream for the page.
#include "gateway_console.h"

#include "metrics_server.h"

#include "tag_write.h"
#include "talvek_cpu_codes.h"
#include "talvek_version.h"
#include "value_codec.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace talvek {
namespace web {
// Only declared here, so the array's size is unknown to this code and the count has to travel with
// it to the server.
extern const Asset kGatewayAssets[];
extern const size_t kGatewayAssetsCount;
} // namespace web

namespace gateway {

namespace {

using Json = nlohmann::json;

constexpr int kEventPeriodMs = 200;
// The longest wait of a write request, spent in slices of 100 ms: at most 300 rounds.
constexpr int kWriteWaitMs = 30000;

// Wall clock, not SteadyMs, because clients receive it as "now" and a monotonic clock's origin
// means nothing to them.
int64_t WallMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Gives UTF-8, which nlohmann's dump() requires: it throws on other byte sequences by default.
std::string Std(const QString& s) {
    return s.toStdString();
}

} // namespace

bool ParseWriteBody(const std::string& text, WriteBody* out, std::string* error) {
    // With exceptions turned off, malformed text comes back as a discarded value and is refused
    // below instead of throwing out of the handler.
    const Json body = Json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        *error = "the body is not a JSON object";
        return false;
    }
    // Each contains() must come before its [], since reading a missing key of a const Json is
    // undefined. The value only has to be present; its type is not checked here.
    if (!body.contains("link") || !body["link"].is_string() || !body.contains("tag") ||
        !body["tag"].is_string() || !body.contains("value")) {
        *error = "give link, tag and value";
        return false;
    }
    out->link = QString::fromStdString(body["link"].get<std::string>());
    out->tag = QString::fromStdString(body["tag"].get<std::string>());
    // The value goes through Qt's JSON, as an MQTT payload's does.
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray::fromStdString(Json{{"value", body["value"]}}.dump()));
    // Starting from a fresh TagWriteValue keeps nothing of what a reused out held. The value was
    // wrapped in an object because QJsonDocument takes no bare value: 5 travels as {"value":5} and
    // is taken out again by its key.
    out->value = TagWriteValue{};
    out->value.json = doc.object().value(QStringLiteral("value"));
    return true;
}

// Holds what the handlers work on. config and figures are references and the LinkRunner pointers
// are not owned, so all of them must outlive the console. The handlers capture this, so the object
// must also stay at its address while the server runs.
struct GatewayConsole::Impl {
    const GatewayConfig& config;
    // Runs parallel to config.links: index i names the same link in both, and TagJson relies on
    // it.
    std::vector<LinkRunner*> links;
    const Figures& figures;
    web::WebServer server;
    // Guards stopping, which Stop() sets while write handlers on other threads poll it.
    std::mutex stopMutex;
    bool stopping = false;

    Impl(const GatewayConfig& c, const std::vector<LinkRunner*>& l, const Figures& f,
         const web::WebOptions& o)
        : config(c), links(l), figures(f),
          server(o, web::kGatewayAssets, web::kGatewayAssetsCount) {
        Routes();
    }

    // A write handler calls this while it holds its own wait mutex. That cannot deadlock, because
    // Stop() takes no other lock while it holds stopMutex.
    bool Stopping() {
        std::lock_guard<std::mutex> lock(stopMutex);
        return stopping;
    }

    template <class T>
    static void PutFigures(Json& j, const std::vector<Figure<T>>& table, const T& item) {
        // Labelled figures nest under their key, one entry per label value, so several rows can
        // share a key. A key must be labelled in all its rows or in none: indexing a plain number
        // by name makes nlohmann throw. A row whose key is already in j replaces that value.
        for (const Figure<T>& f : table) {
            const FigureValue v = f.get(item);
            Json value;
            if (v.type == FigureValue::kInt) value = v.i;
            if (v.type == FigureValue::kReal) value = v.d;
            if (v.type == FigureValue::kBool) value = v.i != 0;
            if (f.label)
                j[f.key][f.labelValue] = value;
            else
                j[f.key] = value;
        }
    }

    // The links' figures under the names /metrics gives them too, and what only the page
    // shows: the peer, when the state began, the request rate, each station.
    Json LinksJson() const {
        // An explicit array, so that a gateway without links gives [] and not null.
        Json list = Json::array();
        for (const LinkFigures& l : figures.Links()) {
            Json stations = Json::array();
            for (const StationFigures& st : l.stations)
                stations.push_back({{"station", st.station}, {"up", st.up}, {"sinceMs", st.sinceMs}});
            Json j{{"name", l.name},
                   {"peer", l.peer},
                   {"sinceMs", l.sinceMs},
                   {"requestsPerSecond", l.requestsPerSecond}};
            PutFigures(j, LinkFigureTable(), l);
            j["stations"] = stations;
            list.push_back(std::move(j));
        }
        return list;
    }

    Json GatewayJson() const {
        Json j{{"now", WallMs()}};
        PutFigures(j, GatewayFigureTable(), figures.Gateway());
        return j;
    }

    // link and tag index config.links, its tags, its tagOptions and the runners alike, with no
    // bounds check; callers loop over the configured tags.
    Json TagJson(size_t link, size_t tag) const {
        const LinkConfig& lc = config.links[link];
        const runtime::Tag& t = lc.tags[tag];
        const TagOptions& o = lc.tagOptions[tag];
        // Taken once, so that quality, time, value and reason all belong to the same moment.
        const TagSnapshot snap = links[link]->Snapshot(int(tag));
        Json j{{"link", Std(lc.name)},
               {"name", Std(t.name)},
               {"type", Std(runtime::TypeName(t.regType))},
               {"address", Std(t.addressText)},
               {"station", lc.settings.StationOf(t)},
               {"count", t.count},
               {"unit", o.unit.isEmpty() ? Json() : Json(Std(o.unit))},
               {"writable", o.writable},
               {"quality", QualityName(snap.quality)},
               {"ts", snap.ts}};
        // A value only with a good or stale quality, as MQTT publishes it: a bad tag has none,
        // and says why when its words were read but are no value of its type.
        j["value"] = snap.quality == Quality::Bad || snap.values.empty()
                         ? Json()
                         : Json::parse(ValuesJson(snap.values).toStdString(), nullptr, false);
        // A discarded value would be dumped as text that is not JSON and spoil the whole answer,
        // so it becomes null.
        if (j["value"].is_discarded()) j["value"] = nullptr;
        if (!snap.reason.isEmpty()) j["reason"] = Std(snap.reason);
        return j;
    }

    void Routes() {
        using httplib::Request;
        using httplib::Response;
        using web::WebServer;
        httplib::Server& http = server.Http();

        http.Get("/api/info", [this](const Request&, Response& res) {
            const Json j{{"format", 1},
                         {"program", "talvek-gateway"},
                         {"version", TALVEK_VERSION_STRING},
                         {"name", Std(config.name)},
                         {"writes", server.Options().writes}};
            WebServer::SendJson(res, 200, j.dump());
        });
        http.Get("/api/gateway", [this](const Request&, Response& res) {
            WebServer::SendJson(res, 200, GatewayJson().dump());
        });
        http.Get("/api/links", [this](const Request&, Response& res) {
            WebServer::SendJson(res, 200, Json{{"now", WallMs()}, {"links", LinksJson()}}.dump());
        });
        http.Get("/api/tags", [this](const Request& req, Response& res) {
            // A missing parameter reads as an empty string, so both forms mean all links. An
            // unknown name is answered with 404 and not with an empty list.
            const std::string only = req.get_param_value("link");
            if (!only.empty() && config.LinkIndex(QString::fromStdString(only)) < 0)
                return WebServer::SendError(res, 404, "no link '" + only + "'");
            Json tags = Json::array();
            for (size_t l = 0; l < links.size(); ++l) {
                if (!only.empty() && Std(config.links[l].name) != only) continue;
                for (size_t t = 0; t < config.links[l].tags.size(); ++t)
                    tags.push_back(TagJson(l, t));
            }
            WebServer::SendJson(res, 200, Json{{"now", WallMs()}, {"tags", tags}}.dump());
        });

        // A write as MQTT's …/set takes it; the answer waits for the outcome.
        http.Post("/api/write", [this](const Request& req, Response& res) {
            // Checked before the body is parsed, so nothing reaches SubmitTagWrite while writes
            // are not allowed.
            if (!server.WritesAllowed(res)) return;
            WriteBody body;
            std::string bad;
            if (!ParseWriteBody(req.body, &body, &bad)) return WebServer::SendError(res, 400, bad);
            struct Wait {
                std::mutex m;
                std::condition_variable cv;
                bool done = false;
                WriteOutcome outcome;
            };
            // Shared with the callback, which keeps its own reference: after a 202 the handler is
            // gone, but a late outcome still lands in live memory.
            auto wait = std::make_shared<Wait>();
            QString why;
            const bool queued = SubmitTagWrite(
                config, links, body.link, body.tag, body.value,
                [wait](const WriteOutcome& o) {
                    // The outcome and done change under one lock, so a handler that sees done
                    // reads a complete outcome.
                    std::lock_guard<std::mutex> lock(wait->m);
                    wait->outcome = o;
                    wait->done = true;
                    wait->cv.notify_all();
                },
                &why);
            Json out;
            if (!queued) {
                // A refusal is still sent with status 200; the client has to look at result, not
                // at the HTTP status.
                out = {{"result", "refused"}, {"code", 0}, {"reason", Std(why)}};
            } else {
                // In slices, so that a console that is stopping does not wait for it.
                std::unique_lock<std::mutex> lock(wait->m);
                // done is tested before the first wait, so an outcome that arrived before this
                // point is not missed. wait_for releases the mutex while it sleeps, which lets the
                // callback in.
                for (int waited = 0; !wait->done && waited < kWriteWaitMs && !Stopping();
                     waited += 100)
                    wait->cv.wait_for(lock, std::chrono::milliseconds(100));
                // The loop also ends on timeout or on stopping, so done decides. The write is not
                // withdrawn, and this request will not report its later outcome.
                if (!wait->done) {
                    out = {{"result", "pending"},
                           {"code", 0},
                           {"reason", "no outcome yet; the write is still queued"}};
                    return WebServer::SendJson(res, 202, out.dump());
                }
                out = {{"result", ResultName(wait->outcome.result)},
                       {"code", wait->outcome.code},
                       {"reason", Std(wait->outcome.reason)}};
                // The library's words for an abandonment's code: the page shows them.
                if (wait->outcome.result == WriteOutcome::Abandoned) {
                    out["codeText"] = talvek::cpu::CodeText(wait->outcome.code);
                    out["advice"] = talvek::cpu::CodeAdvice(wait->outcome.code);
                }
            }
            WebServer::SendJson(res, 200, out.dump());
        });

        AddMetricsRoute(server, figures);

        server.EventStream(
            "/api/events",
            [this](const Request&) -> std::unique_ptr<web::EventSource> {
                // Each stream gets its own Events, since what has changed depends on what that
                // page was last sent.
                return std::unique_ptr<web::EventSource>(new Events(*this));
            },
            kEventPeriodMs);
    }

    // One page's stream: the links when they changed, and the tags that changed.
    class Events : public web::EventSource {
    public:
        explicit Events(Impl& d) : d_(d) {}
        std::string Next(bool first) override {
            std::string out;
            const Json links = d_.LinksJson();
            // Changes are found by comparing the dumped text, so a difference in any one figure
            // sends the whole list of links again.
            const std::string lt = links.dump();
            if (first || lt != links_) {
                links_ = lt;
                out += web::SseEvent("links", Json{{"now", WallMs()}, {"links", links}}.dump());
            }
            // The gateway's figures, its uptime among them, change on every tick.
            out += web::SseEvent("gateway", d_.GatewayJson().dump());
            Json changed = Json::array();
            // Numbers the tags across all links in configuration order: after a first link with 3
            // tags, the second link's first tag is 3. The order must stay the same between ticks,
            // or texts would be compared with another tag's.
            size_t n = 0;
            for (size_t l = 0; l < d_.links.size(); ++l)
                for (size_t t = 0; t < d_.config.links[l].tags.size(); ++t, ++n) {
                    Json j = d_.TagJson(l, t);
                    std::string text = j.dump();
                    if (tags_.size() <= n) tags_.resize(n + 1);
                    // The text includes ts, so a new timestamp alone counts as a change.
                    if (!first && text == tags_[n]) continue;
                    tags_[n] = std::move(text);
                    changed.push_back(std::move(j));
                }
            // The first call sends the event even with no tags configured, so the page gets an
            // empty list instead of silence.
            if (first || !changed.empty())
                out += web::SseEvent("tags", Json{{"now", WallMs()}, {"tags", changed}}.dump());
            return out;
        }

    private:
        Impl& d_;
        std::string links_;
        // The text last sent for each tag, indexed by the running number in Next(); it grows
        // during the first call.
        std::vector<std::string> tags_;
    };
};

GatewayConsole::GatewayConsole(const GatewayConfig& config, const std::vector<LinkRunner*>& links,
                               const Figures& figures, const web::WebOptions& options)
    : impl_(new Impl(config, links, figures, options)) {}

// Stops the server while Impl still exists, because running handlers use it.
GatewayConsole::~GatewayConsole() {
    Stop();
}

// The routes are already in place, as Impl's constructor registers them.
bool GatewayConsole::Start(std::string* error) {
    return impl_->server.Start(error);
}

// The flag is set first so that a waiting write handler leaves after its current 100 ms slice
// instead of holding on for up to 30 s. The lock is released before the server stops, since
// handlers need it in Stopping(). The destructor calls this again after an explicit Stop(), so it
// has to bear repetition.
void GatewayConsole::Stop() {
    {
        std::lock_guard<std::mutex> lock(impl_->stopMutex);
        impl_->stopping = true;
    }
    impl_->server.Stop();
}

std::string GatewayConsole::Url() const {
    return impl_->server.Url();
}

} // namespace gateway
} // namespace talvek
