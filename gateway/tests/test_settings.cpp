// One settings table, three readers: talvek-host's command line, talvek-host --config and the
// gateway's [link] sections take the same keys and values and refuse a bad value in the same
// words; HOST:PORT is read alike everywhere; the man pages and the guide describe every key.
#include "cli.h"
#include "config.h"
#include "config_file.h"
#include "net/host_port.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <map>

namespace {

using namespace talvek;
using runtime::Setting;

// The three readers, on a test folder with a tag file and a simulator memory file.
class Readers : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so these files are written afresh into a new
    // folder every time. The names matter: the samples and the gateway sections below refer to
    // tags.csv and memory.txt without a directory.
    void SetUp() override {
        Write("tags.csv", "name,type,address,count\nlevel,h:word,100,2\n");
        Write("memory.txt", "h:100 = 0x1234\n");
    }
    // Truncate replaces a file of the same name. A failed ASSERT_TRUE leaves this helper only, and
    // the calling test goes on without the file.
    void Write(const char* name, const QString& text) {
        QFile f(dir_.filePath(QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.toUtf8());
    }
    // Plain literals are converted once here. The QString argument selects the other overload, so
    // this does not call itself.
    void Write(const char* name, const char* text) { Write(name, QString::fromUtf8(text)); }
    // talvek-host's command line: the error, empty when it parsed.
    QString CommandLine(const QStringList& settings) {
        // A fresh Options for every parse keeps one setting from leaking into the next; only the
        // error text is handed back.
        host::Options o;
        QString error;
        // An option that goes with some commands only is given to the first of them.
        QString command = QStringLiteral("read");
        // Walks the command table backwards and overwrites the choice on each match, so the match
        // nearest the front of the table wins. If the commands at positions 2 and 5 both own an
        // option, 5 is stored first and 2 replaces it. With no match the command stays "read".
        for (auto c = host::CommandTable().rbegin(); c != host::CommandTable().rend(); ++c)
            for (const QString& w : settings)
                if (c->ownOptions.contains(w)) command = QLatin1String(c->name);
        // The fixed --var comes before the settings under test, so a run that tests "var" itself
        // passes two variables, x and y, with different names.
        const QStringList args = QStringList{command, QStringLiteral("--var"),
                                             QStringLiteral("x,h:word,1,1")} +
                                 settings;
        return host::ParseCommandLine(args, &o, &error) ? QString() : error;
    }
    // talvek-host --config: "KEY = VALUE" lines, the first on line 1.
    QString HostFile(const QString& lines) {
        // A new file each time: QSettings keeps what it read of a path whose size and time
        // have not changed.
        iniName_ = QStringLiteral("host-%1.ini").arg(++files_).toStdString();
        // iniName_ was set just above and stays set after the call, because HostIni() builds the
        // path from it both for --config here and for the message a test expects afterwards.
        Write(iniName_.c_str(), lines);
        // Two steps, as each can refuse: ApplyConfigFile turns the file into arguments, then the
        // ordinary command-line parser checks the result. The first error ends the run, so a
        // caller sees the error of one step and not of both.
        const host::ConfigResult r = host::ApplyConfigFile(
            {QStringLiteral("--config"), HostIni(), QStringLiteral("read"), QStringLiteral("--var"),
             QStringLiteral("x,h:word,1,1")},
            host::ConfigOptions());
        if (!r.error.isEmpty()) return r.error;
        host::Options o;
        QString error;
        return host::ParseCommandLine(r.args, &o, &error) ? QString() : error;
    }
    // A gateway [link a] section whose keys begin on line 3; every error.
    QStringList GatewayLink(const QString& lines) {
        gateway::GatewayConfig c;
        QStringList errors;
        gateway::ParseConfig(QStringLiteral("[web]\n[link a]\n") + lines, GatewayConf(), &c, &errors);
        return errors;
    }
    // Names the file of the latest HostFile() call, so it is meaningful only after one.
    QString HostIni() const { return dir_.filePath(QString::fromStdString(iniName_)); }
    // No test writes gw.conf: ParseConfig is handed the text directly, and this path shows up at
    // the front of its messages. It lies in the same folder as tags.csv.
    QString GatewayConf() const { return dir_.filePath(QStringLiteral("gw.conf")); }
    // Deletes the folder and all files in it when the fixture is destroyed at the end of the test.
    QTemporaryDir dir_;
    // Counts the ini files of one test; it is incremented before use, so the first is host-1.ini.
    int files_ = 0;
    std::string iniName_;
};

// A good value of every setting, with what it needs beside it: a test of a new setting starts
// here.
struct Sample {
    const char* value;
    const char* with = ""; // another key = value it needs, or ""
};
// Keyed by the setting's name in the table. Several values sit on the edge of a range on purpose,
// such as 1000 for retries and 127 for block-words, one below the 1001 and 128 that the next test
// expects to be refused.
const std::map<std::string, Sample>& Samples() {
    static const std::map<std::string, Sample> samples{
        {"tags", {"tags.csv"}},
        {"tags-encoding", {"latin1"}},
        {"var", {"y,h:word,2,1"}},
        {"order", {"abcd"}},
        {"tcp", {"[::1]:5020"}},
        {"serial", {"/dev/ttyS0"}},
        {"baud", {"19200", "tcp=127.0.0.1:5020"}},
        {"parity", {"E", "tcp=127.0.0.1:5020"}},
        {"data-bits", {"7", "tcp=127.0.0.1:5020"}},
        {"stop-bits", {"2", "tcp=127.0.0.1:5020"}},
        {"sim", {"yes"}},
        {"sim-memory", {"memory.txt", "sim=yes"}},
        {"sim-live", {"counter:h:100", "sim=yes"}},
        {"sim-fault", {"drop=0.1", "sim=yes"}},
        {"timeout-ms", {"2s"}},
        {"answer-window", {"20"}},
        {"guard-ms", {"5"}},
        {"quiet-ms", {"0"}},
        {"trace", {"yes"}},
        {"trace-file", {"trace.txt"}},
        {"capture", {"c.pcapng"}},
        {"driver", {"lib.so"}},
        {"block-words", {"127"}},
        {"retries", {"1000"}},
        {"station", {"0"}},
        {"per-station", {"yes", "binary=yes"}},
        {"binary", {"yes"}},
        {"ascii", {"yes"}},
        {"write-mode", {"1"}},
        {"req-kind", {"255"}},
        {"cycle-ms", {"0"}},
        {"json", {"yes"}},
        {"raw", {"yes"}},
        {"config", {"other.ini"}},
        {"signed", {"yes"}},
        {"duration", {"1"}},
        {"interval-ms", {"20"}},
        {"max-requests", {"5"}},
        {"wait", {"1"}},
        {"bench", {"1"}},
        {"log", {"log.csv"}},
        {"log-format", {"JSON", "log=log.csv"}},
        {"log-every", {"yes", "log=log.csv"}},
        {"log-refresh", {"0", "log=log.csv"}},
        {"version", {"yes"}},
        {"help", {"yes"}},
    };
    return samples;
}

// The command line's words for "key=value" (a flag is given bare).
QStringList Words(const QString& key, const QString& value) {
    // The lookup may find nothing, hence the null check; an unknown key is then passed on as a key
    // with a value, and the parser has to judge it.
    const Setting* s = runtime::FindSetting(key, runtime::kCommandLine);
    // A flag loses its value whatever it is: "sim" with "yes" becomes just --sim, while "baud"
    // with "9600" becomes --baud 9600. Do not use this to express a flag that is switched off.
    if (s && s->kind == Setting::Flag) return {QStringLiteral("--") + key};
    return {QStringLiteral("--") + key, value};
}

// Driven by the settings table and not by the samples, so a setting added to the table is tried in
// every reader without a change to this loop. Each reader must accept the settings marked for it,
// and the host's file must refuse the others.
TEST_F(Readers, EveryKeyIsTakenByEveryReaderThatReadsIt) {
    for (const Setting& s : runtime::Settings()) {
        const QString key = QLatin1String(s.key);
        SCOPED_TRACE(key.toStdString());
        const auto sample = Samples().find(s.key);
        // Fatal, because the iterator is dereferenced right below. A setting without a sample
        // stops the whole test here, and the settings after it are not tried in that run.
        ASSERT_NE(sample, Samples().end()) << "no sample value for the setting " << s.key;
        const QString value = QLatin1String(sample->second.value);
        const QString with = QLatin1String(sample->second.with);
        const QString withKey = with.section(QLatin1Char('='), 0, 0);
        const QString withValue = with.section(QLatin1Char('='), 1);
        // help and version end the parse before the checks; they are for the command line only.
        if (s.Takes(runtime::kCommandLine) && key != QStringLiteral("config")) {
            // CommandLine() goes straight to the parser, without the ApplyConfigFile step that
            // HostFile() gives to --config, which is why config is left out of this branch.
            QStringList words = Words(key, value);
            if (!with.isEmpty()) words += Words(withKey, withValue);
            EXPECT_EQ(CommandLine(words).toStdString(), "") << words.join(QLatin1Char(' ')).toStdString();
        }
        // In a file a flag keeps its value, "sim = yes", so the lines are built from the raw
        // sample and not from Words().
        QString lines = key + QStringLiteral(" = ") + value + QLatin1Char('\n');
        if (!with.isEmpty()) lines += withKey + QStringLiteral(" = ") + withValue + QLatin1Char('\n');
        // The refusal is checked too: a setting that belongs on the command line only must give
        // some error in a file, whatever its words.
        if (s.Takes(runtime::kHostFile))
            EXPECT_EQ(HostFile(lines).toStdString(), "") << lines.toStdString();
        else
            EXPECT_FALSE(HostFile(lines).isEmpty()) << key.toStdString() << " is not for a file";
        // Completes the section with a tag file and one endpoint, unless the sample or its
        // companion already supplies them. For retries both lines are added; for sim-memory, which
        // comes with sim=yes, only tags is; for baud the companion tcp already stands, and a
        // second tcp line would repeat the key.
        if (s.Takes(runtime::kGatewayLink)) {
            QString link = lines;
            if (key != QStringLiteral("tags")) link += QStringLiteral("tags = tags.csv\n");
            if (key != QStringLiteral("tcp") && key != QStringLiteral("serial") &&
                key != QStringLiteral("sim") && withKey != QStringLiteral("tcp") &&
                withKey != QStringLiteral("sim"))
                link += QStringLiteral("tcp = 127.0.0.1:5020\n");
            const QStringList errors = GatewayLink(link);
            EXPECT_TRUE(errors.isEmpty()) << link.toStdString() << errors.join(QLatin1Char('\n')).toStdString();
        }
    }
}

// Each case runs through all three readers. For retries = 1001 the command line must say "invalid
// value '1001' for --retries: 0 to 1000"; the files say the same with plain "retries" and put
// their path and line number in front.
TEST_F(Readers, ABadValueIsRefusedInTheSameWordsByAll) {
    const struct {
        const char* key;
        const char* value;
        // The text after the last colon of the message, compared in full, so a change of wording
        // in the settings table has to be repeated here.
        const char* want;
        const char* with; // another key = value it needs, or ""
    } cases[] = {
        {"retries", "1001", "0 to 1000", ""},
        {"retries", "-1", "0 to 1000", ""},
        {"timeout-ms", "0", "1 to 60000 ms", ""},
        {"timeout-ms", "0.5ms", "1 to 60000 ms", ""},  // no quiet rounding to 1 ms
        {"timeout-ms", "61s", "1 to 60000 ms", ""},
        {"guard-ms", "soon", "0 to 60000 ms", ""},
        {"cycle-ms", "2 weeks", "0 to 3600000 ms", ""},
        {"block-words", "128", "1 to 127", ""},
        {"station", "256", "0 to 255", ""},
        {"baud", "49", "50 to 4000000", "tcp=127.0.0.1:5020"},
        {"parity", "mark", "none, even or odd (or N, E, O)", "tcp=127.0.0.1:5020"},
        {"data-bits", "9", "5 to 8", "tcp=127.0.0.1:5020"},
        {"order", "ACBD", "ABCD, CDAB, BADC or DCBA", ""},
        {"tags-encoding", "koi8-r", "utf-8 or latin1", ""},
        {"answer-window", "sometimes", "auto, off or 0 to 60000 ms", ""},
        {"tcp", "plc", "HOST:PORT, with an IPv6 address in brackets ([::1]:5020)", ""},
        {"tcp", "::1:5020", "HOST:PORT, with an IPv6 address in brackets ([::1]:5020)", ""},
        {"tcp", "plc:0", "HOST:PORT, with an IPv6 address in brackets ([::1]:5020)", ""},
    };
    for (const auto& c : cases) {
        const QString key = QLatin1String(c.key), value = QLatin1String(c.value);
        SCOPED_TRACE(key.toStdString() + " = " + c.value);
        // All three places are filled by one arg() call, so text put in for the value is not
        // searched for further % markers.
        const QString why = QStringLiteral("invalid value '%1' for %2: %3");
        const QString with = QLatin1String(c.with);
        // The value is passed as a separate word even when it starts with a dash. The case retries
        // -1 therefore also checks that "-1" is read as the value of --retries and not as another
        // option.
        QStringList words{QStringLiteral("--") + key, value};
        QString lines = key + QStringLiteral(" = ") + value + QLatin1Char('\n');
        if (!with.isEmpty()) {
            words += Words(with.section(QLatin1Char('='), 0, 0), with.section(QLatin1Char('='), 1));
            lines += with.section(QLatin1Char('='), 0, 0) + QStringLiteral(" = ") +
                     with.section(QLatin1Char('='), 1) + QLatin1Char('\n');
        }
        EXPECT_EQ(CommandLine(words).toStdString(),
                  why.arg(value, QStringLiteral("--") + key, QLatin1String(c.want)).toStdString());
        // Kept in a variable because HostFile() changes the name that HostIni() returns. Inside
        // one EXPECT_EQ the two calls could run in either order, and the expected path might then
        // be that of the previous file.
        const std::string fromFile = HostFile(lines).toStdString();
        EXPECT_EQ(fromFile,
                  (HostIni() + QStringLiteral(":1: ") + why.arg(value, key, QLatin1String(c.want))).toStdString());
        QString link = lines + QStringLiteral("tags = tags.csv\n");
        // A companion in this table is always tcp, so the endpoint is added only where there is no
        // companion and tcp is not the key under test.
        if (key != QStringLiteral("tcp") && with.isEmpty()) link += QStringLiteral("tcp = 127.0.0.1:5020\n");
        const QStringList errors = GatewayLink(link);
        // The exact message must be among the errors, but others may stand beside it, since this
        // reader collects a list where the host's readers return one error.
        EXPECT_TRUE(errors.contains(GatewayConf() + QStringLiteral(":3: ") +
                                    why.arg(value, key, QLatin1String(c.want))))
            << errors.join(QLatin1Char('\n')).toStdString();
    }
}

// Checks across settings: the same rule, the same words (named as the reader names keys).
TEST_F(Readers, SettingsThatDoNotGoTogetherAreRefusedAlike) {
    const struct {
        const char* lines;
        // Only the beginning of a message is compared, so a reason may stop in the middle of a
        // sentence, as the one for baud does.
        const char* reason; // with {} for the keys' dashes
    } cases[] = {
        {"per-station = yes\ntcp = 127.0.0.1:5020\n",
         "{}per-station needs {}binary: ASCII requests carry no station"},
        {"sim-live = counter:h:1\ntcp = 127.0.0.1:5020\n",
         "{}sim-live is for the built-in simulator, not {}tcp"},
        {"baud = 9600\nsim = yes\n", "{}baud is for a serial line ({}serial DEVICE, or {}tcp to"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        QStringList words;
        for (const QString& line : QString::fromLatin1(c.lines).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            words += Words(line.section(QLatin1Char('='), 0, 0).trimmed(),
                           line.section(QLatin1Char('='), 1).trimmed());
        const QString reason = QLatin1String(c.reason);
        // replace() changes its string in place, so each reader works on a copy of reason with the
        // {} marks still in it.
        EXPECT_TRUE(CommandLine(words).startsWith(QString(reason).replace(QStringLiteral("{}"), QStringLiteral("--"))))
            << CommandLine(words).toStdString();
        // The host's file gives the command line's wording here, dashes included and without path
        // or line, unlike the message for a single bad value.
        EXPECT_TRUE(HostFile(QLatin1String(c.lines)).startsWith(QString(reason).replace(QStringLiteral("{}"), QStringLiteral("--"))))
            << HostFile(QLatin1String(c.lines)).toStdString();
        const QStringList errors = GatewayLink(QLatin1String(c.lines) + QStringLiteral("tags = tags.csv\n"));
        // The gateway names keys without dashes, so the {} marks are dropped: "per-station needs
        // binary: ...".
        const QString want = GatewayConf() + QStringLiteral(":3: ") + QString(reason).remove(QStringLiteral("{}"));
        bool found = false;
        for (const QString& e : errors) found = found || e.startsWith(want);
        EXPECT_TRUE(found) << want.toStdString() << "\n" << errors.join(QLatin1Char('\n')).toStdString();
    }
}

TEST(HostPort, OneReadingForEveryAddress) {
    const struct {
        const char* text;
        // The lowest port accepted: 1 for a peer, 0 for a listener. The same text "plc:0" is
        // refused with the one and read with the other.
        int minPort;
        // With a null pointer a bare port is refused; with a host given, "502" is read as that
        // host and port 502.
        const char* defaultHost;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"plc.local:502", 1, nullptr, true, "plc.local", 502},
        {"192.0.2.1:65535", 1, nullptr, true, "192.0.2.1", 65535},
        {"[::1]:5020", 1, nullptr, true, "::1", 5020},
        {"[fe80::1%eth0]:80", 1, nullptr, true, "fe80::1%eth0", 80},
        {"::1:5020", 1, nullptr, false, "", 0},   // ambiguous: brackets needed
        {"[plc]:502", 1, nullptr, false, "", 0},  // brackets hold IPv6 only
        {":502", 1, nullptr, false, "", 0},       // no host
        {"[]:502", 1, nullptr, false, "", 0},
        {"plc:", 1, nullptr, false, "", 0},
        {"plc:65536", 1, nullptr, false, "", 0},
        {"plc:5x", 1, nullptr, false, "", 0},
        {"plc:-1", 0, nullptr, false, "", 0},
        {"plc:0", 1, nullptr, false, "", 0},      // a peer needs a port
        {"plc:0", 0, nullptr, true, "plc", 0},    // a listener may let the system pick
        {"502", 1, nullptr, false, "", 0},
        {"502", 1, "127.0.0.1", true, "127.0.0.1", 502},
        {"plc:0000502", 1, nullptr, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Marker values that no case expects as a result. They prove that a refused address leaves
        // both outputs as they were, so a caller can keep its defaults there.
        std::string host = "untouched";
        int port = -7;
        EXPECT_EQ(talvek::net::ParseHostPort(c.text, &host, &port, c.minPort, c.defaultHost), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(host, "untouched");
            EXPECT_EQ(port, -7);
        }
    }
}

// The gateway's listeners read HOST:PORT as its links do, port 0 allowed.
TEST_F(Readers, ListenersTakeTheSameAddresses) {
    for (const char* section : {"modbus", "web"}) {
        SCOPED_TRACE(section);
        gateway::GatewayConfig c;
        QStringList errors;
        // The modbus section needs a map file. Its entry a/level refers to the link "a" in the
        // text below and to the tag "level" from tags.csv, so these names must change together.
        Write("m.map", "holding 0 a/level\n");
        const bool modbus = qstrcmp(section, "modbus") == 0;
        const QString head = QStringLiteral("[link a]\ntcp = 127.0.0.1:5020\ntags = tags.csv\n[%1]\n%2")
                                 .arg(QLatin1String(section), modbus ? QStringLiteral("map = m.map\n") : QString());
        gateway::ParseConfig(head + QStringLiteral("listen = ::1:502\n"), GatewayConf(), &c, &errors);
        // Exactly one error shows that the rest of the text is accepted and only the address is at
        // fault. It is fatal because errors[0] is read next.
        ASSERT_EQ(errors.size(), 1) << errors.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(errors[0].startsWith(GatewayConf() + QStringLiteral(":%1: invalid value '::1:502' for listen: HOST:PORT").arg(modbus ? 6 : 5)))
            << errors[0].toStdString();
        // Emptied so that the message of the refused address cannot show up in the output of the
        // second parse.
        errors.clear();
        EXPECT_TRUE(gateway::ParseConfig(head + QStringLiteral("listen = [::1]:0\n"), GatewayConf(), &c, &errors))
            << errors.join(QLatin1Char('\n')).toStdString();
    }
}

// A man page's .TP entries, by the first word of their tag, within their .SS part.
std::map<QString, QString> ManEntries(const QString& path) {
    QFile f(path);
    // EXPECT and not ASSERT, because GoogleTest's fatal checks return without a value and cannot
    // be used in a function that returns one.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    // Reduces a line of man source to its words: the leading macro, escaped dashes, font changes
    // and quotes go, and runs of blanks shrink to one. `.BI \-\-retries " N"` becomes "--retries
    // N".
    auto plain = [](QString t) {
        t.remove(QRegularExpression(QStringLiteral("^\\.[A-Z]+ ?")));
        t.replace(QStringLiteral("\\-"), QStringLiteral("-"));
        t.remove(QRegularExpression(QStringLiteral("\\\\f[BIRP]")));
        t.remove(QLatin1Char('"'));
        return t.simplified();
    };
    std::map<QString, QString> entries;
    QString part;
    for (int i = 0; i < int(lines.size()); ++i) {
        // Only the first word of the heading is kept, so a heading such as "[link NAME]" gives the
        // part "[link", without the closing bracket. The lookups in the tests below rely on that
        // form.
        if (lines[i].startsWith(QStringLiteral(".SS ")) || lines[i].startsWith(QStringLiteral(".SH ")))
            part = plain(lines[i]).section(QLatin1Char(' '), 0, 0);
        // The tag stands on the line after .TP, so a .TP on the very last line has none and is
        // passed over.
        if (lines[i] != QStringLiteral(".TP") || i + 1 >= int(lines.size())) continue;
        // An option with the short form in front, "-h, --help", is filed under its long name.
        const QString tag = plain(lines[i + 1]).remove(QRegularExpression(QStringLiteral("^-h, ")));
        QString body = tag;
        // The body runs to the next .TP or to a macro starting with .S, which covers both kinds of
        // heading. It begins with the tag itself, so a range written beside the option's name
        // counts as described.
        for (int j = i + 2; j < int(lines.size()) && !lines[j].startsWith(QStringLiteral(".TP")) &&
                            !lines[j].startsWith(QStringLiteral(".S"));
             ++j)
            body += QLatin1Char(' ') + plain(lines[j]);
        // Appends, so that two entries with the same name in one part are searched as one text
        // instead of the later hiding the earlier.
        entries[part + QLatin1Char(' ') + tag.section(QLatin1Char(' '), 0, 0)] += body;
    }
    return entries;
}

// An entry says the setting's range and (a short) default as the table has them.
void ExpectDescribed(const std::map<QString, QString>& entries, const QString& where,
                     const Setting& s, const char* page) {
    // "* --retries": in any part of the page.
    auto e = entries.find(where);
    // mid(1) drops the star but keeps the blank, which makes the match cover the whole first word:
    // " --log" fits "OPTIONS --log" but not an option that merely ends in "log". The first fitting
    // entry in key order is taken, and without one e is left at end().
    if (where.startsWith(QStringLiteral("* ")))
        for (e = entries.begin(); e != entries.end(); ++e)
            if (e->first.endsWith(where.mid(1))) break;
    if (e == entries.end()) {
        // Not fatal to the test: the caller goes on to the next setting, so one run lists every
        // entry that is absent.
        ADD_FAILURE() << page << " does not describe " << where.toStdString();
        return;
    }
    const QString& text = e->second;
    // Settings with their own wording in want are passed over, as their range is not described by
    // lo and hi alone. For limits 0 and 1000 the page may say "0 to 1000" or "0..1000".
    if ((s.kind == Setting::Integer || s.kind == Setting::Millis) && !s.want) {
        const QString to = QStringLiteral("%1 to %2").arg(s.lo).arg(s.hi);
        const QString dots = QStringLiteral("%1..%2").arg(s.lo).arg(s.hi);
        EXPECT_TRUE(text.contains(to) || text.contains(dots))
            << page << ": " << where.toStdString() << " does not say " << to.toStdString() << ": " << text.toStdString();
    }
    // A default of several words is prose and is not looked for literally. A one-word default, say
    // 5, must appear as "(5)", as "(5;" with more text after it, or as "5 (default".
    if (s.defaultText && !QString::fromUtf8(s.defaultText).contains(QLatin1Char(' ')) &&
        s.Takes(runtime::kCommandLine)) {
        const QString d = QString::fromUtf8(s.defaultText);
        EXPECT_TRUE(text.contains(QLatin1Char('(') + d + QLatin1Char(')')) ||
                    text.contains(QLatin1Char('(') + d + QLatin1Char(';')) ||
                    text.contains(d + QStringLiteral(" (default")))
            << page << ": " << where.toStdString() << " does not give the default " << s.defaultText
            << ": " << text.toStdString();
    }
}

TEST(Documentation, TheManPagesDescribeEverySettingAsTheTableHasIt) {
    // TALVEK_SOURCE_DIR has to be defined by the build as a string literal, since it is joined to
    // the path at compile time. The pages are read from the source tree.
    const QString man = QStringLiteral(TALVEK_SOURCE_DIR "/docs/man/");
    const auto host = ManEntries(man + QStringLiteral("talvek-host.1"));
    const auto gw = ManEntries(man + QStringLiteral("talvek-gateway.1"));
    for (const Setting& s : runtime::Settings()) {
        // A setting that both programs take is checked on both pages. The host's page may describe
        // it under any heading, with dashes; the gateway's must do so in its [link part, without
        // them.
        if (s.Takes(runtime::kCommandLine))
            ExpectDescribed(host, QStringLiteral("* --") + QLatin1String(s.key), s, "talvek-host.1");
        if (s.Takes(runtime::kGatewayLink))
            ExpectDescribed(gw, QStringLiteral("[link ") + QLatin1String(s.key), s, "talvek-gateway.1");
    }
}

// Every key of the gateway's file is in its man page and in docs/gateway.md.
TEST(Documentation, EveryGatewayKeyIsDocumented) {
    const auto man = ManEntries(QStringLiteral(TALVEK_SOURCE_DIR "/docs/man/talvek-gateway.1"));
    QFile f(QStringLiteral(TALVEK_SOURCE_DIR "/docs/gateway.md"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString guide = QString::fromUtf8(f.readAll());
    const QStringList keys = gateway::ConfigKeys();
    // Keeps the loop below from passing without checking anything if ConfigKeys() came back empty
    // or cut short.
    EXPECT_GT(keys.size(), 40);
    for (const QString& k : keys) {
        const QString section = k.section(QLatin1Char(' '), 0, 0); // "[mqtt]"
        const QString key = k.section(QLatin1Char(' '), 1);
        // Matches the part name that ManEntries() makes of a heading with a name after "link";
        // other sections keep their closing bracket.
        const QString manPart = section == QStringLiteral("[link]") ? QStringLiteral("[link") : section;
        EXPECT_TRUE(man.count(manPart + QLatin1Char(' ') + key)) << "talvek-gateway.1 lacks " << k.toStdString();
        // The guide's part of the section: from its heading to the next.
        const int from = int(guide.indexOf(QStringLiteral("### `") + section.left(section.size() - 1)));
        const int to = int(guide.indexOf(QStringLiteral("\n### "), from + 1));
        EXPECT_GE(from, 0) << "docs/gateway.md has no part " << section.toStdString();
        // The backquotes on both sides make the key match as a whole, so a longer key that
        // contains it does not count.
        EXPECT_TRUE(guide.mid(from, to - from).contains(QLatin1Char('`') + key + QLatin1Char('`')))
            << "docs/gateway.md does not name " << k.toStdString();
    }
}

} // namespace
