// The gateway's web console: JSON endpoints over the links' tag snapshots and counters, an
// event stream for the page, and a sampler that notes when links and stations change state.
#include "gateway_console.h"

#include "tag_write.h"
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
extern const Asset kGatewayAssets[];
extern const size_t kGatewayAssetsCount;
} // namespace web

namespace gateway {

namespace {

using Json = nlohmann::json;

constexpr int kEventPeriodMs = 200;
constexpr int kSampleMs = 100;
constexpr int kWriteWaitMs = 30000;

int64_t WallMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

std::string Std(const QString& s) {
    return s.toStdString();
}

std::string Peer(const LinkConfig& l) {
    switch (l.kind) {
    case LinkConfig::Tcp:
        return "tcp " + Std(l.tcpHost) + ":" + std::to_string(l.tcpPort);
    case LinkConfig::Serial:
        return "serial " + Std(l.serial.device);
    case LinkConfig::Sim:
        return "built-in simulator";
    case LinkConfig::None:
        break;
    }
    return "";
}

} // namespace

bool ParseWriteBody(const std::string& text, WriteBody* out, std::string* error) {
    const Json body = Json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        *error = "the body is not a JSON object";
        return false;
    }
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
    out->value = TagWriteValue{};
    out->value.json = doc.object().value(QStringLiteral("value"));
    return true;
}

struct GatewayConsole::Impl {
    const GatewayConfig& config;
    std::vector<LinkRunner*> links;
    web::WebServer server;

    // What the sampler saw: when each link and station last changed state, and the request
    // counts of the last two seconds for the rate.
    struct StationState {
        bool up = false;
        int64_t sinceMs = 0;
    };
    struct LinkState {
        bool online = false;
        int64_t sinceMs = 0;
        std::map<int, StationState> stations;
        std::deque<std::pair<int64_t, int64_t>> samples; // (steady ms, requests)
        double rate = 0;
    };
    std::mutex mutex; // guards states
    std::vector<LinkState> states;
    std::thread sampler;
    std::mutex stopMutex;
    std::condition_variable stopCv;
    bool stopping = false;

    Impl(const GatewayConfig& c, const std::vector<LinkRunner*>& l, const web::WebOptions& o)
        : config(c), links(l), server(o, web::kGatewayAssets, web::kGatewayAssetsCount) {
        const int64_t now = WallMs();
        states.resize(links.size());
        for (size_t i = 0; i < links.size(); ++i) {
            states[i].online = links[i]->Online();
            states[i].sinceMs = now;
            for (const int st : Stations(i)) states[i].stations[st] = StationState{false, now};
        }
        Routes();
    }

    bool Stopping() {
        std::lock_guard<std::mutex> lock(stopMutex);
        return stopping;
    }

    std::vector<int> Stations(size_t link) const {
        std::vector<int> out;
        const LinkConfig& lc = config.links[link];
        for (const runtime::Tag& t : lc.tags) {
            const int st = StationOf(lc, t);
            if (std::find(out.begin(), out.end(), st) == out.end()) out.push_back(st);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The station a tag is read from, as the link reads it.
    static int StationOf(const LinkConfig& lc, const runtime::Tag& t) {
        return lc.settings.perStation && t.station >= 0 ? t.station : lc.settings.station;
    }

    // A station's state is the runtime's station health, as the link reports it.
    void Sample() {
        const int64_t wall = WallMs();
        const int64_t steady = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
        for (size_t i = 0; i < links.size(); ++i) {
            std::map<int, bool> up;
            for (const int st : links[i]->Stations()) up[st] = links[i]->StationUp(st);
            const bool online = links[i]->Online();
            const int64_t requests = links[i]->counters().requests.load();
            std::lock_guard<std::mutex> lock(mutex);
            LinkState& s = states[i];
            if (s.online != online) {
                s.online = online;
                s.sinceMs = wall;
            }
            for (const auto& kv : up) {
                StationState& st = s.stations[kv.first];
                if (st.up != kv.second) {
                    st.up = kv.second;
                    st.sinceMs = wall;
                }
            }
            s.samples.emplace_back(steady, requests);
            while (s.samples.size() > 2 && steady - s.samples[1].first >= 2000)
                s.samples.pop_front();
            const double secs = double(s.samples.back().first - s.samples.front().first) / 1000;
            s.rate = secs < 0.5 ? 0.0
                                : double(s.samples.back().second - s.samples.front().second) / secs;
        }
    }

    void RunSampler() {
        std::unique_lock<std::mutex> lock(stopMutex);
        while (!stopping) {
            lock.unlock();
            Sample();
            lock.lock();
            stopCv.wait_for(lock, std::chrono::milliseconds(kSampleMs),
                            [this] { return stopping; });
        }
    }

    Json LinksJson() {
        Json list = Json::array();
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < links.size(); ++i) {
            const LinkConfig& lc = config.links[i];
            const LinkCounters& k = links[i]->counters();
            const LinkState& s = states[i];
            Json stations = Json::array();
            for (const auto& kv : s.stations)
                stations.push_back(
                    {{"station", kv.first}, {"up", kv.second.up}, {"sinceMs", kv.second.sinceMs}});
            list.push_back({{"name", Std(lc.name)},
                            {"peer", Peer(lc)},
                            {"online", s.online},
                            {"sinceMs", s.sinceMs},
                            {"requestsPerSecond", std::round(s.rate * 10) / 10},
                            {"requests", k.requests.load()},
                            {"good", k.good.load()},
                            {"retries", k.retries.load()},
                            {"abandoned", k.abandoned.load()},
                            {"passes", k.passes.load()},
                            {"writesAcknowledged", k.writesAcknowledged.load()},
                            {"writesFailed", k.writesFailed.load()},
                            {"stations", stations}});
        }
        return list;
    }

    Json TagJson(size_t link, size_t tag) const {
        const LinkConfig& lc = config.links[link];
        const runtime::Tag& t = lc.tags[tag];
        const TagOptions& o = lc.tagOptions[tag];
        const TagSnapshot snap = links[link]->Snapshot(int(tag));
        Json j{{"link", Std(lc.name)},
               {"name", Std(t.name)},
               {"type", Std(runtime::TypeName(t.regType))},
               {"address", Std(t.addressText)},
               {"station", StationOf(lc, t)},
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
        http.Get("/api/links", [this](const Request&, Response& res) {
            WebServer::SendJson(res, 200, Json{{"now", WallMs()}, {"links", LinksJson()}}.dump());
        });
        http.Get("/api/tags", [this](const Request& req, Response& res) {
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
            auto wait = std::make_shared<Wait>();
            QString why;
            const bool queued = SubmitTagWrite(
                config, links, body.link, body.tag, body.value,
                [wait](const WriteOutcome& o) {
                    std::lock_guard<std::mutex> lock(wait->m);
                    wait->outcome = o;
                    wait->done = true;
                    wait->cv.notify_all();
                },
                &why);
            Json out;
            if (!queued) {
                out = {{"result", "refused"}, {"code", 0}, {"reason", Std(why)}};
            } else {
                // In slices, so that a console that is stopping does not wait for it.
                std::unique_lock<std::mutex> lock(wait->m);
                for (int waited = 0; !wait->done && waited < kWriteWaitMs && !Stopping();
                     waited += 100)
                    wait->cv.wait_for(lock, std::chrono::milliseconds(100));
                if (!wait->done) {
                    out = {{"result", "pending"},
                           {"code", 0},
                           {"reason", "no outcome yet; the write is still queued"}};
                    return WebServer::SendJson(res, 202, out.dump());
                }
                out = {{"result", ResultName(wait->outcome.result)},
                       {"code", wait->outcome.code},
                       {"reason", Std(wait->outcome.reason)}};
            }
            WebServer::SendJson(res, 200, out.dump());
        });

        server.EventStream(
            "/api/events",
            [this](const Request&) -> std::unique_ptr<web::EventSource> {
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
            const std::string lt = links.dump();
            if (first || lt != links_) {
                links_ = lt;
                out += web::SseEvent("links", Json{{"now", WallMs()}, {"links", links}}.dump());
            }
            Json changed = Json::array();
            size_t n = 0;
            for (size_t l = 0; l < d_.links.size(); ++l)
                for (size_t t = 0; t < d_.config.links[l].tags.size(); ++t, ++n) {
                    Json j = d_.TagJson(l, t);
                    std::string text = j.dump();
                    if (tags_.size() <= n) tags_.resize(n + 1);
                    if (!first && text == tags_[n]) continue;
                    tags_[n] = std::move(text);
                    changed.push_back(std::move(j));
                }
            if (first || !changed.empty())
                out += web::SseEvent("tags", Json{{"now", WallMs()}, {"tags", changed}}.dump());
            return out;
        }

    private:
        Impl& d_;
        std::string links_;
        std::vector<std::string> tags_;
    };
};

GatewayConsole::GatewayConsole(const GatewayConfig& config, const std::vector<LinkRunner*>& links,
                               const web::WebOptions& options)
    : impl_(new Impl(config, links, options)) {}

GatewayConsole::~GatewayConsole() {
    Stop();
}

bool GatewayConsole::Start(std::string* error) {
    if (!impl_->server.Start(error)) return false;
    impl_->sampler = std::thread([this] { impl_->RunSampler(); });
    return true;
}

void GatewayConsole::Stop() {
    {
        std::lock_guard<std::mutex> lock(impl_->stopMutex);
        impl_->stopping = true;
    }
    impl_->stopCv.notify_all();
    if (impl_->sampler.joinable()) impl_->sampler.join();
    impl_->server.Stop();
}

std::string GatewayConsole::Url() const {
    return impl_->server.Url();
}

} // namespace gateway
} // namespace talvek
