// Command line of talvek-host.
#ifndef TALVEK_HOST_CLI_H
#define TALVEK_HOST_CLI_H

#include "config_file.h"
#include "link.h"
#include "sample_log.h"
#include "session.h"
#include "sim_link.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

namespace talvek::host {

// The tool is built on the runtime; its names are used as the tool's own.
using namespace talvek::runtime;

// Exit codes a script can rely on.
enum ExitCode {
    kExitOk = 0,         // everything asked for was done
    kExitIncomplete = 1, // a variable was not read, a write or one-shot read not confirmed
    kExitUsage = 2,      // bad command line, tag file or value: nothing was polled
    kExitDriver = 3,     // the driver library would not load or lacks an export
    kExitLink = 4,       // the link could not be opened
    kExitInterrupted = 130,
    kExitOutputClosed = 141, // standard output was closed (a reader such as head ended)
};

// Version of the JSON documents and lines the tool prints (their "version" field). It goes up
// when a field changes meaning or goes away; new fields may come without it.
constexpr int kJsonVersion = 1;

struct Options {
    QString command; // read, poll, write, once, bench; empty with --help or --version
    QStringList arguments;
    bool help = false;
    bool version = false;

    QString driverPath;
    HostSettings settings;

    enum LinkKind { Sim, Tcp, Serial } link = Sim;
    QString tcpHost;
    int tcpPort = 0;
    SerialSettings serial;
    LinkTiming timing;

    QStringList tagFiles;
    QString tagsEncoding = QStringLiteral("utf-8");
    QStringList tagDefinitions;

    bool json = false;
    bool signedWords = false;   // words shown as -32768..32767
    double durationSeconds = 0; // 0: until interrupted
    double benchSeconds = 0;
    int intervalMs = 500;
    int cycleMs = 0;           // poll: least time from one pass of the plan to the next
    long long maxRequests = 0; // 0: chosen from the plan
    double waitSeconds = 10;

    // Values: the link's default order of multi-word values; --raw shows words, not values.
    Order order = kDefaultOrder;
    bool raw = false;
    // poll --log FILE: the sample log.
    QString logPath;
    LogFormat logFormat = LogFormat::Csv;
    bool logEvery = false;
    double logRefreshSeconds = 60;

    // The built-in simulator.
    SimSettings sim;

    // Frame trace (stderr, or traceFile) and packet capture of the link.
    bool trace = false;
    QString traceFile;
    QString captureFile;

    // The options given, by their long name, in order.
    QStringList given;
};

// The commands and the options only some of them take.
struct CommandSpec {
    const char* name;
    QStringList ownOptions; // command-bound options this command takes
};
const std::vector<CommandSpec>& CommandSpecs();

// Every long option, as a settings file (--config) may give it.
std::vector<ConfigOption> ConfigOptions();

// Parses the arguments after the program name. False with a message on a usage error.
bool ParseCommandLine(const QStringList& args, Options* options, QString* error);

// The text of --help: the general one, or one command's.
QString HelpText(const QString& command);

} // namespace talvek::host

#endif
