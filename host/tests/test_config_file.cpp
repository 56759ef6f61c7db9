// The settings file of --config: merged with the command line, mistakes named by line.
#include "config_file.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace talvek::host;

namespace {

// With the name alone this describes an option that takes one value, may be given once and belongs
// to no group; the table below spells out just what differs.
ConfigOption Opt(const char* name, bool takesValue = true, bool repeatable = false,
                 const char* group = "", QStringList notWith = {}, QStringList commands = {}) {
    ConfigOption o;
    o.name = QString::fromLatin1(name);
    o.takesValue = takesValue;
    o.repeatable = repeatable;
    o.group = QString::fromLatin1(group);
    o.notWith = notWith;
    o.commands = commands;
    return o;
}

// These stand before kOptions because objects of one source file are initialized in order, and the
// table copies them while it is built.
const QString kTcp = QStringLiteral("tcp"), kSim = QStringLiteral("sim");

// Options with the same group replace each other: a --tcp on the command line drops the file's
// serial. The notWith list names options whose presence on the command line drops this one, and
// the commands list limits an option to those commands; an empty list sets no limit.
const std::vector<ConfigOption> kOptions = {
    Opt("tcp", true, false, "link"),
    Opt("serial", true, false, "link"),
    Opt("sim", false, false, "link"),
    Opt("baud", true, false, "", {kTcp, kSim}),
    Opt("sim-memory", true, false, "", {kTcp, QStringLiteral("serial")}),
    Opt("binary", false, false, "framing"),
    Opt("ascii", false, false, "framing"),
    Opt("per-station", false),
    Opt("retries"),
    Opt("driver"),
    Opt("tags", true, true),
    Opt("var", true, true),
    Opt("duration", true, false, "", {}, {QStringLiteral("poll"), QStringLiteral("bench")}),
};

class ConfigFile : public ::testing::Test {
protected:
    // Each call overwrites the same host.ini, so a test can go through many texts. Truncate
    // removes what a longer earlier text would leave behind, and the QFile closes on return, which
    // puts the text on disk before the caller merges it.
    QString Write(const char* text) {
        const QString path = dir_.filePath(QStringLiteral("host.ini"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        return path;
    }
    // googletest builds a new fixture for each test, so every test has its own directory, removed
    // with the fixture.
    QTemporaryDir dir_;
};

} // namespace

// Lists print as their items in failure messages.
QT_BEGIN_NAMESPACE
void PrintTo(const QStringList& l, std::ostream* os) {
    *os << '[' << l.join(QStringLiteral("] [")).toStdString() << ']';
}
QT_END_NAMESPACE

namespace {

// Items are read as UTF-8, so the two bytes \xc3\xa9 become one character, as they must in the
// value read from the file.
QStringList L(std::initializer_list<const char*> items) {
    QStringList l;
    for (const char* i : items) l << QString::fromUtf8(i);
    return l;
}

TEST_F(ConfigFile, MergedWithTheCommandLineFirst) {
    // The text mixes LF and CRLF line ends. Unquoted commas split the values of tags, which is
    // repeatable, but stay in driver, which is not; quotes keep the commas inside each value of
    // var.
    const QString path = Write("# line 2 of plant A\n"
                               "; both comment forms\n"
                               "tcp = 192.0.2.10:5020\r\n"
                               "binary = true\n"
                               "per-station = false\n"
                               "tags = plant.csv, utilities.csv\n"
                               "var = \"speed,h:word,100,2,,float32\", \"level,h:word,102\"\n"
                               "driver = lib,with,commas.so ; a trailing comment\n"
                               "sim-memory = m\xc3\xa9moire.txt\n"
                               "\n"
                               "[link]\n"
                               "retries = 5\n");
    // With --tcp given, sim-memory goes too, since its notWith list names tcp. The flag
    // per-station = false yields no argument at all.
    ConfigResult r = MergeConfig(path, L({"poll", "--tcp", "10.0.0.1:1"}), kOptions);
    ASSERT_TRUE(r.error.isEmpty()) << r.error.toStdString();
    // The command line's --tcp replaces the file's; the file's options come first, so that a
    // later option of the command line (--ascii after --binary) wins as well.
    EXPECT_EQ(r.args, L({"--binary", "--tags", "plant.csv", "--tags", "utilities.csv", "--var",
                         "speed,h:word,100,2,,float32", "--var", "level,h:word,102", "--driver",
                         "lib,with,commas.so", "--retries", "5", "poll", "--tcp", "10.0.0.1:1"}));

    // A repeatable option on the command line replaces all of the file's values; both forms
    // of an option count, and a value is not taken for an option.
    r = MergeConfig(path, L({"read", "--tags=x.csv", "--driver", "--var", "--", "--retries"}), kOptions);
    ASSERT_TRUE(r.error.isEmpty()) << r.error.toStdString();
    // Here --var is the value of --driver, so the file's two var entries stay while its driver
    // goes. The --retries after "--" is a plain argument, so the file's retries = 5 stays as well.
    EXPECT_EQ(r.args, L({"--tcp", "192.0.2.10:5020", "--binary", "--var",
                         "speed,h:word,100,2,,float32", "--var", "level,h:word,102",
                         "--sim-memory", "m\xc3\xa9moire.txt", "--retries", "5", "read",
                         "--tags=x.csv", "--driver", "--var", "--", "--retries"}));
}

TEST_F(ConfigFile, OneFileForEveryCommandAndLink) {
    const QString path = Write("serial = /dev/ttyUSB0\n"
                               "baud = 19200\n"
                               "binary = true\n"
                               "duration = 30\n"
                               "sim-memory = m.txt\n");
    // A link on the command line replaces the file's link and what goes with it only.
    ConfigResult r = MergeConfig(path, L({"poll", "--tcp", "h:1"}), kOptions);
    // The file's serial goes because it shares the group "link" with --tcp; baud and sim-memory go
    // because their notWith lists name tcp. Framing and duration have no tie to the link and stay.
    EXPECT_EQ(r.args, L({"--binary", "--duration", "30", "poll", "--tcp", "h:1"})) << r.error.toStdString();
    // --ascii undoes --binary; read takes no --duration.
    r = MergeConfig(path, L({"read", "--ascii"}), kOptions);
    // The file's sim-memory stays beside its serial although notWith names serial: that list is
    // held against the command line, not against other entries of the file.
    EXPECT_EQ(r.args, L({"--serial", "/dev/ttyUSB0", "--baud", "19200", "--sim-memory", "m.txt",
                         "read", "--ascii"}))
        << r.error.toStdString();
    // "help poll" is about poll.
    r = MergeConfig(path, L({"help", "poll"}), kOptions);
    // The option is limited to poll and bench, so its presence shows that the word after help was
    // taken as the command.
    EXPECT_TRUE(r.args.contains(QStringLiteral("--duration"))) << r.args.join(QLatin1Char(' ')).toStdString();
}

TEST_F(ConfigFile, MistakesNameTheirLine) {
    const struct {
        const char* text;
        const char* error; // after "PATH:"
    } cases[] = {
        {"tcp = a:1\n\nspeed = 3\n", "3: unknown option 'speed'"},
        {"tcp = a:1\njust words\n", "2: expected OPTION = VALUE or [section], not 'just words'"},
        {"= 5\n", "1: expected OPTION = VALUE"},
        {"binary = maybe\n", "1: invalid value 'maybe' for binary: yes or no"},
        {"binary = true, false\n", "1: invalid value 'true,false' for binary: yes or no"},
        {"tcp =\n", "1: invalid value '' for tcp: a value"},
        {"tags = a.csv, , b.csv\n", "1: invalid value '' for tags: a value"},
        {"tcp = a:1\n[link]\ntcp = b:2\n", "3: 'tcp' is given twice (first on line 1)"},
        {"config = other.ini\n", "1: a settings file cannot name another"},
        {"[link\ntcp = a:1\n", "1: a section is [NAME]"},
    };
    for (const auto& c : cases) {
        const QString path = Write(c.text);
        const ConfigResult r = MergeConfig(path, {}, kOptions);
        // Just the start of the message is compared, so a case may leave out the end of a longer
        // text.
        EXPECT_TRUE(r.error.startsWith(path + QLatin1Char(':') + QString::fromUtf8(c.error)))
            << r.error.toStdString()
            << c.text;
        // An error comes with no arguments at all, never with a partly merged list.
        EXPECT_TRUE(r.args.isEmpty());
    }
    // A file that cannot be opened is an error of its own, not an empty set of options.
    const ConfigResult r = MergeConfig(dir_.filePath(QStringLiteral("none.ini")), {}, kOptions);
    EXPECT_TRUE(r.error.contains(QStringLiteral("none.ini: cannot open"))) << r.error.toStdString();
}

// ApplyConfigFile looks for --config itself, in both forms, and takes it out of the arguments
// together with its path. Without one the arguments come back as they were, and an option the
// table does not know, such as -v, passes through.
TEST_F(ConfigFile, FoundOnTheCommandLine) {
    const QString path = Write("retries = 7\n");
    const QString inlineForm = QStringLiteral("--config=") + path;
    struct Case {
        QStringList args;
        QStringList merged; // empty: an error
        const char* error;
    } cases[] = {
        {L({"read"}), L({"read"}), ""},
        {QStringList{QStringLiteral("read"), QStringLiteral("--config"), path, QStringLiteral("-v")},
         L({"--retries", "7", "read", "-v"}), ""},
        {QStringList{inlineForm, QStringLiteral("poll")}, L({"--retries", "7", "poll"}), ""},
        // The value of --var and anything after "--" is no option.
        {L({"read", "--var", "--config", "--", "--config=x"}), L({"read", "--var", "--config", "--", "--config=x"}), ""},
        {QStringList{QStringLiteral("--config"), path, inlineForm}, {}, "--config is given twice"},
        {L({"read", "--config"}), {}, "option --config needs a value"},
        {L({"read", "--config="}), {}, "option --config needs a value"},
    };
    // Both fields are compared in every case, so a failing case must also return empty arguments
    // and a good one an empty error.
    for (const Case& c : cases) {
        const ConfigResult r = ApplyConfigFile(c.args, kOptions);
        EXPECT_EQ(r.error, QString::fromUtf8(c.error)) << c.args.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(r.args, c.merged) << c.args.join(QLatin1Char(' ')).toStdString();
    }
}

} // namespace
