// talvek-gateway: serves the values of one or more PLCs to the plant over MQTT and Modbus TCP.
#include "config.h"
#include "driver_api.h"
#include "link_runner.h"
#include "log.h"
#include "modbus_server.h"
#include "mqtt_publisher.h"
#include "talvek_version.h"
#include "figures.h"
#ifdef TALVEK_GATEWAY_WEB
#include "gateway_console.h"
#include "metrics_server.h"
#endif

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <mosquitto.h>

#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <memory>
#include <pthread.h>

using namespace talvek;
using namespace talvek::gateway;

namespace {

enum Exit { kExitOk = 0, kExitRun = 1, kExitUsage = 2, kExitDriver = 3, kExitListen = 4 };

const char kHelp[] =
    "Usage: talvek-gateway --config FILE [--check] [--verbose]\n"
    "\n"
    "Polls the PLCs the configuration names, each on its own thread with its own copy of the\n"
    "driver, and serves their tags over MQTT, Modbus TCP and a web console until SIGTERM or\n"
    "SIGINT.\n"
    "\n"
    "  --config FILE   the configuration (see docs/gateway.md)\n"
    "  --check         check the configuration and the driver, then exit (0: good)\n"
    "  --verbose       log debug lines too\n"
    "  --version       print the version\n"
    "  --help          this text\n"
    "\n"
    "MQTT credentials come from the file named by [mqtt] credentials, or from the\n"
    "environment variables TALVEK_MQTT_USERNAME and TALVEK_MQTT_PASSWORD.\n"
    "Exit codes: 0 stopped by a signal or --check passed, 2 bad command line or configuration,\n"
    "3 the driver would not load, 4 a listening address could not be had.\n";

// The driver file to copy for every link: the configured one, or the first that talvek-host
// would load.
QString DriverFile(const QString& configured, QString* error) {
    if (!configured.isEmpty()) {
        if (QFileInfo(configured).isFile()) return configured;
        *error = QStringLiteral("driver %1: no such file").arg(configured);
        return QString();
    }
    for (const QString& c : runtime::DriverCandidates(QCoreApplication::applicationDirPath())) {
        if (c.contains(QLatin1Char('/'))) {
            if (QFileInfo(c).isFile()) return QFileInfo(c).canonicalFilePath();
            continue;
        }
        // A bare name: where the system's search finds it.
        const QByteArray name = (QStringLiteral("lib") + c + QStringLiteral(".so.1")).toUtf8();
        if (void* h = dlopen(name.constData(), RTLD_LAZY | RTLD_LOCAL)) {
            Dl_info info{};
            void* sym = dlsym(h, "SetComInfo");
            QString path;
            if (sym && dladdr(sym, &info) && info.dli_fname) path = QString::fromLocal8Bit(info.dli_fname);
            dlclose(h);
            if (!path.isEmpty()) return path;
        }
    }
    *error = QStringLiteral("the driver library was not found; give [gateway] driver = PATH");
    return QString();
}

} // namespace

int main(int argc, char** argv) {
    // The signals the gateway ends on are taken by sigwait on the main thread; every thread
    // started from here inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    // However the program ends, the log's writer thread gets a moment for what is queued (the
    // reason a start failed, the last lines of a run); a stderr nobody reads does not keep the
    // program from ending.
    struct FlushAtEnd {
        ~FlushAtEnd() { FlushLog(2000); }
    } flushAtEnd;
    const QStringList args = QCoreApplication::arguments();
    QString configPath;
    bool check = false;
    for (int i = 1; i < int(args.size()); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::fputs(kHelp, stdout);
            return kExitOk;
        } else if (a == QLatin1String("--version")) {
            std::printf("talvek-gateway %s\n", TALVEK_VERSION_STRING);
            return kExitOk;
        } else if (a == QLatin1String("--config") && i + 1 < int(args.size())) {
            configPath = args.at(++i);
        } else if (a.startsWith(QLatin1String("--config="))) {
            configPath = a.mid(9);
        } else if (a == QLatin1String("--check")) {
            check = true;
        } else if (a == QLatin1String("--verbose")) {
            SetLogLevel(kDebug);
        } else {
            std::fprintf(stderr, "talvek-gateway: unknown argument '%s'\n%s", qPrintable(a), kHelp);
            return kExitUsage;
        }
    }
    if (configPath.isEmpty()) {
        std::fprintf(stderr, "talvek-gateway: --config FILE is required\n%s", kHelp);
        return kExitUsage;
    }

    GatewayConfig config;
    QStringList errors;
    if (!LoadConfig(configPath, &config, &errors)) {
        for (const QString& e : errors) std::fprintf(stderr, "%s\n", qPrintable(e));
        return kExitUsage;
    }

    QString error;
    const QString driverFile = DriverFile(config.driverPath, &error);
    if (driverFile.isEmpty()) {
        Log(kError, error);
        return kExitDriver;
    }
    QTemporaryDir copies(QDir::tempPath() + QStringLiteral("/talvek-gateway-XXXXXX"));
    if (!copies.isValid()) {
        Log(kError, QStringLiteral("cannot make a directory for the driver copies in %1")
                        .arg(QDir::tempPath()));
        return kExitDriver;
    }
    std::vector<std::unique_ptr<LinkRunner>> runners;
    std::vector<LinkRunner*> links;
    for (size_t i = 0; i < config.links.size(); ++i) {
        runners.push_back(std::make_unique<LinkRunner>(int(i), config.links[i]));
        if (!runners.back()->LoadDriver(driverFile, copies.path(), &error)) {
            Log(kError, error);
            return kExitDriver;
        }
        links.push_back(runners.back().get());
    }
    if (check) {
        std::printf("%s: %d link%s, driver %s: good\n", qPrintable(configPath),
                    int(config.links.size()), config.links.size() == 1 ? "" : "s",
                    qPrintable(driverFile));
        return kExitOk;
    }

    for (auto& r : runners)
        if (!r->MakeLink(&error)) {
            Log(kError, error);
            return kExitUsage;
        }

    mosquitto_lib_init();
    std::unique_ptr<MqttPublisher> mqtt;
    if (config.mqtt.enabled) {
        mqtt = std::make_unique<MqttPublisher>(config, links);
        if (!mqtt->Prepare(&error)) {
            Log(kError, error);
            return kExitUsage;
        }
    }
    std::unique_ptr<ModbusServer> modbus;
    if (config.modbus.enabled) {
        modbus = std::make_unique<ModbusServer>(config, links);
        if (!modbus->Listen(&error)) {
            Log(kError, error);
            return kExitListen;
        }
    }
    // What the console's page and /metrics show; sampled only when one of them is on.
    Figures figures(config, links, mqtt.get(), modbus.get());
#ifdef TALVEK_GATEWAY_WEB
    std::unique_ptr<GatewayConsole> console;
    std::unique_ptr<MetricsServer> metrics;
    // The access token of a listener, as the console takes it; false when it cannot start.
    auto access = [](const char* what, const QString& host, int port, const QString& tokenFile,
                     web::WebOptions* wo, bool* generated) {
        wo->host = host.toStdString();
        wo->port = port;
        std::string why;
        if (!web::ResolveToken(tokenFile.toStdString(), wo->host, wo->token, *generated, &why)) {
            Log(kError, QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromStdString(why)));
            return false;
        }
        // A token made here is shown once on a terminal, never written into the journal.
        if (*generated && qEnvironmentVariableIsSet("JOURNAL_STREAM")) {
            Log(kError, QStringLiteral("%1: listening on %2 needs an access token: give [%1] "
                                       "token-file or TALVEK_WEB_TOKEN")
                            .arg(QLatin1String(what), host));
            return false;
        }
        return true;
    };
    // Starts a listener and logs where it is ("web: console on http://…/"); false when it
    // cannot listen.
    auto serve = [](const char* what, const char* says, auto& server) {
        std::string why;
        if (!server.Start(&why)) {
            Log(kError, QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromStdString(why)));
            return false;
        }
        Log(kNotice, QStringLiteral("%1: %2%3")
                         .arg(QLatin1String(what), QLatin1String(says),
                              QString::fromStdString(server.Url())));
        return true;
    };
#endif
    if (config.web.enabled) {
#ifdef TALVEK_GATEWAY_WEB
        web::WebOptions wo;
        wo.writes = config.web.writes;
        bool generated = false;
        if (!access("web", config.web.host, config.web.port, config.web.tokenFile, &wo, &generated))
            return kExitUsage;
        console = std::make_unique<GatewayConsole>(config, links, figures, wo);
        if (!serve("web", "console on ", *console)) return kExitListen;
        if (generated)
            std::fprintf(stderr,
                         "talvek-gateway: web console access token %s (enter it at %slogin, or "
                         "send \"Authorization: Bearer TOKEN\")\n",
                         wo.token.c_str(), console->Url().c_str());
#else
        Log(kError, QStringLiteral("[web]: this talvek-gateway was built without the web console"));
        return kExitUsage;
#endif
    }
    if (config.metrics.enabled) {
#ifdef TALVEK_GATEWAY_WEB
        web::WebOptions wo;
        bool generated = false;
        if (!access("metrics", config.metrics.host, config.metrics.port, config.metrics.tokenFile,
                    &wo, &generated))
            return kExitUsage;
        metrics = std::make_unique<MetricsServer>(figures, wo);
        if (!serve("metrics", "on ", *metrics)) return kExitListen;
        if (generated)
            std::fprintf(stderr,
                         "talvek-gateway: metrics access token %s (send \"Authorization: Bearer "
                         "TOKEN\")\n",
                         wo.token.c_str());
#else
        Log(kError, QStringLiteral("[metrics]: this talvek-gateway was built without the web server"));
        return kExitUsage;
#endif
    }
    if (config.web.enabled || config.metrics.enabled) figures.Start();
    Log(kNotice, QStringLiteral("talvek-gateway %1: %2 link%3, driver %4")
                     .arg(QLatin1String(TALVEK_VERSION_STRING))
                     .arg(config.links.size())
                     .arg(config.links.size() == 1 ? QString() : QStringLiteral("s"), driverFile));
    if (mqtt) mqtt->Start();
    if (modbus) modbus->Start();
    for (auto& r : runners)
        r->Start(mqtt.get(), config.mqtt.enabled ? config.mqtt.refreshMs : 0,
                 config.mqtt.enabled ? config.mqtt.statsMs : 0);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    Log(kNotice, QStringLiteral("signal %1: stopping").arg(sig));

#ifdef TALVEK_GATEWAY_WEB
    if (metrics) metrics->Stop();
    if (console) console->Stop();
#endif
    figures.Stop();
    if (modbus) modbus->Stop();
    for (auto& r : runners) r->Stop();
    if (mqtt) mqtt->Finish(3000);
    modbus.reset();
    mqtt.reset();
    mosquitto_lib_cleanup();
    Log(kNotice, QStringLiteral("stopped"));
    return kExitOk;
}
