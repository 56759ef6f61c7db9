// talvek-sim: a simulated PLC CPU on TCP, a pseudo-terminal or a serial line, with fault
// injection.
#include "capture.h"
#include "sim_core.h"
#include "sim_server.h"

#include "net/host_port.h"
#ifdef TALVEK_SIM_WEB
#include "sim_console.h"
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

using namespace talvek::sim;

namespace {

const char kUsage[] =
    "usage: talvek-sim LINK... [options]\n"
    "\n"
    "Links (at least one; several are served at once and share the device):\n"
    "  --tcp [HOST:]PORT      listen on TCP (HOST defaults to 127.0.0.1; PORT 0 picks one and\n"
    "                         prints it as \"listening on HOST:PORT\"); clients are served at\n"
    "                         once, each with its own framing\n"
    "  --pty                  create a pseudo-terminal in raw mode and print \"pty PATH\"\n"
    "  --serial DEVICE        serve a serial line (prints \"serial DEVICE 9600 8N1\")\n"
    "  --baud N               --serial: the line's rate (9600); TCP and pty: answers are\n"
    "                         paced as a serial line of N baud would send them\n"
    "  --parity none|even|odd, --data-bits 5..8, --stop-bits 1|2\n"
    "                         character format of --serial and of the pacing (none, 8, 1)\n"
    "  --max-clients N        TCP clients served at once (64); more wait to be accepted\n"
    "  --idle-ms MS           give up a partial frame after MS ms without bytes (500)\n"
    "Device:\n"
    "  --station N            station of ASCII requests (1)\n"
    "  --memory FILE          initial memory, lines like 'h:100 = 0x1234' or 'l:35 = 1'\n"
    "  --zero-read-words N    words an ASCII read with byte count 00 asks for: 128 or 0 (128)\n"
    "  --live VALUE           live value (repeatable): counter:AREA:WORD[:STEP],\n"
    "                         ramp:AREA:WORD:MIN:MAX[:STEP], toggle:AREA:BIT, each with\n"
    "                         optional @MSms (advance by time) and #STATION\n"
    "Faults (probabilities 0..1 per answer):\n"
    "  --drop P --corrupt P --truncate P --stray P --garbage P --delay P\n"
    "  --delay-ms MS          delay of --delay (200)\n"
    "  --offline P            chance per request that its station goes offline\n"
    "  --offline-requests N   length of such an offline period in requests (20)\n"
    "  --faults SCRIPT        e.g. offline:3:100-200,drop:50,corrupt:60-70,delay:80@500\n"
    "  --seed N               seed of the fault generator (1)\n"
    "Web console:\n"
    "  --web [HOST:]PORT      serve the console on HOST (127.0.0.1) and PORT (0 picks one);\n"
    "                         prints \"web http://HOST:PORT/\" after the links' lines\n"
    "  --web-writes           allow word edits and fault switches from the console\n"
    "  --web-token-file FILE  access token (else TALVEK_WEB_TOKEN; one is made and printed\n"
    "                         on standard error when HOST is not a loopback address)\n"
    "Other:\n"
    "  --verbose              print every request and answer in hex with its decoding\n"
    "  --capture FILE         write every request and answer into FILE, pcapng (pcap for a\n"
    "                         name ending in .pcap), for Wireshark and tshark\n"
    "  --version              print the version\n"
    "  --help                 this text\n"
    "Exit status: 0 stopped by SIGINT or SIGTERM, 1 a link could not be set up or failed,\n"
    "2 a bad command line or memory file.\n";

bool ParseNumber(const std::string& s, int64_t lo, int64_t hi, int64_t& v) {
    errno = 0;
    char* end = nullptr;
    const long long x = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || errno || *end) return false;
    if (x < lo || x > hi) return false;
    v = x;
    return true;
}

bool ParseProbability(const std::string& s, double& p) {
    errno = 0;
    char* end = nullptr;
    const double x = std::strtod(s.c_str(), &end);
    if (s.empty() || errno || *end || !(x >= 0.0 && x <= 1.0)) return false;
    p = x;
    return true;
}

int Usage(const std::string& message) {
    std::fprintf(stderr, "talvek-sim: %s (see talvek-sim --help)\n", message.c_str());
    return 2;
}

// Reads and loads the memory file; false with the reason in *error.
bool LoadMemoryFile(Device& device, const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "--memory " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        *error = "--memory " + path + ": cannot read it";
        return false;
    }
    std::string why;
    if (!LoadMemoryText(device, text.str(), &why)) {
        *error = "--memory " + path + ": " + why;
        return false;
    }
    return true;
}

// The capture of what the device saw: every request it took a frame for, and the answer it
// handed out (after any fault), each marked as recorded by the device.
std::unique_ptr<talvek::capture::Writer> OpenCapture(const std::string& path, const ServerConfig& config,
                                                     std::string* error) {
    namespace cap = talvek::capture;
    cap::Options o;
    o.deviceSide = true;
    o.application = std::string("talvek-sim ") + kVersion;
    if (config.tcp) {
        o.link = cap::LinkKind::Tcp;
        o.linkName = "tcp " + config.host + ":" + std::to_string(config.port);
    } else {
        o.link = cap::LinkKind::Serial;
        o.linkName = config.pty ? "pty" : "serial " + config.serial;
    }
    return cap::Writer::Open(path, o, error);
}

void RecordExchange(talvek::capture::Writer& writer, const Exchange& e) {
    namespace cap = talvek::capture;
    cap::Record r;
    r.kind = cap::RecordKind::Request;
    r.framing = e.kind == FrameKind::Binary ? cap::Framing::Binary : cap::Framing::Ascii;
    r.sequence = uint32_t(e.requestNo);
    r.monotonicUs = cap::MonotonicUs();
    r.bytes = e.request;
    r.size = e.requestSize;
    r.comment = e.link; // which client, when several are served at once
    writer.Write(r);
    if (e.answer == nullptr) return; // not answered: dropped, offline or rejected
    r.kind = cap::RecordKind::Answer;
    // A delayed answer goes out that much later.
    r.elapsedUs = uint32_t(e.delayMs) * 1000;
    r.monotonicUs += r.elapsedUs;
    r.bytes = e.answer;
    r.size = e.answerSize;
    writer.Write(r);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    ServerConfig config;
    std::string memoryFile;
    std::string captureFile;
    bool haveBaud = false, haveFormat = false;
    bool haveWeb = false, webWrites = false;
    std::string webAddress, webTokenFile;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inlineValue = false;
        const size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            inlineValue = true;
        }
        auto next = [&](std::string& out) -> bool {
            if (inlineValue) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        int64_t n = 0;
        if (inlineValue && (arg == "--help" || arg == "--version" || arg == "--verbose" ||
                            arg == "--pty" || arg == "--web-writes"))
            return Usage(arg + " takes no value");
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("%s\n", kVersion);
            return 0;
        } else if (arg == "--verbose" || arg == "-v") {
            config.verbose = true;
        } else if (arg == "--pty") {
            if (config.pty) return Usage("--pty given twice");
            config.pty = true;
        } else if (arg == "--serial") {
            if (!config.serial.empty()) return Usage("--serial given twice");
            if (!next(v) || v.empty()) return Usage("--serial wants a device");
            config.serial = v;
        } else if (arg == "--tcp") {
            if (config.tcp) return Usage("--tcp given twice");
            if (!next(v)) return Usage("--tcp wants [HOST:]PORT");
            if (!talvek::net::ParseHostPort(v, &config.host, &config.port, 0, config.host.c_str()))
                return Usage("bad --tcp " + v);
            config.tcp = true;
        } else if (arg == "--web") {
            if (haveWeb) return Usage("--web given twice");
            if (!next(webAddress) || webAddress.empty()) return Usage("--web wants [HOST:]PORT");
            haveWeb = true;
        } else if (arg == "--web-writes") {
            webWrites = true;
        } else if (arg == "--web-token-file") {
            if (!next(webTokenFile) || webTokenFile.empty())
                return Usage("--web-token-file wants a file");
        } else if (arg == "--baud") {
            if (!next(v) || !ParseNumber(v, 50, 4000000, n))
                return Usage("--baud wants a rate from 50 to 4000000");
            config.line.baud = int(n);
            haveBaud = true;
        } else if (arg == "--parity") {
            if (!next(v) || (v != "none" && v != "even" && v != "odd"))
                return Usage("--parity wants none, even or odd");
            config.line.parity = v == "none" ? 'N' : v == "even" ? 'E' : 'O';
            haveFormat = true;
        } else if (arg == "--data-bits") {
            if (!next(v) || !ParseNumber(v, 5, 8, n)) return Usage("--data-bits wants 5..8");
            config.line.dataBits = int(n);
            haveFormat = true;
        } else if (arg == "--stop-bits") {
            if (!next(v) || !ParseNumber(v, 1, 2, n)) return Usage("--stop-bits wants 1 or 2");
            config.line.stopBits = int(n);
            haveFormat = true;
        } else if (arg == "--max-clients") {
            if (!next(v) || !ParseNumber(v, 1, 1024, n))
                return Usage("--max-clients wants 1..1024");
            config.maxClients = int(n);
        } else if (arg == "--idle-ms") {
            if (!next(v) || !ParseNumber(v, 1, 3600000, n)) return Usage("bad --idle-ms");
            config.idleMs = int(n);
        } else if (arg == "--station") {
            if (!next(v) || !ParseNumber(v, 0, 255, n)) return Usage("--station wants 0..255");
            options.defaultStation = int(n);
        } else if (arg == "--memory") {
            if (!next(memoryFile)) return Usage("--memory wants a file");
        } else if (arg == "--capture") {
            if (!captureFile.empty()) return Usage("--capture given twice");
            if (!next(captureFile) || captureFile.empty()) return Usage("--capture wants a file");
        } else if (arg == "--zero-read-words") {
            if (!next(v) || !ParseNumber(v, 0, 128, n) || (n != 0 && n != 128))
                return Usage("--zero-read-words wants 0 or 128");
            options.zeroCountReadWords = int(n);
        } else if (arg == "--seed") {
            errno = 0;
            char* end = nullptr;
            if (!next(v)) return Usage("--seed wants a number");
            const unsigned long long s = std::strtoull(v.c_str(), &end, 0);
            if (v.empty() || errno || *end) return Usage("bad --seed " + v);
            options.seed = s;
        } else if (arg == "--live") {
            LiveValue live;
            std::string error;
            if (!next(v)) return Usage("--live wants a live value");
            if (!ParseLiveValue(v, live, &error)) return Usage(error);
            options.live.push_back(live);
        } else if (arg == "--faults") {
            std::string error;
            if (!next(v)) return Usage("--faults wants a script");
            std::vector<ScriptFault> script;
            if (!ParseFaultScript(v, script, &error)) return Usage(error);
            options.faults.script.insert(options.faults.script.end(), script.begin(), script.end());
        } else if (arg == "--delay-ms") {
            if (!next(v) || !ParseNumber(v, 1, 3600000, n)) return Usage("bad --delay-ms");
            options.faults.delayMs = int(n);
        } else if (arg == "--offline-requests") {
            if (!next(v) || !ParseNumber(v, 1, 1000000000, n))
                return Usage("bad --offline-requests");
            options.faults.offlineRequests = int(n);
        } else {
            double* target = nullptr;
            if (arg == "--drop")
                target = &options.faults.drop;
            else if (arg == "--corrupt")
                target = &options.faults.corrupt;
            else if (arg == "--truncate")
                target = &options.faults.truncate;
            else if (arg == "--stray")
                target = &options.faults.stray;
            else if (arg == "--garbage")
                target = &options.faults.garbage;
            else if (arg == "--delay")
                target = &options.faults.delay;
            else if (arg == "--offline")
                target = &options.faults.offline;
            if (!target) return Usage("unknown option " + arg);
            if (!next(v) || !ParseProbability(v, *target))
                return Usage(arg + " wants a probability 0..1");
        }
    }
    if (!config.tcp && !config.pty && config.serial.empty())
        return Usage("give a link: --tcp [HOST:]PORT, --pty or --serial DEVICE");
    // A character format only means something for a serial line or for pacing.
    if (haveFormat && config.serial.empty() && !haveBaud)
        return Usage("--parity, --data-bits and --stop-bits need --serial or --baud");
    if (!config.serial.empty()) {
        if (!haveBaud) config.line.baud = 9600;
        if (!SerialSpeedSupported(config.line.baud))
            return Usage("--baud " + std::to_string(config.line.baud) +
                         " is not a rate a serial line can be set to");
    }

    if ((webWrites || !webTokenFile.empty()) && !haveWeb)
        return Usage("--web-writes and --web-token-file need --web");
#ifdef TALVEK_SIM_WEB
    talvek::web::WebOptions webOptions;
    if (haveWeb && !talvek::web::ParseHostPort(webAddress, webOptions.host, webOptions.port))
        return Usage("bad --web " + webAddress);
    webOptions.writes = webWrites;
#else
    if (haveWeb) return Usage("--web: this talvek-sim was built without the web console");
#endif

    Device device(options);
    std::string error;
    if (!memoryFile.empty() && !LoadMemoryFile(device, memoryFile, &error)) {
        std::fprintf(stderr, "talvek-sim: %s\n", error.c_str());
        return 2;
    }
#ifdef TALVEK_SIM_WEB
    // Made before the device serves anything, ended after it has stopped.
    std::unique_ptr<SimConsole> console;
    if (haveWeb) {
        bool generated = false;
        if (!talvek::web::ResolveToken(webTokenFile, webOptions.host, webOptions.token, generated,
                                       &error)) {
            std::fprintf(stderr, "talvek-sim: %s\n", error.c_str());
            return 2;
        }
        console.reset(new SimConsole(device, webOptions));
        if (!console->Start(&error)) {
            std::fprintf(stderr, "talvek-sim: web console: %s\n", error.c_str());
            return 1;
        }
        config.moreLines.push_back("web " + console->Url());
        // Shown once, here; it goes into no URL and no log line.
        if (generated)
            std::fprintf(stderr,
                         "talvek-sim: web console access token %s (enter it at %slogin, or send "
                         "\"Authorization: Bearer TOKEN\")\n",
                         webOptions.token.c_str(), console->Url().c_str());
    }
#endif

    std::unique_ptr<talvek::capture::Writer> capture;
    if (!captureFile.empty()) {
        capture = OpenCapture(captureFile, config, &error);
        if (!capture) {
            std::fprintf(stderr, "talvek-sim: --capture %s\n", error.c_str());
            return 2;
        }
        device.AddObserver([w = capture.get()](const Exchange& e) { RecordExchange(*w, e); });
    }

    bool started = false;
    const int rc = RunServer(device, config, stdout, stderr, &started);
#ifdef TALVEK_SIM_WEB
    if (console) console->Stop();
#endif
    // The summary is of a run; a link that could not be set up was its one-line message.
    if (started) {
        std::fputs(FormatStats(device.GetStats()).c_str(), stdout);
        std::fflush(stdout);
    }
    if (capture && !capture->Ok()) {
        std::fprintf(stderr, "talvek-sim: --capture %s: %s\n", captureFile.c_str(), capture->Error().c_str());
        return rc == 0 ? 1 : rc;
    }
    return rc;
}
