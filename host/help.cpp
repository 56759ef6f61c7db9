#include "cli.h"

namespace talvek::host {

namespace {

const char kIntro[] = R"(Usage: talvek-host COMMAND [OPTIONS] [ARGUMENTS]

Polls a PLC CPU through the Talvek CPU driver, as a host runtime does: the driver is
loaded at run time, the tool owns the link and drives the polling cycle.

Commands:
)";

// Said after the options of a part of --help.
const char kVariablesNotes[] = R"(  Names hold no space and no control character, and are at most 256 bytes.
  NAME in write and once may also be TYPE@ADDRESS[:COUNT][/DATATYPE[/ORDER]], e.g.
  h:word@100:4, h:word@100/float32
  Data types: bit, int16, uint16, int32, uint32, int64, uint64, float32, float64, bcd16,
  bcd32, string:N (docs/data-types.md)
)";
const char kOutputNotes[] = R"(  -h is --help. The options of one command or some go only with the commands named;
  any other refuses them. A duration in MS takes a unit too: 250ms, 2s, 1min.
)";

const char kExitCodes[] = R"(
Exit codes:
  0    done: every variable read, every write acknowledged
  1    incomplete: a variable was not read, or a write or one-shot read failed
  2    usage: bad command line, tag file or value (nothing was polled)
  3    driver: the library would not load or lacks an export (named in the message)
  4    link: the TCP connection or the serial port could not be opened
  130  interrupted (Ctrl-C or SIGTERM) before read, write or once had finished; what
       was done is printed all the same
  141  standard output was closed (a reader such as head went away)
)";

const char kRead[] = R"(Usage: talvek-host read --tags FILE [OPTIONS]

Builds the read plan from the variables, polls until one full pass of the plan is done
(or --max-requests requests have gone out), then prints every variable: name, type,
address, station, count, state (good, failed, pending) and its values in decimal and hex
(bits as 0/1). --json prints the same as one JSON object.

Exit code 0 when every variable was read, 1 when some were not.
)";

const char kPoll[] = R"(Usage: talvek-host poll --tags FILE [OPTIONS]

Polls the read plan continuously. On a terminal a table is refreshed in place every
--interval-ms with a status line: requests per second, good answers, retries, abandoned
requests, time of one pass of the plan, stations down, and the last abandoned request.
Otherwise (output to a pipe or file) the variables are sampled every --interval-ms and a
line is printed when a variable's state changes, or its value while it is good:
  TIME NAME good VALUE...
  TIME NAME failed          (no value: the last one is stale)
(with --json: one JSON object per line, "values" null unless "state" is "good"). A
variable never read prints nothing until it is read or fails. Every abandoned request
and link change goes to standard error ("! ..." lines), counted when too many.
--cycle-ms MS paces the passes of the plan (a scan cycle); by default it polls flat out.

--log FILE appends a record per change to FILE (CSV, or JSON lines with --log-format
json): time (ISO 8601, UTC), name, value, unit, state. A change is one of state, or of a
value beyond the tag's deadband; --log-refresh SECONDS writes unchanged values that often
(60; 0: never), --log-every every sample (one per --interval-ms). On SIGHUP the file is
opened again under its name (log rotation).

Ctrl-C (or SIGTERM), or --duration SECONDS, ends it with a summary. With --json the
lines are printed on a terminal too.
)";

const char kWrite[] = R"(Usage: talvek-host write [OPTIONS] NAME=VALUE ...

Writes through SetRegisterData with write mode 2: the driver queues write requests,
sends them ahead of everything else, and the tool polls until each is acknowledged or
abandoned. Each acknowledged write is then read back with a one-shot read and the tool
says whether the device holds the value written.

VALUE: decimal (-32768..65535) or 0x hex, comma-separated for several words
(e.g. recipe=1,2,0x30); bits 0 or 1 (comma-separated for several bits). A tag with a
data type takes its engineering values (temp=21.5, batch=LOT-7), checked against the
range of the type once scale and offset are removed; --raw writes words.
NAME: a tag of --tags/--var, or TYPE@ADDRESS, e.g. h:word@100=0x1234, l:bit@35=1.

With --write-mode other than 2 the values go into the driver's local image only.
Exit code 0 when every write was acknowledged and read back equal, 1 otherwise.
)";

const char kOnce[] = R"(Usage: talvek-host once [OPTIONS] NAME ...

One-shot reads through AddListOnceReadVar: the driver reads each variable once, ahead of
the read plan, and reports completion through the host's notify callback. The values are
printed as by read.
NAME: a tag of --tags/--var, or TYPE@ADDRESS[:COUNT], e.g. h:word@100:4.
Exit code 0 when every read completed, 1 otherwise.
)";

const char kBench[] = R"(Usage: talvek-host bench [--duration SECONDS] [OPTIONS]
       talvek-host --bench SECONDS [OPTIONS]

Polls the read plan flat out on one thread and prints "N requests/s" first, then the
mean time of a request and the counts of good answers, retries and abandoned requests.
--bench SECONDS also turns read or poll into this benchmark. Without --tags/--var one
variable of 64 words (h:word 0) is polled. --json prints one JSON object.
)";

// Words filled into lines of at most `width` columns, every line after the first indented.
QString Wrap(const QString& text, int first, int indent, int width) {
    QString out, line;
    int used = first;
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (!line.isEmpty() && used + 1 + int(word.size()) > width) {
            out += line + QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
            line.clear();
            used = indent;
        }
        if (!line.isEmpty()) {
            line += QLatin1Char(' ');
            ++used;
        }
        line += word;
        used += int(word.size());
    }
    return out + line + QLatin1Char('\n');
}

// One part of the options, from the settings table: "  --KEY VALUE   help (range; default)".
QString OptionLines(const char* section) {
    constexpr int kColumn = 23, kWidth = 92;
    QString out;
    for (const Setting& s : Settings()) {
        if (!s.Takes(kCommandLine) || qstrcmp(s.section, section) != 0) continue;
        QString head = QStringLiteral("  --") + QLatin1String(s.key);
        if (s.metavar) head += QLatin1Char(' ') + QLatin1String(s.metavar);
        QString text = QString::fromUtf8(s.help);
        if (((s.kind == Setting::Integer || s.kind == Setting::Millis) && !s.want) ||
            s.kind == Setting::Choice)
            text += QStringLiteral(", ") + s.Want();
        if (s.defaultText) text += QStringLiteral(" (default: %1)").arg(QString::fromUtf8(s.defaultText));
        if (head.size() + 1 > kColumn) {
            out += head + QLatin1Char('\n') + QString(kColumn, QLatin1Char(' '));
        } else {
            out += head.leftJustified(kColumn, QLatin1Char(' '));
        }
        out += Wrap(text, kColumn, kColumn, kWidth);
    }
    return out;
}

QString General() {
    QString out = QString::fromUtf8(kIntro);
    for (const CommandInfo& c : CommandTable())
        out += QStringLiteral("  ") + QString::fromUtf8(c.synopsis) + QLatin1Char('\n');
    out += QStringLiteral("  help COMMAND     options of one command\n");
    out += QStringLiteral("\nVariables:\n") + OptionLines("Variables") + QString::fromUtf8(kVariablesNotes);
    out += QStringLiteral("\nLink (default: the simulator, in process):\n") + OptionLines("Link");
    out += QStringLiteral("\nDriver:\n") + OptionLines("Driver");
    out += QStringLiteral("\nOutput:\n") + OptionLines("Output") + QString::fromUtf8(kOutputNotes);
    return out + QString::fromUtf8(kExitCodes);
}

} // namespace

const std::vector<CommandInfo>& CommandTable() {
    static const std::vector<CommandInfo> table{
        {"read", "read             read every variable once (one pass of the read plan), print a table",
         kRead, {QStringLiteral("--max-requests"), QStringLiteral("--bench")}},
        {"poll",
         "poll             poll continuously; a live table on a terminal, lines of changes otherwise",
         kPoll,
         {QStringLiteral("--duration"), QStringLiteral("--interval-ms"),
          QStringLiteral("--cycle-ms"), QStringLiteral("--bench"), QStringLiteral("--log"),
          QStringLiteral("--log-format"), QStringLiteral("--log-every"),
          QStringLiteral("--log-refresh")}},
        {"write", "write NAME=VALUE ...  write values and wait until the device acknowledges them",
         kWrite, {QStringLiteral("--wait")}},
        {"once", "once NAME ...    one-shot reads through the driver's once-read list", kOnce,
         {QStringLiteral("--wait")}},
        {"bench", "bench            poll flat out and print requests per second (also: --bench SECONDS)",
         kBench, {QStringLiteral("--duration"), QStringLiteral("--bench")}},
    };
    return table;
}

const CommandInfo* FindCommandInfo(const QString& name) {
    for (const CommandInfo& c : CommandTable())
        if (name == QLatin1String(c.name)) return &c;
    return nullptr;
}

QString HelpText(const QString& command) {
    const CommandInfo* info = FindCommandInfo(command);
    const bool general = info == nullptr;
    QString out = general ? General() : QString::fromUtf8(info->help);
#if defined(_WIN32)
    if (general)
        out += QStringLiteral("\nOn Windows DEVICE is a COM port, e.g. --serial COM3 --baud 19200 "
                              "--parity even\n(COM10 and above as well; \\\\.\\COM10 is taken "
                              "too).\n");
#elif !defined(TALVEK_RUNTIME_HAVE_SERIAL)
    if (general)
        out += QStringLiteral("\nThis build has no serial link (built without Qt Serial Port): "
                              "--serial fails with exit code 4.\n");
#endif
    if (!general)
        out += QStringLiteral("\nCommon options (link, driver, output): talvek-host --help\n");
    return out;
}

} // namespace talvek::host
