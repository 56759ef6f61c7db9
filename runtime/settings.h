// The settings of a link and of the tools, in one table: each setting's key, the kind and range
// of its value, its spellings, default and help, and what it sets. talvek-host's command line
// ("--KEY VALUE"), its --config file and the gateway's [link NAME] sections ("KEY = VALUE") all
// read settings through this table, so that one key takes the same values everywhere and a bad
// value is refused with the same words: "invalid value 'VALUE' for KEY: WHAT IT SHOULD BE".
#ifndef TALVEK_RUNTIME_SETTINGS_H
#define TALVEK_RUNTIME_SETTINGS_H

#include "link.h"
#include "sample_log.h"
#include "session.h"
#include "sim_link.h"
#include "value_types.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace talvek::runtime {

// What a link's settings give: talvek-host's link options, a gateway's [link NAME] section.
// A good value not confirmed by a read for this long is stale, unless set otherwise: about
// five passes, and never less than ten seconds.
inline int64_t DefaultStaleAfterMs(int64_t cycleMs) {
    return std::max<int64_t>(10000, 5 * cycleMs);
}

struct LinkSettings {
    enum Kind { None, Tcp, Serial, Sim };
    Kind kind = None;
    QString tcpHost;
    int tcpPort = 0;
    SerialSettings serial;
    SimSettings sim;
    LinkTiming timing;
    HostSettings settings;
    QStringList tagFiles;
    QString tagsEncoding = QStringLiteral("utf-8");
    // The byte and word order of multi-word values whose tag names none.
    Order order = kDefaultOrder;
    int cycleMs = 0; // least time from the start of one pass of the plan to the next
    // Frame trace and packet capture (wire_trace.h): trace lines, into traceFile when one is
    // named; every exchange into captureFile.
    bool trace = false;
    QString traceFile;
    QString captureFile;
};

// talvek-host's own settings besides the link's.
struct ToolSettings : LinkSettings {
    QString driverPath;
    QStringList tagDefinitions;
    bool json = false;
    bool signedWords = false;   // words shown as -32768..32767
    double durationSeconds = 0; // 0: until interrupted
    double benchSeconds = 0;
    int intervalMs = 500;
    long long maxRequests = 0; // 0: chosen from the plan
    double waitSeconds = 10;
    bool raw = false; // words, not engineering values
    QString logPath;
    LogFormat logFormat = LogFormat::Csv;
    bool logEvery = false;
    double logRefreshSeconds = 60;
};

// Where a setting is read.
enum SettingUse : unsigned {
    kCommandLine = 1,  // talvek-host --KEY
    kHostFile = 2,     // talvek-host --config FILE: KEY = VALUE
    kGatewayLink = 4,  // talvek-gateway, [link NAME]: KEY = VALUE
    kHost = kCommandLine | kHostFile,
    kEverywhere = kHost | kGatewayLink,
};

struct Setting {
    enum Kind {
        Flag,    // no value on the command line; yes or no in a file
        Integer, // a whole number from lo to hi
        Millis,  // milliseconds from lo to hi: "250", or with a unit: "250ms", "2s", "1min"
        Seconds, // seconds above lo (or from lo, with lo 0 and `inclusive`), up to hi
        Choice,  // one of `choices`' spellings, in any case
        Text,    // anything not empty, or what `parse` takes
    };
    struct Spelling {
        const char* words; // comma-separated spellings of one value: "none,n"
        int value;
    };
    const char* key = nullptr; // the command-line option without "--", and the files' key
    Kind kind = Text;
    unsigned use = kEverywhere;
    const char* section = nullptr; // the part of --help and the man page it is described in
    const char* metavar = nullptr; // the value's name in --help: "MS", "HOST:PORT"; null for a flag
    long long lo = 0, hi = 0;
    std::vector<Spelling> choices;
    const char* want = nullptr; // what a refused value should have been; null: from lo/hi, choices
    const char* defaultText = nullptr; // as --help and the man page give it; null: none
    const char* help = "";
    bool repeatable = false; // values add up (tags, var, ...)
    const char* alias = nullptr; // a further key the files take (an older name)
    bool isPath = false;         // a file: the gateway takes it from the config file's folder
    // Stores a value that was read: its text, and its number (Integer, Millis, Choice: the
    // spelling's value; Seconds: the number; Flag: 1 or 0). False: the text is not a value of
    // this setting after all (Text settings with their own syntax). A link's setting has
    // applyLink, one of talvek-host's own has apply.
    std::function<bool(LinkSettings&, const QString& text, double number)> applyLink;
    std::function<bool(ToolSettings&, const QString& text, double number)> apply;

    // "1 to 60000 ms", "none, even or odd", ...
    QString Want() const;
    // Reads `text` and applies it. Empty when done, else the refusal: "invalid value 'TEXT' for
    // NAME: WANT", NAME being what the user wrote ("--retries" on the command line, "retries"
    // in a file).
    QString Apply(const QString& text, const QString& name, ToolSettings* s) const;
    // The same for a link's setting (refused for talvek-host's own).
    QString Apply(const QString& text, const QString& name, LinkSettings* s) const;
    // The spellings of a Choice, in order: "none", "n", "even", ...
    QStringList Spellings() const;
    bool Takes(unsigned where) const { return (use & where) != 0; }
};

// Every setting, in the order --help and the man pages describe them.
const std::vector<Setting>& Settings();
// The setting of a key (or alias) that `where` reads; null when there is none.
const Setting* FindSetting(const QString& key, unsigned where);

// The refusal of a value, as every reader words it.
QString InvalidValue(const QString& value, const QString& name, const QString& want);

// Value readers that the tools' own settings use too (the gateway's [mqtt] and others), so
// that every value of one kind is read alike.
bool ReadInteger(const QString& text, long long lo, long long hi, long long* out);
// A duration in whole milliseconds: a number of ms, or a number with ms, s or min after it
// ("1.5s"). -1 when it is none, or not a whole number of milliseconds.
long long ParseMillis(const QString& text);
// yes/no, true/false, on/off, 1/0, in any case.
bool ReadFlag(const QString& text, bool* on);
constexpr const char* kFlagWant = "yes or no";
// HOST:PORT (see net/host_port.h) into Qt strings.
bool ReadHostPort(const QString& text, QString* host, int* port, int minPort = 1);

// Checks that a link's settings go together, once all are read. `given` are the keys given
// (command line or file), `dashes` is "--" for the command line and "" for a file, to name
// keys as the user wrote them. Also derives what follows from several settings (the timing's
// line rate). Empty when all is well; else the reason, and `*key` the key it is about.
QString FinishLinkSettings(LinkSettings* s, const QStringList& given, const QString& dashes,
                           QString* key);

} // namespace talvek::runtime

#endif
