/*
 * Keeps one table of settings, each with its key, kind, range, help text and store function, and
 * turns text into link and tool settings through it. A caller looks a setting up by key and place,
 * then Apply reads the text by the setting's kind, checks it and hands it to the store function;
 * an empty string returned means success. The table is built once and only read afterwards, so
 * everything that changes lives in the settings structures passed in. FinishLinkSettings must come
 * after the last Apply, since it checks combinations and derives values from the final state.
 */
#include "settings.h"

#include "net/host_port.h"
#include "tags.h"

namespace talvek::runtime {

namespace {

using S = Setting;
using Store = std::function<bool(LinkSettings&, const QString&, double)>;
using StoreTool = std::function<bool(ToolSettings&, const QString&, double)>;

Setting New(const char* key, Setting::Kind kind, unsigned use, const char* section,
            const char* metavar) {
    Setting s;
    s.key = key;
    s.kind = kind;
    s.use = use;
    s.section = section;
    s.metavar = metavar;
    return s;
}

// A null want leaves the wording to Want(), which derives it from the kind and range. Flag and
// Text settings pass 0, 0 for the range because Apply does not look at it for those kinds.
Setting Full(const char* key, Setting::Kind kind, unsigned use, const char* section,
             const char* metavar, long long lo, long long hi, std::vector<Setting::Spelling> choices,
             const char* want, const char* defaultText, const char* help) {
    Setting s = New(key, kind, use, section, metavar);
    s.lo = lo;
    s.hi = hi;
    s.choices = std::move(choices);
    s.want = want;
    s.defaultText = defaultText;
    s.help = help;
    return s;
}

std::vector<Setting> MakeTable() {
    std::vector<Setting> t;
    // A link's setting (the gateway's [link] sections read them too), and talvek-host's own.
    auto link = [&](Setting s, Store store) {
        // Filling applyLink and not apply is what marks a link setting: the LinkSettings form of
        // Apply refuses an entry that lacks it.
        s.applyLink = std::move(store);
        t.push_back(std::move(s));
    };
    auto tool = [&](Setting s, StoreTool store) {
        // Only apply is set here, so these settings can be stored in a ToolSettings but not in a
        // plain LinkSettings.
        s.apply = std::move(store);
        t.push_back(std::move(s));
    };
    // Accepts the value and stores nothing. Apply still checks the text by its kind, but acting on
    // the setting is left to the caller.
    auto none = [](ToolSettings&, const QString&, double) { return true; };

    // ---- Variables ----
    {
        S s = New("tags", S::Text, kEverywhere, "Variables", "FILE");
        s.want = "a file";
        s.help = "tag file (CSV: name,type,address,count[,station], then optional data type, "
                 "order, scale, offset, unit, deadband); repeatable (a gateway link takes one)";
        s.repeatable = true;
        s.isPath = true;
        link(s, [](LinkSettings& l, const QString& v, double) {
            // Appends, as the repeatable settings do, so that a second file adds to the first and
            // does not replace it.
            l.tagFiles << v;
            return true;
        });
    }
    {
        S s = New("tags-encoding", S::Text, kEverywhere, "Variables", "ENC");
        s.want = "utf-8 or latin1";
        s.defaultText = "utf-8";
        s.help = "the tag files' encoding: utf-8 (other bytes are refused) or latin1";
        // The kind is Text, so Apply does not match against these choices and their numbers never
        // reach the store function. The check below decides what is accepted.
        s.choices = {{"utf-8", 0}, {"latin1", 1}};
        link(s, [](LinkSettings& l, const QString& v, double) {
            // Returning false makes Apply answer with the invalid value message, and the encoding
            // set before stays.
            if (!KnownTagEncoding(v)) return false;
            l.tagsEncoding = v;
            return true;
        });
    }
    {
        S s = New("var", S::Text, kHost, "Variables", "VARIABLE");
        s.want = "a variable";
        s.help = "one variable in the columns of a tag file, e.g. t,h:word,100,2,float32; "
                 "repeatable";
        s.repeatable = true;
        tool(s, [](ToolSettings& o, const QString& v, double) {
            o.tagDefinitions << v;
            return true;
        });
    }
    {
        S s = New("order", S::Text, kEverywhere, "Variables", "ORDER");
        s.want = "ABCD, CDAB, BADC or DCBA";
        s.defaultText = "CDAB";
        s.help = "order of multi-word values whose tag names none: ABCD, CDAB, BADC or DCBA";
        s.choices = {{"ABCD", 0}, {"CDAB", 1}, {"BADC", 2}, {"DCBA", 3}};
        // The parser both checks and stores, and its result becomes Apply's; the numbers in the
        // choices above play no part in it.
        link(s, [](LinkSettings& l, const QString& v, double) { return ParseOrder(v, &l.order); });
    }

    // ---- Link ----
    {
        S s = New("tcp", S::Text, kEverywhere, "Link", "HOST:PORT");
        s.want = "HOST:PORT, with an IPv6 address in brackets ([::1]:5020)";
        s.help = "TCP; a lost connection is made again with backoff (100 ms .. 5 s)";
        link(s, [](LinkSettings& l, const QString& v, double) {
            // The kind changes only once the address has been read, so a bad address does not
            // switch the link to TCP. Among tcp, serial and sim the one applied last decides the
            // kind.
            if (!ReadHostPort(v, &l.tcpHost, &l.tcpPort)) return false;
            l.kind = LinkSettings::Tcp;
            return true;
        });
    }
    {
        S s = New("serial", S::Text, kEverywhere, "Link", "DEVICE");
        s.want = "a device";
        s.help = "serial line, with baud, parity, data-bits and stop-bits";
        link(s, [](LinkSettings& l, const QString& v, double) {
            // The name is taken as given; nothing here checks that such a device exists.
            l.serial.device = v;
            l.kind = LinkSettings::Serial;
            return true;
        });
    }
    {
        S s = New("baud", S::Integer, kEverywhere, "Link", "N");
        s.lo = 50;
        s.hi = 4000000;
        s.defaultText = "9600";
        s.help = "baud rate of the serial line; with tcp, of the serial line behind a serial "
                 "device server (it sets the answer timeout and window)";
        link(s, [](LinkSettings& l, const QString&, double n) {
            // The number arrives as a double. Apply has already held it to lo..hi, so it is whole
            // and fits an int.
            l.serial.baud = int(n);
            return true;
        });
    }
    {
        S s = New("parity", S::Choice, kEverywhere, "Link", "PARITY");
        // Each choice carries its letter as the number: "even" or "e" gives 'E', which travels as
        // a double and is cast back to a char below.
        s.choices = {{"none,n", 'N'}, {"even,e", 'E'}, {"odd,o", 'O'}};
        s.want = "none, even or odd (or N, E, O)";
        s.defaultText = "none";
        s.help = "parity of the serial line";
        link(s, [](LinkSettings& l, const QString&, double n) {
            l.serial.parity = char(n);
            return true;
        });
    }
    {
        S s = New("data-bits", S::Integer, kEverywhere, "Link", "N");
        s.lo = 5;
        s.hi = 8;
        s.defaultText = "8";
        s.help = "data bits of the serial line";
        link(s, [](LinkSettings& l, const QString&, double n) {
            l.serial.dataBits = int(n);
            return true;
        });
    }
    {
        S s = New("stop-bits", S::Integer, kEverywhere, "Link", "N");
        s.lo = 1;
        s.hi = 2;
        s.defaultText = "1";
        s.help = "stop bits of the serial line";
        link(s, [](LinkSettings& l, const QString&, double n) {
            l.serial.stopBits = int(n);
            return true;
        });
    }
    {
        S s = New("sim", S::Flag, kEverywhere, "Link", nullptr);
        s.help = "the built-in simulator, in process (talvek-host's default link)";
        link(s, [](LinkSettings& l, const QString&, double on) {
            // Turning the flag off does not undo anything: a link already set to TCP or serial
            // keeps its kind.
            if (on != 0) l.kind = LinkSettings::Sim;
            return true;
        });
    }
    {
        // The "sim-" prefix matters: FinishLinkSettings goes by it to refuse simulator settings on
        // another kind of link, so a new one needs the prefix to be covered.
        S s = New("sim-memory", S::Text, kEverywhere, "Link", "FILE");
        s.want = "a file";
        s.help = "the simulator's initial memory (\"h:100 = 0x1234\" lines)";
        s.isPath = true;
        link(s, [](LinkSettings& l, const QString& v, double) {
            l.sim.memoryFile = v;
            return true;
        });
    }
    {
        S s = New("sim-live", S::Text, kEverywhere, "Link", "VALUE");
        s.want = "a live value";
        s.help = "a live value of the simulator, e.g. counter:h:100, toggle:l:35; repeatable";
        s.repeatable = true;
        link(s, [](LinkSettings& l, const QString& v, double) {
            l.sim.live << v;
            return true;
        });
    }
    {
        S s = New("sim-fault", S::Text, kEverywhere, "Link", "FAULTS");
        s.want = "faults";
        s.help = "the simulator's faults, comma-separated, as talvek-sim takes them: drop=P "
                 "corrupt=P truncate=P stray=P garbage=P delay=P offline=P (chances 0..1), "
                 "delay-ms=MS (200), offline-requests=N (20), seed=N, and script items "
                 "drop:N[-M] corrupt:.. truncate:.. stray:.. garbage:.. delay:N[-M]@MS "
                 "offline:S:N-M offline:S:Ams-Bms; repeatable";
        s.repeatable = true;
        link(s, [](LinkSettings& l, const QString& v, double) {
            l.sim.faults << v;
            return true;
        });
    }
    {
        S s = New("timeout-ms", S::Millis, kEverywhere, "Link", "MS");
        // The lower limit of 1 refuses a timeout of 0, while the guard and quiet times below may
        // be 0.
        s.lo = 1;
        s.hi = 60000;
        s.defaultText = "200 ms, plus 5/4 of the line time of the request and its answer when "
                        "the baud rate is known";
        s.help = "answer timeout";
        s.alias = "timeout";
        link(s, [](LinkSettings& l, const QString&, double n) {
            l.timing.timeoutMs = int(n);
            return true;
        });
    }
    {
        S s = New("answer-window", S::Text, kEverywhere, "Link", "W");
        s.want = "auto, off or 0 to 60000 ms";
        s.defaultText = "auto";
        s.help = "when an answer may begin: auto (learned from the device), MS (the device's "
                 "latest answer time, 0 to 60000 ms) or off; bytes outside the request's own "
                 "window fail the exchange";
        // These are only the words among the accepted values. A number of milliseconds is valid
        // too, which is why the kind is Text and not Choice.
        s.choices = {{"auto", 0}, {"off", 1}};
        link(s, [](LinkSettings& l, const QString& v, double) {
            // Both the words and the numbers are judged here; Apply itself checks only that the
            // text is not empty.
            return ParseWindowSetting(v.toStdString(), &l.timing.window);
        });
    }
    {
        S s = New("guard-ms", S::Millis, kEverywhere, "Link", "MS");
        s.lo = 0;
        s.hi = 60000;
        s.defaultText = "0";
        s.help = "after each answer the line must moreover stay quiet this long";
        s.alias = "guard";
        link(s, [](LinkSettings& l, const QString&, double n) {
            l.timing.guardMs = int(n);
            return true;
        });
    }
    {
        S s = New("quiet-ms", S::Millis, kEverywhere, "Link", "MS");
        s.lo = 0;
        s.hi = 600000;
        s.defaultText = "TCP: half the timeout, then a new connection; serial: twice the timeout";
        s.help = "after a timeout, wait for this much quiet before the next request; late bytes "
                 "are thrown away and counted";
        s.alias = "quiet";
        link(s, [](LinkSettings& l, const QString&, double n) {
            l.timing.quietMs = int(n);
            return true;
        });
    }
    {
        S s = New("trace", S::Flag, kEverywhere, "Link", nullptr);
        s.help = "one line per request, answer (with its round trip and the driver's outcome), "
                 "timeout, late bytes and link event: talvek-host on stderr, a gateway link in "
                 "the gateway's log";
        link(s, [](LinkSettings& l, const QString&, double on) {
            l.trace = on != 0;
            return true;
        });
    }
    {
        S s = New("trace-file", S::Text, kEverywhere, "Link", "FILE");
        s.want = "a file";
        s.help = "the same lines into FILE";
        s.isPath = true;
        link(s, [](LinkSettings& l, const QString& v, double) {
            l.traceFile = v;
            // Naming a file also switches tracing on. The order counts: a trace flag of false
            // applied later switches it off again though the file name stays.
            l.trace = true;
            return true;
        });
    }
    {
        S s = New("capture", S::Text, kEverywhere, "Link", "FILE");
        s.want = "a file";
        s.help = "every exchange into FILE, pcapng (pcap for a name ending in .pcap), for "
                 "Wireshark and tshark with contrib/wireshark/talvek.lua";
        s.isPath = true;
        link(s, [](LinkSettings& l, const QString& v, double) {
            l.captureFile = v;
            return true;
        });
    }

    // ---- Driver ----
    {
        S s = New("driver", S::Text, kHost, "Driver", "PATH");
        s.want = "the path of a library";
        s.defaultText = "next to the program, ../lib and the prefix's library directory, by "
                        "name Talvek_CPU, then the library of this build";
        s.help = "driver library";
        tool(s, [](ToolSettings& o, const QString& v, double) {
            o.driverPath = v;
            return true;
        });
    }
    {
        S s = New("block-words", S::Integer, kEverywhere, "Driver", "N");
        // The ASCII request carries the byte count in two hex digits: 127 words at most.
        s.lo = 1;
        s.hi = 127;
        s.defaultText = "64";
        s.help = "largest block one request reads or writes, in words";
        link(s, [](LinkSettings& l, const QString&, double n) {
            // This is the size asked for, not always the one used: Session::SizeBlock may raise it
            // so that long typed values come in one answer.
            l.settings.blockWords = int(n);
            return true;
        });
    }
    {
        S s = New("retries", S::Integer, kEverywhere, "Driver", "N");
        s.lo = 0;
        s.hi = 1000;
        s.defaultText = "3";
        s.help = "resends of one request before it is abandoned; the count starts afresh after "
                 "every good answer";
        link(s, [](LinkSettings& l, const QString&, double n) {
            l.settings.retries = int(n);
            return true;
        });
    }
    {
        S s = New("station", S::Integer, kEverywhere, "Driver", "N");
        s.lo = 0;
        s.hi = 255;
        s.defaultText = "1";
        s.help = "default station";
        link(s, [](LinkSettings& l, const QString&, double n) {
            // FinishLinkSettings later copies this number to the simulator.
            l.settings.station = int(n);
            return true;
        });
    }
    {
        S s = New("per-station", S::Flag, kEverywhere, "Driver", nullptr);
        s.help = "variables carry their own station (tag file column 5); needs binary: ASCII "
                 "requests carry no station. A station whose requests keep being abandoned "
                 "leaves the plan and is probed (1 s rising to 30 s) until it answers again";
        link(s, [](LinkSettings& l, const QString&, double on) {
            // Whether binary framing goes with it is not checked here, because the binary setting
            // may be applied after this one. FinishLinkSettings checks the pair.
            l.settings.perStation = on != 0;
            return true;
        });
    }
    {
        S s = New("binary", S::Flag, kEverywhere, "Driver", nullptr);
        s.help = "binary request framing (default: ASCII)";
        link(s, [](LinkSettings& l, const QString&, double on) {
            l.settings.binary = on != 0;
            return true;
        });
    }
    {
        S s = New("ascii", S::Flag, kHost, "Driver", nullptr);
        s.help = "ASCII request framing";
        link(s, [](LinkSettings& l, const QString&, double on) {
            // Shares its field with the binary setting, so the later of the two wins. Unlike
            // binary, which sets the field either way, a false value here changes nothing.
            if (on != 0) l.settings.binary = false;
            return true;
        });
    }
    {
        S s = New("write-mode", S::Integer, kHost, "Driver", "N");
        s.lo = -1000000;
        s.hi = 1000000;
        // Given explicitly because the text derived from the range would say "-1000000 to 1000000"
        // and hide that 2 is the value that matters.
        s.want = "a number (2: write to the device)";
        s.defaultText = "2";
        s.help = "2: writes go to the device; other: local image only";
        link(s, [](LinkSettings& l, const QString&, double n) {
            l.settings.writeMode = int(n);
            return true;
        });
    }
    {
        S s = New("req-kind", S::Integer, kHost, "Driver", "N");
        s.lo = 0;
        s.hi = 255;
        s.defaultText = "0";
        s.help = "request kind of the driver's records";
        link(s, [](LinkSettings& l, const QString&, double n) {
            l.settings.reqKind = int(n);
            return true;
        });
    }
    {
        S s = New("cycle-ms", S::Millis, kEverywhere, "Driver", "MS");
        s.lo = 0;
        s.hi = 3600000;
        s.defaultText = "talvek-host: 0, flat out; a gateway link: 500";
        s.help = "start a pass of the plan at most every MS ms (talvek-host: poll only)";
        s.alias = "cycle";
        link(s, [](LinkSettings& l, const QString&, double n) {
            l.cycleMs = int(n);
            return true;
        });
    }

    // ---- Output ----
    tool(Full("json", S::Flag, kHost, "Output", nullptr, 0, 0, {}, nullptr, nullptr,
          "machine-readable output (versioned: docs/host-tool.md)"),
         [](ToolSettings& o, const QString&, double on) {
             o.json = on != 0;
             return true;
         });
    tool(Full("raw", S::Flag, kHost, "Output", nullptr, 0, 0, {}, nullptr, nullptr,
          "words (bits) as they are, not engineering values"),
         [](ToolSettings& o, const QString&, double on) {
             o.raw = on != 0;
             return true;
         });
    // Uses the empty store function: the file name passes the check for empty text but is not kept
    // in the settings.
    tool(Full("config", S::Text, kCommandLine, "Output", "FILE", 0, 0, {}, "a file", nullptr,
          "settings from an INI file (\"tcp = HOST:PORT\" lines, the keys of these options); "
          "the command line takes precedence"),
         none);
    tool(Full("signed", S::Flag, kHost, "Output", nullptr, 0, 0, {}, nullptr, nullptr,
          "words as signed numbers (-32768..32767) instead of 0..65535"),
         [](ToolSettings& o, const QString&, double on) {
             o.signedWords = on != 0;
             return true;
         });
    // For the Seconds kind the lower limit of 1 means "above 0" and not "at least 1": Apply
    // accepts 0.5 here. Only the upper limit is compared as a number.
    tool(Full("duration", S::Seconds, kHost, "Output", "SECONDS", 1, 10000000, {}, nullptr, nullptr,
          "poll, bench: stop after this long"),
         [](ToolSettings& o, const QString&, double v) {
             o.durationSeconds = v;
             return true;
         });
    tool(Full("interval-ms", S::Millis, kHost, "Output", "MS", 20, 600000, {}, nullptr, "500",
          "poll: display refresh and sampling period"),
         [](ToolSettings& o, const QString&, double n) {
             o.intervalMs = int(n);
             return true;
         });
    // The upper limit is 2^53 because Apply passes integers on as doubles. Up to there every whole
    // number is exact; 2^53 + 1 would be rounded to a neighbour.
    tool(Full("max-requests", S::Integer, kHost, "Output", "N", 1, 1LL << 53, {}, "a number above 0",
          "from the plan", "read: give up a pass after N requests"),
         [](ToolSettings& o, const QString&, double n) {
             o.maxRequests = (long long)n;
             return true;
         });
    tool(Full("wait", S::Seconds, kHost, "Output", "SECONDS", 1, 10000000, {}, nullptr, "10",
          "write, once: time allowed for confirmations"),
         [](ToolSettings& o, const QString&, double v) {
             o.waitSeconds = v;
             return true;
         });
    tool(Full("bench", S::Seconds, kHost, "Output", "SECONDS", 1, 10000000, {}, nullptr, nullptr,
          "read, poll: poll flat out this long and print requests per second"),
         [](ToolSettings& o, const QString&, double v) {
             o.benchSeconds = v;
             return true;
         });
    tool(Full("log", S::Text, kHost, "Output", "FILE", 0, 0, {}, "a file", nullptr,
          "poll: a record per change of a tag (docs/data-types.md)"),
         [](ToolSettings& o, const QString& v, double) {
             o.logPath = v;
             return true;
         });
    // The enum values ride along as the choices' numbers, so the store function only casts back
    // and cannot meet a value outside this list. With want null, Want() words the choices as "csv
    // or json".
    tool(Full("log-format", S::Choice, kHost, "Output", "FORMAT", 0, 0,
          {{"csv", int(LogFormat::Csv)}, {"json", int(LogFormat::JsonLines)}}, nullptr, "csv",
          "poll: the format of --log's records (JSON: one object a line)"),
         [](ToolSettings& o, const QString&, double n) {
             o.logFormat = LogFormat(int(n));
             return true;
         });
    tool(Full("log-every", S::Flag, kHost, "Output", nullptr, 0, 0, {}, nullptr, nullptr,
          "poll: a record of --log per sample, not per change"),
         [](ToolSettings& o, const QString&, double on) {
             o.logEvery = on != 0;
             return true;
         });
    // The lower limit is 0 and not 1 as in the other Seconds settings, which lets 0 through as the
    // value for off.
    tool(Full("log-refresh", S::Seconds, kHost, "Output", "SECONDS", 0, 10000000, {}, nullptr, "60",
          "poll: a record of --log at least this often (0: off)"),
         [](ToolSettings& o, const QString&, double v) {
             o.logRefreshSeconds = v;
             return true;
         });
    tool(Full("version", S::Flag, kCommandLine, "Output", nullptr, 0, 0, {}, nullptr, nullptr,
          "print the version"),
         none);
    tool(Full("help", S::Flag, kCommandLine, "Output", nullptr, 0, 0, {}, nullptr, nullptr,
          "this text; with a command, that command's"),
         none);
    return t;
}

// The value must lie within the range of long long, or the cast is undefined. ParseMillis
// therefore tests for NaN, negative and large values before it calls this.
bool Whole(double v) { return v == double((long long)v); }

} // namespace

const std::vector<Setting>& Settings() {
    // Built on the first call, and by one thread only if several arrive together. As the table
    // never changes afterwards, the pointers FindSetting returns stay valid while the program
    // runs.
    static const std::vector<Setting> table = MakeTable();
    return table;
}

// The key is compared exactly, with case, and without leading dashes. The result is null for an
// unknown key.
const Setting* FindSetting(const QString& key, unsigned where) {
    for (const Setting& s : Settings()) {
        // A setting that exists but is not taken in this place is passed over, so the caller
        // cannot tell it from an unknown key.
        if (!s.Takes(where)) continue;
        if (key == QLatin1String(s.key)) return &s;
        // The files take the older names too; the command line only the one.
        if (s.alias && where != kCommandLine && key == QLatin1String(s.alias)) return &s;
    }
    return nullptr;
}

QString InvalidValue(const QString& value, const QString& name, const QString& want) {
    // The three texts are filled in by one call. With separate calls, a "%2" typed by the user as
    // part of the value would be replaced as well.
    return QStringLiteral("invalid value '%1' for %2: %3").arg(value, name, want);
}

// Flattens the comma-separated words of every choice in table order; parity gives none, n, even,
// e, odd, o.
QStringList Setting::Spellings() const {
    QStringList out;
    for (const Spelling& c : choices)
        out << QString::fromLatin1(c.words).split(QLatin1Char(','));
    return out;
}

QString Setting::Want() const {
    // An explicit text goes before the derived one, for settings whose range or kind alone would
    // say too little.
    if (want) return QString::fromUtf8(want);
    switch (kind) {
    case Flag:
        return QString::fromLatin1(kFlagWant);
    case Integer:
        return QStringLiteral("%1 to %2").arg(lo).arg(hi);
    case Millis:
        return QStringLiteral("%1 to %2 ms").arg(lo).arg(hi);
    case Seconds:
        // The limit acts as a switch here, just as in Apply: above 0 it excludes zero, otherwise
        // zero is allowed.
        return lo > 0 ? QStringLiteral("seconds above 0") : QStringLiteral("seconds, 0 or more");
    case Choice: {
        QStringList first;
        // Only the first spelling of each choice is shown, so short forms do not crowd the
        // message.
        for (const Spelling& c : choices)
            first << QString::fromLatin1(c.words).section(QLatin1Char(','), 0, 0);
        // Needs at least one choice, since takeLast must not be called on an empty list. Taking
        // the last one off lets it be joined with "or": three choices read "a, b or c".
        const QString last = first.takeLast();
        return first.isEmpty() ? last : first.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
    }
    case Text:
        break;
    }
    return QStringLiteral("a value");
}

// Reads the text into a number by kind, and only if that succeeds calls the store function with
// both text and number. For Text settings the number stays 0. A store function may still refuse
// the value, and the message is then the same as for a failed read.
QString Setting::Apply(const QString& text, const QString& name, ToolSettings* s) const {
    double number = 0;
    bool ok = false;
    switch (kind) {
    case Flag: {
        bool on = false;
        ok = ReadFlag(text, &on);
        number = on ? 1 : 0;
        break;
    }
    case Integer: {
        long long v = 0;
        ok = ReadInteger(text, lo, hi, &v);
        number = double(v);
        break;
    }
    case Millis: {
        const long long v = ParseMillis(text);
        // ParseMillis returns -1 for text it cannot read. This test catches that only because no
        // Millis setting has a lower limit below 0; a negative one would let bad text through.
        ok = v >= lo && v <= hi;
        number = double(v);
        break;
    }
    case Seconds:
        number = text.trimmed().toDouble(&ok);
        // Text such as "nan" or "inf" may convert to a double, but NaN fails every comparison and
        // infinity exceeds the upper limit, so neither is stored.
        ok = ok && (lo > 0 ? number > 0 : number >= 0) && number <= double(hi);
        break;
    case Choice:
        // Compares with every spelling, ignoring case and surrounding blanks. The first match is
        // kept, so a word listed under two choices would mean the earlier one.
        for (const Spelling& c : choices)
            for (const QString& w : QString::fromLatin1(c.words).split(QLatin1Char(',')))
                if (!ok && text.trimmed().compare(w, Qt::CaseInsensitive) == 0) {
                    ok = true;
                    number = c.value;
                }
        break;
    case Text:
        // Not trimmed, unlike the other kinds: blanks around a file name or device reach the store
        // function, and text of blanks alone is accepted.
        ok = !text.isEmpty();
        break;
    }
    if (ok) {
        // A setting with neither function would be accepted without being stored, so each table
        // entry needs one of them.
        if (apply)
            ok = apply(*s, text, number);
        else if (applyLink)
            ok = applyLink(*s, text, number);
    }
    return ok ? QString() : InvalidValue(text, name, Want());
}

QString Setting::Apply(const QString& text, const QString& name, LinkSettings* s) const {
    if (!applyLink) return InvalidValue(text, name, Want());
    // Read as a tool's, then keep the link's part: one reader for both.
    ToolSettings tool;
    // Works on a copy of the link's present state, so that store functions which append to a list
    // add to what is already there.
    static_cast<LinkSettings&>(tool) = *s;
    // The pointer to ToolSettings selects the other overload. Without it this call would recurse
    // into itself.
    const QString why = Apply(text, name, &tool);
    // Copied back only on success: a store function that fails halfway leaves the caller's link
    // settings as they were.
    if (why.isEmpty()) *s = static_cast<LinkSettings&>(tool);
    return why;
}

bool ReadInteger(const QString& text, long long lo, long long hi, long long* out) {
    bool ok = false;
    // Base 10 is fixed, so "010" is ten and "0x10" is refused. The result goes to the caller only
    // after the range test, and on failure the caller's variable keeps its value.
    const long long v = text.trimmed().toLongLong(&ok, 10);
    if (!ok || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Reads a duration with an optional unit, ignoring case, and returns whole milliseconds or -1. "2
// min" gives 120000, "0.5s" gives 500 and a bare "250" gives 250, while "0.5ms" is refused.
long long ParseMillis(const QString& textIn) {
    const QString text = textIn.trimmed().toLower();
    struct Unit {
        const char* suffix;
        long long ms;
    };
    // The order matters: "ms" must come before "s", or "5ms" would be cut to "5m" and fail. The
    // empty suffix comes last because it would match ahead of the real units.
    static const Unit units[] = {{"ms", 1}, {"min", 60000}, {"s", 1000}, {"", 1}};
    for (const Unit& u : units) {
        if (!text.endsWith(QLatin1String(u.suffix))) continue;
        const QString number = text.left(text.size() - int(qstrlen(u.suffix))).trimmed();
        bool ok = false;
        // A unit without a number, such as "ms" alone, fails to convert here. Once a suffix has
        // matched, its result is final and no further unit is tried.
        const double v = number.toDouble(&ok) * double(u.ms);
        // A fraction of a millisecond would be rounded to a setting nobody gave.
        if (!ok || !(v >= 0) || v > 1e12 || !Whole(v)) return -1;
        return (long long)v;
    }
    return -1;
}

// Returns whether the text was understood; the flag itself goes to on, which is left untouched for
// any other word.
bool ReadFlag(const QString& text, bool* on) {
    const QString t = text.trimmed().toLower();
    for (const char* yes : {"true", "yes", "on", "1"})
        if (t == QLatin1String(yes)) {
            *on = true;
            return true;
        }
    for (const char* no : {"false", "no", "off", "0"})
        if (t == QLatin1String(no)) {
            *on = false;
            return true;
        }
    return false;
}

bool ReadHostPort(const QString& text, QString* host, int* port, int minPort) {
    std::string h;
    int p = 0;
    // Parsed into local variables first, so a bad address changes neither the host nor the port
    // that the caller already has.
    if (!net::ParseHostPort(text.toStdString(), &h, &p, minPort)) return false;
    *host = QString::fromStdString(h);
    *port = p;
    return true;
}

// Checks settings that are valid one by one but not together, and fills in what depends on several
// of them. On failure it returns the message and sets key to the setting at fault, without dashes;
// on success it returns an empty string and leaves key alone.
QString FinishLinkSettings(LinkSettings* s, const QStringList& given, const QString& dashes,
                           QString* key) {
    // Names in messages carry the caller's prefix: with "--" the key baud reads "--baud", and with
    // an empty prefix it stays as it would be written in a file.
    auto named = [&](const char* k) { return dashes + QLatin1String(k); };
    const QString linkKey = s->kind == LinkSettings::Tcp      ? named("tcp")
                            : s->kind == LinkSettings::Serial ? named("serial")
                                                              : named("sim");
    // The serial settings have values even when nobody gave them, so only the list of given keys
    // can tell whether a TCP link has a known serial line behind it.
    bool lineGiven = false;
    for (const QString& g : given) {
        if (s->kind != LinkSettings::Sim && g.startsWith(QStringLiteral("sim-"))) {
            *key = g;
            return QStringLiteral("%1 is for the built-in simulator, not %2").arg(dashes + g, linkKey);
        }
        if (g == QStringLiteral("baud") || g == QStringLiteral("parity") ||
            g == QStringLiteral("data-bits") || g == QStringLiteral("stop-bits")) {
            // Refused for the simulator alone. On TCP the same keys are accepted and noted below.
            if (s->kind == LinkSettings::Sim) {
                *key = g;
                return QStringLiteral("%1 is for a serial line (%2 DEVICE, or %3 to a serial "
                                      "device server)")
                    .arg(dashes + g, named("serial"), named("tcp"));
            }
            lineGiven = true;
        }
    }
    // With TCP the line settings describe the serial line behind a serial device server: they
    // set the answer timeout and window.
    if (s->kind == LinkSettings::Serial || (s->kind == LinkSettings::Tcp && lineGiven))
        s->timing.line = s->serial.Rate();
    // The ASCII request carries no station: every request would reach the same device, and
    // its values would be shown as those of the other stations.
    if (s->settings.perStation && !s->settings.binary) {
        *key = QStringLiteral("per-station");
        return QStringLiteral("%1 needs %2: ASCII requests carry no station, so every station's "
                              "variables would be read from one device")
            .arg(named("per-station"), named("binary"));
    }
    // Done last, from the final station number, so whatever the simulator's station held before is
    // overwritten.
    s->sim.station = s->settings.station;
    return QString();
}

} // namespace talvek::runtime
