#include "cli.h"

#include "tags.h"

namespace talvek::host {

namespace {

bool ToInt(const QString& text, int lo, int hi, int* out) {
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    if (!ok || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ToSeconds(const QString& text, double* out) {
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !(v > 0) || v > 1e7) return false;
    *out = v;
    return true;
}

const char* const kFlags[] = {"-h",       "--help",  "--version", "--per-station", "--binary",
                              "--ascii",  "--signed", "--json",   "--sim",         "--raw",
                              "--log-every", "--trace"};

const char* const kWithValue[] = {
    "--driver",      "--block-words", "--retries",      "--station",     "--write-mode",
    "--req-kind",    "--tcp",         "--serial",       "--baud",        "--parity",
    "--data-bits",   "--stop-bits",   "--timeout-ms",   "--tags",        "--var",
    "--duration",    "--bench",       "--interval-ms",  "--max-requests", "--wait",
    "--cycle-ms",    "--sim-fault",   "--sim-memory",   "--sim-live",    "--guard-ms",
    "--quiet-ms",    "--answer-window", "--tags-encoding", "--order",      "--log",         "--log-format",
    "--log-refresh", "--trace-file",  "--capture"};

// Options that belong to some commands only; any other command refuses them.
const QStringList kBoundOptions{QStringLiteral("--duration"),     QStringLiteral("--interval-ms"),
                                QStringLiteral("--cycle-ms"),     QStringLiteral("--max-requests"),
                                QStringLiteral("--wait"),         QStringLiteral("--bench"),
                                QStringLiteral("--log"),          QStringLiteral("--log-format"),
                                QStringLiteral("--log-every"),    QStringLiteral("--log-refresh")};

const CommandSpec* FindCommand(const QString& name) {
    for (const CommandSpec& c : CommandSpecs())
        if (name == QLatin1String(c.name)) return &c;
    return nullptr;
}

} // namespace

const std::vector<CommandSpec>& CommandSpecs() {
    static const std::vector<CommandSpec> table{
        {"read", {QStringLiteral("--max-requests"), QStringLiteral("--bench")}},
        {"poll",
         {QStringLiteral("--duration"), QStringLiteral("--interval-ms"),
          QStringLiteral("--cycle-ms"), QStringLiteral("--bench"), QStringLiteral("--log"),
          QStringLiteral("--log-format"), QStringLiteral("--log-every"),
          QStringLiteral("--log-refresh")}},
        {"write", {QStringLiteral("--wait")}},
        {"once", {QStringLiteral("--wait")}},
        {"bench", {QStringLiteral("--duration"), QStringLiteral("--bench")}},
    };
    return table;
}

std::vector<ConfigOption> ConfigOptions() {
    const QStringList link{QStringLiteral("tcp"), QStringLiteral("serial"), QStringLiteral("sim")};
    std::vector<ConfigOption> options;
    auto add = [&](const char* dashed, bool takesValue) {
        const QString name = QString::fromLatin1(dashed).mid(2);
        if (!QLatin1String(dashed).startsWith(QLatin1String("--")) || name == QStringLiteral("help") ||
            name == QStringLiteral("version"))
            return;
        ConfigOption c;
        c.name = name;
        c.takesValue = takesValue;
        c.repeatable = name == QStringLiteral("tags") || name == QStringLiteral("var") ||
                       name == QStringLiteral("sim-fault") || name == QStringLiteral("sim-live");
        if (link.contains(name)) c.group = QStringLiteral("link");
        if (name == QStringLiteral("binary") || name == QStringLiteral("ascii"))
            c.group = QStringLiteral("framing");
        if (name == QStringLiteral("baud") || name == QStringLiteral("parity") ||
            name == QStringLiteral("data-bits") || name == QStringLiteral("stop-bits"))
            c.notWith = QStringList{QStringLiteral("sim")};
        if (name.startsWith(QStringLiteral("sim-")))
            c.notWith = QStringList{QStringLiteral("tcp"), QStringLiteral("serial")};
        if (kBoundOptions.contains(QLatin1String(dashed)))
            for (const CommandSpec& cmd : CommandSpecs())
                if (cmd.ownOptions.contains(QLatin1String(dashed)))
                    c.commands << QLatin1String(cmd.name);
        options.push_back(c);
    };
    for (const char* f : kFlags) add(f, false);
    for (const char* v : kWithValue) add(v, true);
    return options;
}

bool ParseCommandLine(const QStringList& args, Options* o, QString* error) {
    auto bad = [&](const QString& opt, const QString& value, const QString& want) {
        *error = QStringLiteral("invalid value '%1' for %2: %3").arg(value, opt, want);
        return false;
    };
    for (int i = 0; i < int(args.size()); ++i) {
        QString arg = args.at(i);
        if (arg == QStringLiteral("--")) {
            for (++i; i < int(args.size()); ++i) o->arguments << args.at(i);
            break;
        }
        if (!arg.startsWith(QStringLiteral("-")) || arg == QStringLiteral("-")) {
            if (o->command.isEmpty()) {
                if (arg == QStringLiteral("help")) {
                    o->help = true;
                    o->command = i + 1 < int(args.size()) ? args.at(++i) : QString();
                    if (!o->command.isEmpty() && !FindCommand(o->command)) {
                        *error = QStringLiteral("unknown command '%1'").arg(o->command);
                        return false;
                    }
                    continue;
                }
                if (!FindCommand(arg)) {
                    *error = QStringLiteral("unknown command '%1'").arg(arg);
                    return false;
                }
                o->command = arg;
            } else {
                o->arguments << arg;
            }
            continue;
        }
        QString value;
        bool inlineValue = false;
        const int eq = int(arg.indexOf(QLatin1Char('=')));
        if (arg.startsWith(QStringLiteral("--")) && eq > 2) {
            value = arg.mid(eq + 1);
            arg = arg.left(eq);
            inlineValue = true;
        }
        // Flags take no value.
        bool flag = false;
        for (const char* name : kFlags) flag |= arg == QLatin1String(name);
        if (flag && inlineValue) {
            *error = QStringLiteral("option %1 takes no value ('%1=%2')").arg(arg, value);
            return false;
        }
        if (flag || arg.startsWith(QStringLiteral("--"))) o->given << arg;
        if (arg == QStringLiteral("-h") || arg == QStringLiteral("--help")) {
            o->help = true;
            continue;
        }
        if (arg == QStringLiteral("--version")) {
            o->version = true;
            continue;
        }
        if (arg == QStringLiteral("--per-station")) {
            o->settings.perStation = true;
            continue;
        }
        if (arg == QStringLiteral("--binary")) {
            o->settings.binary = true;
            continue;
        }
        if (arg == QStringLiteral("--ascii")) {
            o->settings.binary = false;
            continue;
        }
        if (arg == QStringLiteral("--signed")) {
            o->signedWords = true;
            continue;
        }
        if (arg == QStringLiteral("--json")) {
            o->json = true;
            continue;
        }
        if (arg == QStringLiteral("--sim")) {
            o->link = Options::Sim;
            continue;
        }
        if (arg == QStringLiteral("--raw")) {
            o->raw = true;
            continue;
        }
        if (arg == QStringLiteral("--log-every")) {
            o->logEvery = true;
            continue;
        }
        if (arg == QStringLiteral("--trace")) {
            o->trace = true;
            continue;
        }
        bool takesValue = false;
        for (const char* name : kWithValue) takesValue |= arg == QLatin1String(name);
        if (!takesValue) {
            *error = QStringLiteral("unknown option '%1'").arg(arg);
            return false;
        }
        if (!inlineValue) {
            if (i + 1 >= int(args.size())) {
                *error = QStringLiteral("option %1 needs a value").arg(arg);
                return false;
            }
            value = args.at(++i);
        }
        HostSettings& s = o->settings;
        if (arg == QStringLiteral("--driver")) {
            if (value.isEmpty()) return bad(arg, value, QStringLiteral("the path of a library"));
            o->driverPath = value;
        } else if (arg == QStringLiteral("--block-words")) {
            // The ASCII request carries the byte count in two hex digits: 127 words at most.
            if (!ToInt(value, 1, 127, &s.blockWords))
                return bad(arg, value, QStringLiteral("1 to 127 words"));
        } else if (arg == QStringLiteral("--retries")) {
            if (!ToInt(value, 0, 1000, &s.retries))
                return bad(arg, value, QStringLiteral("0 to 1000"));
        } else if (arg == QStringLiteral("--station")) {
            if (!ToInt(value, 0, 255, &s.station))
                return bad(arg, value, QStringLiteral("0 to 255"));
        } else if (arg == QStringLiteral("--write-mode")) {
            if (!ToInt(value, -1000000, 1000000, &s.writeMode))
                return bad(arg, value, QStringLiteral("a number (2: write to the device)"));
        } else if (arg == QStringLiteral("--req-kind")) {
            if (!ToInt(value, 0, 255, &s.reqKind))
                return bad(arg, value, QStringLiteral("0 to 255"));
        } else if (arg == QStringLiteral("--tcp")) {
            const int colon = int(value.lastIndexOf(QLatin1Char(':')));
            QString host = colon > 0 ? value.left(colon) : QString();
            if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
                host = host.mid(1, host.size() - 2);
            if (host.isEmpty() || !ToInt(value.mid(colon + 1), 1, 65535, &o->tcpPort))
                return bad(arg, value, QStringLiteral("HOST:PORT"));
            o->tcpHost = host;
            o->link = Options::Tcp;
        } else if (arg == QStringLiteral("--serial")) {
            if (value.isEmpty()) return bad(arg, value, QStringLiteral("a device"));
            o->serial.device = value;
            o->link = Options::Serial;
        } else if (arg == QStringLiteral("--baud")) {
            if (!ToInt(value, 50, 4000000, &o->serial.baud))
                return bad(arg, value, QStringLiteral("a baud rate"));
        } else if (arg == QStringLiteral("--parity")) {
            const QString p = value.toLower();
            if (p == QStringLiteral("none") || p == QStringLiteral("n"))
                o->serial.parity = 'N';
            else if (p == QStringLiteral("even") || p == QStringLiteral("e"))
                o->serial.parity = 'E';
            else if (p == QStringLiteral("odd") || p == QStringLiteral("o"))
                o->serial.parity = 'O';
            else
                return bad(arg, value, QStringLiteral("none, even or odd"));
        } else if (arg == QStringLiteral("--data-bits")) {
            if (!ToInt(value, 5, 8, &o->serial.dataBits))
                return bad(arg, value, QStringLiteral("5 to 8"));
        } else if (arg == QStringLiteral("--stop-bits")) {
            if (!ToInt(value, 1, 2, &o->serial.stopBits))
                return bad(arg, value, QStringLiteral("1 or 2"));
        } else if (arg == QStringLiteral("--timeout-ms")) {
            if (!ToInt(value, 1, 60000, &o->timing.timeoutMs))
                return bad(arg, value, QStringLiteral("1 to 60000 ms"));
        } else if (arg == QStringLiteral("--guard-ms")) {
            if (!ToInt(value, 0, 60000, &o->timing.guardMs))
                return bad(arg, value, QStringLiteral("0 to 60000 ms"));
        } else if (arg == QStringLiteral("--answer-window")) {
            if (!ParseWindowSetting(value.toStdString(), &o->timing.window))
                return bad(arg, value, QStringLiteral("auto, off or 0 to 60000 ms"));
        } else if (arg == QStringLiteral("--quiet-ms")) {
            if (!ToInt(value, 0, 600000, &o->timing.quietMs))
                return bad(arg, value, QStringLiteral("0 to 600000 ms"));
        } else if (arg == QStringLiteral("--trace-file")) {
            if (value.isEmpty()) return bad(arg, value, QStringLiteral("a file"));
            o->traceFile = value;
            o->trace = true;
        } else if (arg == QStringLiteral("--capture")) {
            if (value.isEmpty()) return bad(arg, value, QStringLiteral("a file"));
            o->captureFile = value;
        } else if (arg == QStringLiteral("--tags-encoding")) {
            if (!KnownTagEncoding(value)) return bad(arg, value, QStringLiteral("utf-8 or latin1"));
            o->tagsEncoding = value;
        } else if (arg == QStringLiteral("--tags")) {
            o->tagFiles << value;
        } else if (arg == QStringLiteral("--var")) {
            o->tagDefinitions << value;
        } else if (arg == QStringLiteral("--duration")) {
            if (!ToSeconds(value, &o->durationSeconds))
                return bad(arg, value, QStringLiteral("seconds above 0"));
        } else if (arg == QStringLiteral("--bench")) {
            if (!ToSeconds(value, &o->benchSeconds))
                return bad(arg, value, QStringLiteral("seconds above 0"));
        } else if (arg == QStringLiteral("--interval-ms")) {
            if (!ToInt(value, 20, 600000, &o->intervalMs))
                return bad(arg, value, QStringLiteral("20 to 600000 ms"));
        } else if (arg == QStringLiteral("--cycle-ms")) {
            if (!ToInt(value, 0, 3600000, &o->cycleMs))
                return bad(arg, value, QStringLiteral("0 to 3600000 ms"));
        } else if (arg == QStringLiteral("--max-requests")) {
            bool ok = false;
            o->maxRequests = value.toLongLong(&ok);
            if (!ok || o->maxRequests < 1)
                return bad(arg, value, QStringLiteral("a number above 0"));
        } else if (arg == QStringLiteral("--wait")) {
            if (!ToSeconds(value, &o->waitSeconds))
                return bad(arg, value, QStringLiteral("seconds above 0"));
        } else if (arg == QStringLiteral("--sim-fault")) {
            o->sim.faults << value;
        } else if (arg == QStringLiteral("--sim-memory")) {
            o->sim.memoryFile = value;
        } else if (arg == QStringLiteral("--sim-live")) {
            o->sim.live << value;
        } else if (arg == QStringLiteral("--order")) {
            if (!ParseOrder(value, &o->order))
                return bad(arg, value, QStringLiteral("ABCD, CDAB, BADC or DCBA"));
        } else if (arg == QStringLiteral("--log")) {
            if (value.isEmpty()) return bad(arg, value, QStringLiteral("a file"));
            o->logPath = value;
        } else if (arg == QStringLiteral("--log-format")) {
            const QString f = value.toLower();
            if (f == QStringLiteral("csv"))
                o->logFormat = LogFormat::Csv;
            else if (f == QStringLiteral("json"))
                o->logFormat = LogFormat::JsonLines;
            else
                return bad(arg, value, QStringLiteral("csv or json"));
        } else if (arg == QStringLiteral("--log-refresh")) {
            bool ok = false;
            const double v = value.toDouble(&ok);
            if (!ok || !(v >= 0) || v > 1e7)
                return bad(arg, value, QStringLiteral("seconds, 0 or more"));
            o->logRefreshSeconds = v;
        }
    }
    o->sim.station = o->settings.station;
    if (o->help || o->version) return true;
    // One link: the last of --tcp, --serial and --sim would win silently.
    QStringList links;
    for (const QString& g : std::as_const(o->given))
        if ((g == QStringLiteral("--tcp") || g == QStringLiteral("--serial") ||
             g == QStringLiteral("--sim")) &&
            !links.contains(g))
            links << g;
    if (links.size() > 1) {
        *error = QStringLiteral("%1 name different links: give one").arg(links.join(QStringLiteral(" and ")));
        return false;
    }
    if (o->link != Options::Sim)
        for (const QString& g : std::as_const(o->given))
            if (g.startsWith(QStringLiteral("--sim-"))) {
                *error = QStringLiteral("%1 is for the built-in simulator, not %2")
                             .arg(g, links.value(0));
                return false;
            }
    // With TCP the line settings describe the serial line behind a serial device server: they
    // set the answer timeout and window.
    bool lineGiven = false;
    for (const QString& g : std::as_const(o->given))
        if (g == QStringLiteral("--baud") || g == QStringLiteral("--parity") ||
            g == QStringLiteral("--data-bits") || g == QStringLiteral("--stop-bits")) {
            if (o->link == Options::Sim) {
                *error = QStringLiteral("%1 is for a serial line (--serial DEVICE, or --tcp to a "
                                        "serial device server)")
                             .arg(g);
                return false;
            }
            lineGiven = true;
        }
    if (o->link == Options::Serial || (o->link == Options::Tcp && lineGiven))
        o->timing.line = o->serial.Rate();
    // The ASCII request carries no station: every request would reach the same device, and
    // its values would be shown as those of the other stations.
    if (o->settings.perStation && !o->settings.binary) {
        *error = QStringLiteral("--per-station needs --binary: ASCII requests carry no station, "
                                "so every station's variables would be read from one device");
        return false;
    }
    if (o->logPath.isEmpty())
        for (const QString& g : std::as_const(o->given))
            if (g.startsWith(QStringLiteral("--log-"))) {
                *error = QStringLiteral("%1 goes with --log FILE").arg(g);
                return false;
            }
    if (const CommandSpec* cmd = FindCommand(o->command)) {
        for (const QString& g : std::as_const(o->given)) {
            if (!kBoundOptions.contains(g) || cmd->ownOptions.contains(g)) continue;
            QStringList takers;
            for (const CommandSpec& c : CommandSpecs())
                if (c.ownOptions.contains(g)) takers << QLatin1String(c.name);
            *error = QStringLiteral("%1 does not go with %2 (only with %3)")
                         .arg(g, o->command, takers.join(QStringLiteral(", ")));
            return false;
        }
    }
    // --bench SECONDS turns a read or poll (or no command) into a benchmark of the same plan.
    if (o->benchSeconds > 0) o->command = QStringLiteral("bench");
    if (o->command == QStringLiteral("bench") && o->benchSeconds <= 0)
        o->benchSeconds = o->durationSeconds > 0 ? o->durationSeconds : 5;
    if (o->command.isEmpty()) {
        *error = QStringLiteral("no command given (read, poll, write, once or bench)");
        return false;
    }
    return true;
}

} // namespace talvek::host
