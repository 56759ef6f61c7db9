#include "cli.h"

namespace talvek::host {

namespace {

const char kGeneral[] = R"(Usage: talvek-host COMMAND [OPTIONS] [ARGUMENTS]

Polls a PLC CPU through the Talvek CPU driver, as a host runtime does: the driver is
loaded at run time, the tool owns the link and drives the polling cycle.

Commands:
  read             read every variable once (one pass of the read plan), print a table
  poll             poll continuously; a live table on a terminal, lines of changes otherwise
  write NAME=VALUE ...  write values and wait until the device acknowledges them
  once NAME ...    one-shot reads through the driver's once-read list
  bench            poll flat out and print requests per second (also: --bench SECONDS)
  help COMMAND     options of one command

Variables:
  --tags FILE          tag file (CSV: name,type,address,count[,station], then optional
                       data type, order, scale, offset, unit, deadband); repeatable
  --tags-encoding ENC  utf-8 (default: other bytes are refused) or latin1
  --var VARIABLE       one variable in the same columns, e.g. t,h:word,100,2,float32
  --order ORDER        order of multi-word values without one: ABCD, CDAB (default),
                       BADC or DCBA
  Names hold no space and no control character, and are at most 256 bytes.
  NAME in write and once may also be TYPE@ADDRESS[:COUNT][/DATATYPE[/ORDER]], e.g.
  h:word@100:4, h:word@100/float32
  Data types: bit, int16, uint16, int32, uint32, int64, uint64, float32, float64, bcd16,
  bcd32, string:N (docs/data-types.md)

Link (default: the simulator, in process):
  --tcp HOST:PORT      TCP; a lost connection is made again with backoff (100 ms .. 5 s)
  --serial DEVICE      serial line, with --baud N (9600) --parity none|even|odd (none)
                       --data-bits 5..8 (8) --stop-bits 1|2 (1); with --tcp these give
                       the serial line behind a serial device server
  --sim                the built-in simulator (default), with
                         --sim-memory FILE   initial memory ("h:100 = 0x1234" lines)
                         --sim-live VALUE    live value, e.g. counter:h:100, toggle:l:35
                         --sim-fault FAULTS  comma-separated, as talvek-sim takes them:
                                             drop=P corrupt=P truncate=P stray=P garbage=P
                                             delay=P offline=P (chances 0..1),
                                             delay-ms=MS (200), offline-requests=N (20),
                                             seed=N, and script items drop:N[-M]
                                             corrupt:.. truncate:.. stray:.. garbage:..
                                             delay:N[-M]@MS offline:S:N-M offline:S:Ams-Bms
  --timeout-ms MS      answer timeout, 1..60000 (default: 200 ms, plus 5/4 of the line
                       time of the request and its answer when the baud rate is known)
  --answer-window W    when an answer may begin: auto (learned from the device, default),
                       MS (the device's latest answer time, 0..60000) or off; bytes
                       outside the request's own window fail the exchange
  --guard-ms MS        after each answer the line must moreover stay quiet this long,
                       0..60000 (0)
  --quiet-ms MS        after a timeout, wait for this much quiet (0..600000) before the
                       next request; late bytes are thrown away and counted (TCP: half
                       the timeout, then a new connection; serial: twice the timeout)
  --trace              one line on stderr per request, answer (with its round trip and the
                       driver's outcome), timeout, late bytes and link event
  --trace-file FILE    the same lines into FILE
  --capture FILE       every exchange into FILE, pcapng (pcap for a name ending in .pcap),
                       for Wireshark and tshark with contrib/wireshark/talvek.lua

Driver:
  --driver PATH        driver library (default: next to the program, ../lib and the
                       prefix's library directory, by name Talvek_CPU, then the library
                       of this build)
  --block-words N      largest block one request reads or writes, 1..127 (64)
  --retries N          resends of one request before it is abandoned, 0..1000 (3); the count
                       starts afresh after every good answer
  --station N          default station, 0..255 (1)
  --per-station        variables carry their own station (tag file column 5); needs
                       --binary: ASCII requests carry no station. A station whose
                       requests keep being abandoned leaves the plan and is probed
                       (1 s rising to 30 s) until it answers again
  --binary             binary request framing (default: ASCII)
  --ascii              ASCII request framing
  --write-mode N       2: writes go to the device (default); other: local image only
  --req-kind N         request kind of the driver's records, 0..255 (0)

Output:
  --json               machine-readable output (versioned: docs/host-tool.md)
  --raw                words (bits) as they are, not engineering values
  --config FILE        long options from an INI file ("tcp = HOST:PORT" lines); the
                       command line takes precedence
  --signed             words as signed numbers (-32768..32767) instead of 0..65535
  --duration SECONDS   poll, bench: stop after this long
  --interval-ms MS     poll: display refresh and sampling period, 20 to 600000 (500)
  --cycle-ms MS        poll: start a pass of the plan at most every MS ms, 0..3600000
                       (0: flat out)
  --max-requests N     read: give up a pass after N requests (default from the plan)
  --wait SECONDS       write, once: time allowed for confirmations (10)
  --log FILE           poll: a record per change of a tag (docs/data-types.md), with
                         --log-format csv|json  (csv)
                         --log-every            a record per sample, not per change
                         --log-refresh SECONDS  a record at least this often (60; 0 off)
  These go only with the commands named; any other refuses them.
  --version            print the version
  -h, --help           this text; with a command, that command's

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

} // namespace

QString HelpText(const QString& command) {
    const char* text = kGeneral;
    if (command == QStringLiteral("read"))
        text = kRead;
    else if (command == QStringLiteral("poll"))
        text = kPoll;
    else if (command == QStringLiteral("write"))
        text = kWrite;
    else if (command == QStringLiteral("once"))
        text = kOnce;
    else if (command == QStringLiteral("bench"))
        text = kBench;
    QString out = QString::fromUtf8(text);
#if defined(_WIN32)
    if (text == kGeneral)
        out += QStringLiteral("\nOn Windows DEVICE is a COM port, e.g. --serial COM3 --baud 19200 "
                              "--parity even\n(COM10 and above as well; \\\\.\\COM10 is taken "
                              "too).\n");
#elif !defined(TALVEK_RUNTIME_HAVE_SERIAL)
    if (text == kGeneral)
        out += QStringLiteral("\nThis build has no serial link (built without Qt Serial Port): "
                              "--serial fails with exit code 4.\n");
#endif
    if (text != kGeneral)
        out += QStringLiteral("\nCommon options (link, driver, output): talvek-host --help\n");
    return out;
}

} // namespace talvek::host
