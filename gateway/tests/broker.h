// A mosquitto broker for one test, on 127.0.0.1 and a free port, with its own directory for
// persistence; an MQTT client that records what it receives; what a subscriber connecting now
// is given.
#ifndef TALVEK_GATEWAY_TESTS_BROKER_H
#define TALVEK_GATEWAY_TESTS_BROKER_H

#include "free_port.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

inline bool CanConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

class Broker {
public:
    Broker() : port_(FreePort()) {}
    ~Broker() { Stop(); }

    static bool Available() { return QFile::exists(QString::fromUtf8(TALVEK_MOSQUITTO_EXE)); }

    // `more` is added to the configuration (a bridge, queue limits). Started again after Stop,
    // it listens on the same port and finds what it saved.
    bool Start(const QString& more = QString()) {
        // The port was free when it was chosen, but another program may take it before the
        // broker binds it (a parallel test's server, or an outgoing connection's local port).
        // The broker then ends at once; the first start tries another port.
        for (int attempt = 0; attempt < 5; ++attempt) {
            switch (StartOn(more)) {
            case Outcome::Running: started_ = true; return true;
            case Outcome::Failed: return false;
            case Outcome::Ended:
                if (started_) return false; // a restart keeps its port
                port_ = FreePort();
                break;
            }
        }
        return false;
    }
    // SIGTERM: the broker saves its sessions and retained messages.
    void Stop() {
        if (p_.state() == QProcess::NotRunning) return;
        p_.terminate();
        if (!p_.waitForFinished(10000)) {
            p_.kill();
            p_.waitForFinished(3000);
        }
    }
    int port() const { return port_; }

private:
    enum class Outcome { Running, Ended, Failed };

    Outcome StartOn(const QString& more) {
        const QString conf = dir_.filePath(QStringLiteral("mosquitto.conf"));
        QFile f(conf);
        if (!f.open(QIODevice::WriteOnly)) return Outcome::Failed;
        f.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence true\n"
                               "persistence_location %2/\n")
                    .arg(port_)
                    .arg(dir_.path())
                    .toUtf8() +
                more.toUtf8());
        f.close();
        // Started as root, mosquitto runs as its own user: it must be able to write its
        // persistence file here.
        QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                               QFileDevice::WriteOther | QFileDevice::ExeOther);
        // The log goes to a file: a pipe that nobody reads while the test runs would fill and
        // stop the broker.
        const QString logPath = dir_.filePath(QStringLiteral("mosquitto.log"));
        QFile::remove(logPath);
        p_.setProcessChannelMode(QProcess::MergedChannels);
        p_.setStandardOutputFile(logPath);
        p_.start(QString::fromUtf8(TALVEK_MOSQUITTO_EXE), {QStringLiteral("-c"), conf});
        if (!p_.waitForStarted(5000)) return Outcome::Failed;
        // "running" is logged once every listener is bound: only then is a connection to the
        // port one to this broker.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            if (p_.waitForFinished(20) || p_.state() == QProcess::NotRunning) return Outcome::Ended;
            QFile log(logPath);
            if (log.open(QIODevice::ReadOnly) && log.readAll().contains(" running") &&
                CanConnect(port_))
                return Outcome::Running;
        }
        return Outcome::Failed;
    }

    QTemporaryDir dir_;
    int port_;
    bool started_ = false;
    QProcess p_;
};

struct Received {
    std::string topic;
    std::string payload;
    std::string correlation; // MQTT 5 correlation data
    bool retained = false;   // what the broker kept, sent on subscribing
};

// An MQTT client subscribed to one filter at QoS 1. It has no thread of its own: the network
// is served while the test waits (WaitFor), so that the test process forks its children
// without threads running.
class Subscriber {
public:
    // `protocol` 5 or 4 (3.1.1); `persistent`: the broker keeps the session while away.
    Subscriber(int port, const std::string& filter, int protocol = 5, bool persistent = false,
               const std::string& id = std::string())
        : filter_(filter) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(id.empty() ? nullptr : id.c_str(), !persistent, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, protocol);
        mosquitto_connect_v5_callback_set(mosq_, [](mosquitto* m, void* self, int rc, int flags,
                                                    const mosquitto_property*) {
            auto* s = static_cast<Subscriber*>(self);
            // A session the broker kept has its subscription still: subscribing again would
            // have the broker send every retained message once more.
            // Such a session counts as subscribed.
            const bool resumed = (flags & 1) != 0;
            if (rc == 0 && resumed) ++s->subscribed_;
            if (rc == 0 && !resumed) mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 1);
        });
        mosquitto_subscribe_v5_callback_set(mosq_, [](mosquitto*, void* self, int, int,
                                                      const int*, const mosquitto_property*) {
            ++static_cast<Subscriber*>(self)->subscribed_;
        });
        mosquitto_message_v5_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m,
                                                    const mosquitto_property* props) {
            if (static_cast<Subscriber*>(self)->leaving_) return;
            Received r;
            r.topic = m->topic;
            r.payload.assign(static_cast<const char*>(m->payload), size_t(m->payloadlen));
            r.retained = m->retain;
            void* data = nullptr;
            uint16_t len = 0;
            if (props &&
                mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
                r.correlation.assign(static_cast<const char*>(data), len);
                free(data);
            }
            static_cast<Subscriber*>(self)->messages_.push_back(std::move(r));
        });
        connected_ = mosquitto_connect(mosq_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
    }
    ~Subscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop(mosq_, 10, 1);
        mosquitto_destroy(mosq_);
    }

    // Serves the network until `pred` holds over the messages so far; reconnects when the
    // broker went away.
    bool WaitFor(const std::function<bool(const std::vector<Received>&)>& pred, int timeoutMs) {
        QElapsedTimer t;
        t.start();
        for (;;) {
            if (pred(messages_)) return true;
            if (t.elapsed() > timeoutMs) return false;
            if (!connected_ || mosquitto_loop(mosq_, 10, 1) != MOSQ_ERR_SUCCESS) {
                QThread::msleep(100);
                connected_ = mosquitto_reconnect(mosq_) == MOSQ_ERR_SUCCESS;
            }
        }
    }
    // Leaves with a DISCONNECT. What arrives from now on is not taken: its acknowledgement
    // would come after the DISCONNECT, so a persistent session has it sent again.
    void Leave() {
        leaving_ = true;
        mosquitto_disconnect(mosq_);
        for (int i = 0; i < 100 && mosquitto_loop(mosq_, 10, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
        connected_ = false;
    }
    bool WaitSubscribed(int n, int timeoutMs) {
        return WaitFor([&](const std::vector<Received>&) { return subscribed_ >= n; }, timeoutMs);
    }
    const std::vector<Received>& Messages() {
        // What has arrived by now.
        mosquitto_loop(mosq_, 0, 1);
        return messages_;
    }
    void Clear() { messages_.clear(); }
    // Publishes at QoS 1, with MQTT 5 correlation data when given.
    void Publish(const std::string& topic, const std::string& payload,
                 const std::string& correlation = std::string()) {
        mosquitto_property* props = nullptr;
        if (!correlation.empty())
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                          uint16_t(correlation.size()));
        mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                             false, props);
        mosquitto_property_free_all(&props);
    }

private:
    mosquitto* mosq_ = nullptr;
    std::string filter_;
    std::vector<Received> messages_;
    bool connected_ = false;
    bool leaving_ = false;
    int subscribed_ = 0;
};

// The last payload of every topic.
inline std::map<std::string, std::string> LatestByTopic(const std::vector<Received>& m) {
    std::map<std::string, std::string> out;
    for (const Received& r : m) out[r.topic] = r.payload;
    return out;
}

// What a subscriber connecting now is given: the retained messages under `filter`, once the
// broker has had a moment to send them. Empty when it could not subscribe within `timeoutMs`.
inline std::map<std::string, std::string> RetainedNow(int port, const std::string& filter,
                                                      int timeoutMs = 20000) {
    Subscriber late(port, filter);
    if (!late.WaitSubscribed(1, timeoutMs)) return {};
    QElapsedTimer t;
    t.start();
    late.WaitFor([&](const std::vector<Received>&) { return t.elapsed() > 1000; }, 5000);
    return LatestByTopic(late.Messages());
}

#endif
