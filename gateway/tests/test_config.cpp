// The gateway's configuration checks, its value conversion and its outgoing queue.
#include "config.h"
#include "outbox.h"
#include "sample_log.h"
#include "value_codec.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

namespace {

using namespace talvek;
using namespace talvek::gateway;

// Checks three things against expected results: the parsing of configuration text with the tag and
// map files it names, the conversion between JSON and a tag's words or bytes, and the outgoing
// queue. The configuration tests write small files into a temporary directory, parse text as if it
// stood there, and compare either the settings or the messages with their line numbers. The
// conversion tests run tables of cases in both directions. The queue tests play the part of the
// MQTT library: they number what is sent, acknowledge by that number and report a lost connection.
class ConfigTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture. Cases count on these numbers: level takes two word
    // addresses from 100, flag is one bit at 35. The second file is well formed except for a tag
    // name with a slash, which cannot be one topic level.
    void SetUp() override {
        Write("tags.csv", "name,type,address,count\nlevel,h:word,100,2\nflag,l:bit,35,1\n");
        Write("bad name.csv", "a/b,h:word,0,1\n");
    }
    // Replaces a file of the same name, so a loop can rewrite map.txt for each case. A failed
    // ASSERT leaves only this helper, not the calling test. The text is on disk when the helper
    // returns, because the QFile closes as it goes out of scope.
    void Write(const char* name, const char* text) {
        QFile f(dir_.filePath(QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    // Parses `text` as the file gw.conf of the test's directory.
    bool Parse(const QString& text, GatewayConfig* c, QStringList* errors) {
        // gw.conf itself is never written. Its path gives the error messages their beginning and
        // the relative file names, such as tags.csv, their directory.
        return ParseConfig(text, dir_.filePath(QStringLiteral("gw.conf")), c, errors);
    }
    // GoogleTest makes a new fixture object for each test, so no test sees another's files; the
    // directory is removed with the object.
    QTemporaryDir dir_;
};

// Has one link of each kind, over TCP, serial and simulated. sim-live stands twice on purpose: its
// lines add up, while a second host line in [mqtt] is an error.
const char kGood[] =
    "# a comment\n"
    "[gateway]\nname = hall2\n"
    "[mqtt]\nhost = broker.local\nport = 1884\nprefix = site/hall2\nprotocol = 3.1.1\nrefresh = 5min\n"
    "queue = 500\n"
    "[modbus]\nlisten = 0.0.0.0:1502\nmap = map.txt\n"
    "[link press]\ntcp = 10.0.0.5:5020\ntags = tags.csv\ncycle = 250ms\ntimeout = 1s\nbinary = yes\n"
    "unit.level = bar\ndeadband.level = 2.5\nwritable.flag = no\n"
    "[link oven]\nserial = /dev/ttyUSB0\nbaud = 19200\nparity = E\ntags = tags.csv\n"
    "[link desk]\nsim = yes\nsim-live = counter:h:100\nsim-live = toggle:l:35@500ms\ntags = tags.csv\n";

TEST_F(ConfigTest, AGoodFileGivesEverySetting) {
    // Must be there before Parse, which reads the map while it checks the configuration.
    Write("map.txt", "holding 0 press/level\ncoil 3 oven/flag\n");
    GatewayConfig c;
    QStringList errors;
    ASSERT_TRUE(Parse(QLatin1String(kGood), &c, &errors)) << errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(c.name, QStringLiteral("hall2"));
    EXPECT_EQ(c.mqtt.host, QStringLiteral("broker.local"));
    EXPECT_EQ(c.mqtt.port, 1884);
    EXPECT_EQ(c.mqtt.prefix, QStringLiteral("site/hall2"));
    // The file says 3.1.1 and the setting holds 4, the number MQTT 3.1.1 carries on the wire.
    // Writing 4 in the file is refused, as the next test shows.
    EXPECT_EQ(c.mqtt.protocol, 4);
    EXPECT_EQ(c.mqtt.refreshMs, 300000);
    EXPECT_EQ(c.mqtt.queueLimit, 500);
    // The text sets no client id; this one is made from the gateway's name, hall2.
    EXPECT_EQ(c.mqtt.clientId, QStringLiteral("talvek-gateway-hall2"));
    EXPECT_EQ(c.modbus.port, 1502);
    // An ASSERT, because the checks below index into the list. Links keep the order of the file:
    // press is 0, oven 1, desk 2.
    ASSERT_EQ(c.links.size(), 3u);
    const LinkConfig& press = c.links[0];
    EXPECT_EQ(press.kind, LinkConfig::Tcp);
    EXPECT_EQ(press.tcpHost, QStringLiteral("10.0.0.5"));
    EXPECT_EQ(press.cycleMs, 250);
    EXPECT_EQ(press.timing.timeoutMs, 1000);
    EXPECT_TRUE(press.settings.binary);
    // tagOptions runs parallel to tags, in the order of the tag file: index 0 is level and 1 is
    // flag.
    ASSERT_EQ(press.tags.size(), 2u);
    EXPECT_EQ(press.tagOptions[0].unit, QStringLiteral("bar"));
    EXPECT_DOUBLE_EQ(press.tagOptions[0].deadband, 2.5);
    // level has no writable line, so this is the default; only flag was set to no.
    EXPECT_TRUE(press.tagOptions[0].writable);
    EXPECT_FALSE(press.tagOptions[1].writable);
    EXPECT_EQ(c.links[1].serial.parity, 'E');
    EXPECT_EQ(c.links[1].serial.baud, 19200);
    EXPECT_EQ(c.links[2].sim.live.size(), 2);
    ASSERT_EQ(c.modbus.entries.size(), 2u);
    // The entry takes its length from the tag: level has a count of 2, so it covers holding
    // addresses 0 and 1.
    EXPECT_EQ(c.modbus.entries[0].units, 2);
    EXPECT_EQ(c.modbus.entries[1].table, MapEntry::Coil);
    // An entry names its link by its index in c.links, and oven is the second one.
    EXPECT_EQ(c.modbus.entries[1].link, 1);
}

TEST_F(ConfigTest, EveryProblemIsReportedWithItsLine) {
    struct Case {
        const char* text;
        const char* error; // expected, after "gw.conf:"
    };
    const char* link = "[link a]\ntcp = 127.0.0.1:5020\ntags = tags.csv\n"; // lines N..N+2
    const Case cases[] = {
        {"[mqtt]\nport = 0\n", "2: invalid value '0' for port: 1 to 65535"},
        {"[mqtt]\nprefix = a/+/b\n", "2: prefix 'a/+/b' is not a topic"},
        {"[mqtt]\nprotocol = 4\n", "2: protocol '4' is not 5 or 3.1.1"},
        {"[mqtt]\nhost = a\nhost = b\n", "3: 'host' given twice (first on line 2)"},
        {"[mqtt]\ncolour = blue\n", "2: unknown key 'colour' in [mqtt]"},
        {"[mqtt]\ntls = yes\n", "1: tls = yes needs ca-file or ca-path"},
        {"[mqtt]\ncredentials = nothere\n", "2: credentials file 'nothere' cannot be read"},
        {"[mqtt]\n[mqtt]\n", "2: section [mqtt] given twice (first on line 1)"},
        {"[mqtt]\n[output]\n", "2: unknown section [output]"},
        {"[mqtt]\njust words\n", "2: expected KEY = VALUE or [SECTION]"},
        {"port = 1\n[mqtt]\n", "1: key outside a section"},
        {"[mqtt]\n[link a/b]\ntcp = h:1\ntags = tags.csv\n", "2: link name 'a/b' cannot be a topic level"},
        {"[mqtt]\n[link a]\ntags = tags.csv\n", "2: link a needs exactly one of tcp"},
        {"[mqtt]\n[link a]\ntcp = 127.0.0.1:5020\nsim = yes\ntags = tags.csv\n", "2: link a needs exactly one"},
        {"[mqtt]\n[link a]\ntcp = nowhere\ntags = tags.csv\n", "3: invalid value 'nowhere' for tcp: HOST:PORT"},
        {"[mqtt]\n[link a]\ntcp = h:1\n", "2: link a needs tags = FILE"},
        {"[mqtt]\n[link a]\ntcp = h:1\ntags = missing.csv\n", "4: "},
        {"[mqtt]\n[link a]\ntcp = h:1\ntags = bad name.csv\n", "4: bad name.csv: tag name 'a/b'"},
        {"[mqtt]\n[link a]\ntcp = h:1\ntags = tags.csv\ncycle = 2 weeks\n", "5: invalid value '2 weeks' for cycle: 0 to 3600000 ms"},
        {"[mqtt]\n[link a]\ntcp = h:1\ntags = tags.csv\nparity = X\n", "5: invalid value 'X' for parity: none, even or odd (or N, E, O)"},
        {"[mqtt]\n[link a]\ntcp = h:1\ntags = tags.csv\nper-station = yes\n", "5: per-station needs binary: ASCII requests carry no station"},
        {"[mqtt]\n[link a]\ntcp = h:1\ntags = tags.csv\nunit.nosuch = m\n", "5: no tag 'nosuch' in tags.csv"},
        {"[mqtt]\n[link a]\ntcp = h:1\ntags = tags.csv\ndeadband.level = -1\n", "5: deadband.level '-1' is not"},
        {"[mqtt]\n[link a]\nsim = yes\nsim-live = wobble:h:1\ntags = tags.csv\n", "2: link a: built-in simulator"},
        {"[mqtt]\n[link a]\ntcp = h:1\ntags = tags.csv\norder = ACBD\n", "5: invalid value 'ACBD' for order: ABCD, CDAB, BADC or DCBA"},
        {"[gateway]\nname = x\n", "2: no [link NAME] section"},
        {"[modbus]\nlisten = 127.0.0.1:1502\n", "1: [modbus] needs map = FILE"},
        {"[mqtt]\n[metrics]\n", "2: [metrics] needs listen = HOST:PORT"},
        {"[mqtt]\n[metrics]\nlisten = 9400\npath = /m\n", "4: unknown key 'path' in [metrics]"},
        {"[mqtt]\n[store]\n", "2: [store] needs path = FILE"},
        {"[mqtt]\n[store]\npath = q.db\nmax-bytes = 10k\n", "4: max-bytes '10k' is not a size"},
        {"[mqtt]\n[store]\npath = q.db\nmax-bytes = lots\n", "4: max-bytes 'lots' is not a size"},
        {"[mqtt]\n[store]\npath = q.db\nmax-age = soon\n", "4: max-age 'soon' is not a duration"},
        {"[modbus]\nmap = map.txt\n[store]\npath = q.db\n", "3: [store] keeps MQTT messages"},
#ifdef TALVEK_GATEWAY_SPARKPLUG
        // Sparkplug device ids: a link's name, "LINK-STATION" in station mode.
        {"[mqtt]\nformat = sparkplug\ngroup-id = g\n[link a]\ntcp = h:1\ntags = tags.csv\nbinary = yes\n"
         "per-station = yes\n[link a-1]\ntcp = h:2\ntags = tags.csv\n",
         "9: link a-1 would be Sparkplug device a-1, as station 1 of link a is"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        GatewayConfig config;
        QStringList errors;
        EXPECT_FALSE(Parse(QLatin1String(c.text), &config, &errors));
        const QString want = dir_.filePath(QStringLiteral("gw.conf:")) + QLatin1String(c.error);
        bool found = false;
        // One text may break several rules: the first cases lack a [link NAME] section as well.
        // The expected message may therefore stand anywhere in the list, and further messages do
        // not fail the case.
        for (const QString& e : errors) found = found || e.startsWith(want);
        EXPECT_TRUE(found) << "want " << want.toStdString() << "\ngot  "
                           << errors.join(QStringLiteral("\n     ")).toStdString();
    }
    (void)link;
}

TEST_F(ConfigTest, TheStoreTakesItsPathSizeAndAge) {
    struct Case {
        const char* keys;
        // A maxBytes of -1 marks a text that must be refused; its maxAgeMs is then not looked at.
        long long maxBytes, maxAgeMs;
    };
    // The first case gives the defaults, 256 MiB and seven days. Size units count in powers of
    // 1024, with or without the "i": 512M is 512 << 20 and 2GiB is 2 << 30. 65536 is exactly the
    // smallest size taken, and an age of 0 is valid and stays 0.
    const Case cases[] = {
        {"", 256LL << 20, 7LL * 86400000},
        {"max-bytes = 512M\nmax-age = 12h\n", 512LL << 20, 12LL * 3600000},
        {"max-bytes = 2GiB\nmax-age = 0\n", 2LL << 30, 0},
        {"max-bytes = 65536\nmax-age = 30min\n", 65536, 1800000},
        {"max-bytes = 1.5kB\nmax-age = 1.5d\n", -1, 0}, // below 64k: refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        GatewayConfig config;
        QStringList errors;
        // The keys go in at %1, between path and the link's header, so that they belong to
        // [store].
        const bool ok = Parse(QStringLiteral("[mqtt]\n[store]\npath = q.db\n%1[link a]\ntcp = h:1\n"
                                             "tags = tags.csv\n")
                                  .arg(QLatin1String(c.keys)),
                              &config, &errors);
        ASSERT_EQ(ok, c.maxBytes > 0) << errors.join(QLatin1Char('\n')).toStdString();
        if (!ok) continue;
        EXPECT_TRUE(config.store.enabled);
        // The relative path is resolved against the directory of the configuration file, not the
        // working directory of the process.
        EXPECT_EQ(config.store.path, dir_.filePath(QStringLiteral("q.db")));
        EXPECT_EQ(config.store.maxBytes, c.maxBytes);
        EXPECT_EQ(config.store.maxAgeMs, c.maxAgeMs);
    }
    GatewayConfig none;
    QStringList errors;
    ASSERT_TRUE(Parse(QStringLiteral("[mqtt]\n[link a]\ntcp = h:1\ntags = tags.csv\n"), &none, &errors));
    EXPECT_FALSE(none.store.enabled) << "without [store]: the memory queue";
}

TEST_F(ConfigTest, TypedTagsTakeTheLinksOrderAndTheirUnitAndDeadbandFromTheTagFile) {
    // The columns are name, type, address, count, value type, order, scale, offset, unit and
    // deadband. Trailing ones may be left out, as raw does, and a blank one falls back to the
    // link's setting or the default. This file has no header line, unlike tags.csv.
    Write("typed.csv", "speed,h:word,100,2,float32,,,,rpm,2\nflow,h:word,102,2,uint32,CDAB\n"
                       "temp,h:word,104,1,int16,,0.1,,°C\nraw,h:word,105,1\n");
    GatewayConfig c;
    QStringList errors;
    ASSERT_TRUE(Parse(QStringLiteral("[mqtt]\n[link a]\ntcp = h:1\ntags = typed.csv\norder = ABCD\n"
                                     "deadband = 0.5\nunit.temp = K\n"),
                      &c, &errors))
        << errors.join(QLatin1Char('\n')).toStdString();
    const LinkConfig& l = c.links[0];
    EXPECT_EQ(l.tags[0].valueSpec.order, runtime::Order::ABCD); // the link's order
    EXPECT_EQ(l.tags[1].valueSpec.order, runtime::Order::CDAB); // its own
    EXPECT_EQ(l.tagOptions[0].unit, QStringLiteral("rpm"));
    // The tag file's deadband of 2 wins over the link's 0.5. flow leaves the column blank and so
    // gets 0.5 on the next line.
    EXPECT_DOUBLE_EQ(l.tagOptions[0].deadband, 2);
    EXPECT_DOUBLE_EQ(l.tagOptions[1].deadband, 0.5);
    // A unit.TAG key ranks above the tag file, so K replaces °C. A link's general deadband ranks
    // below the file, so the two kinds of setting must not be merged in the same order.
    EXPECT_EQ(l.tagOptions[2].unit, QStringLiteral("K")); // the configuration's unit.TAG
    EXPECT_TRUE(l.tagOptions[3].unit.isEmpty());
}

TEST_F(ConfigTest, TheModbusMapIsCheckedAgainstTheLinksAndTags) {
    struct Case {
        const char* map;
        const char* error; // after "map.txt:"
    };
    const Case cases[] = {
        {"holding 0\n", "1: expected TABLE ADDRESS LINK/TAG"},
        {"register 0 a/level\n", "1: table 'register' is not coil, discrete, holding or input"},
        {"holding 70000 a/level\n", "1: address '70000' is not a number from 0 to 65535"},
        {"holding 0 b/level\n", "1: 'b/level' does not name a configured link"},
        {"holding 0 a/nosuch\n", "1: link a has no tag 'nosuch'"},
        {"coil 0 a/level\n", "1: a/level is a word tag: it goes in the holding or input tables"},
        {"input 0 a/flag\n", "1: a/flag is a bit tag"},
        {"holding 65535 a/level\n", "1: a/level at 65535 takes 2 addresses and ends past 65535"},
        {"# both\nholding 0 a/level\nholding 1 a/level\n", "3: holding addresses 1..2 overlap line 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        Write("map.txt", c.map);
        GatewayConfig config;
        QStringList errors;
        EXPECT_FALSE(Parse(QStringLiteral("[modbus]\nmap = map.txt\n[link a]\ntcp = h:1\ntags = tags.csv\n"),
                           &config, &errors));
        const QString want = dir_.filePath(QStringLiteral("map.txt:")) + QLatin1String(c.error);
        // Stricter than the check for gw.conf: the expected message must be the first one. The
        // test for an empty list comes first because first() may not be called on one.
        EXPECT_TRUE(!errors.isEmpty() && errors.first().startsWith(want))
            << "want " << want.toStdString() << "\ngot  " << errors.join(QLatin1Char('\n')).toStdString();
    }
}

// A bare number is milliseconds, fractions and a space before the unit are taken, and -1 stands
// for text that is no duration. Hours are refused here, although max-age in [store] takes 12h.
TEST(Durations, TakeTheirUnits) {
    EXPECT_EQ(ParseDurationMs(QStringLiteral("250")), 250);
    EXPECT_EQ(ParseDurationMs(QStringLiteral("250ms")), 250);
    EXPECT_EQ(ParseDurationMs(QStringLiteral("1.5s")), 1500);
    EXPECT_EQ(ParseDurationMs(QStringLiteral("2 min")), 120000);
    EXPECT_EQ(ParseDurationMs(QStringLiteral("-1s")), -1);
    EXPECT_EQ(ParseDurationMs(QStringLiteral("s")), -1);
    EXPECT_EQ(ParseDurationMs(QStringLiteral("5h")), -1);
}

// Sets just the two fields the conversions below depend on; the address keeps its default until a
// test sets it. In these tests a regType below 8 has one byte per unit and 8 has two.
runtime::Tag MakeTag(int regType, int count) {
    runtime::Tag t;
    t.regType = regType;
    t.count = count;
    return t;
}

TEST(Values, WritesParseIntoTheDriversBytesOrAreRefused) {
    struct Case {
        int regType, count;
        const char* json;
        const char* bytes; // null: refused
        int units;
    };
    // Words go low byte first: 300 is 0x012C and becomes 2C 01. A word takes -32768 to 65535, so
    // -1 and 65535 give the same bytes. An array may be shorter than the tag, as [5] for four
    // words writes one unit, but neither empty nor longer. Bits take true, false, 1 or 0.
    const Case cases[] = {
        {8, 1, "300", "\x2C\x01", 1},
        {8, 1, "-1", "\xFF\xFF", 1},
        {8, 1, "65535", "\xFF\xFF", 1},
        {8, 2, "[1, 258]", "\x01\x00\x02\x01", 2},
        {8, 4, "[5]", "\x05\x00", 1},
        {6, 3, "[true,false,1]", "\x01\x00\x01", 3},
        {6, 1, "0", "\x00", 1},
        {8, 1, "65536", nullptr, 0},
        {8, 1, "-32769", nullptr, 0},
        {8, 1, "1.5", nullptr, 0},
        {8, 1, "true", nullptr, 0},
        {8, 1, "\"12\"", nullptr, 0},
        {8, 1, "", nullptr, 0},
        {8, 1, "1 2", nullptr, 0},
        {8, 2, "[1,2,3]", nullptr, 0},
        {8, 2, "[]", nullptr, 0},
        {6, 1, "2", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        QByteArray bytes;
        int units = 0;
        QString why;
        const bool ok = ParseValue(MakeTag(c.regType, c.count), QByteArray(c.json), &bytes, &units, &why);
        EXPECT_EQ(ok, c.bytes != nullptr) << why.toStdString();
        if (ok && c.bytes) {
            // The length is passed explicitly because the expected bytes contain zeros: built from
            // the pointer alone, "\x00" would be an empty array.
            EXPECT_EQ(bytes, QByteArray(c.bytes, c.units * (c.regType < 8 ? 1 : 2)));
            EXPECT_EQ(units, c.units);
        }
    }
}

TEST(Values, ImageBytesBecomeJsonAndAddressTextsFollowTheNotation) {
    const runtime::Tag words = MakeTag(8, 2);
    // The bytes 34 12 are the word 0x1234, which is 4660. A tag of several units becomes an array,
    // a tag of one unit a bare number, as the next check shows.
    EXPECT_EQ(ValueJson(words, DecodeImage(words, QByteArray("\x34\x12\xFF\xFF", 4))), "[4660,65535]");
    const runtime::Tag word = MakeTag(8, 1);
    EXPECT_EQ(ValueJson(word, DecodeImage(word, QByteArray("\x2C\x01", 2))), "300");
    runtime::Tag bits = MakeTag(0, 3);
    bits.address = 1614; // word 100, bit 14
    EXPECT_EQ(ValueJson(bits, DecodeImage(bits, QByteArray("\x01\x00\x01", 3))), "[1,0,1]");
    EXPECT_EQ(AddressTextAt(bits, 0), QStringLiteral("100E"));
    // The last digit is the bit in hexadecimal and the rest is the word. Two bits after 1614 is
    // 1616, or 101 * 16 + 0, hence word 101, bit 0.
    EXPECT_EQ(AddressTextAt(bits, 2), QStringLiteral("1010"));
    runtime::Tag lbits = MakeTag(6, 3);
    lbits.address = 35;
    // Bits of this type are numbered in plain decimal, so the offset is simply added: 35 + 1.
    EXPECT_EQ(AddressTextAt(lbits, 1), QStringLiteral("36"));
}

// Builds a tag from one line in the form of the tag file. It uses EXPECT because ASSERT cannot be
// used in a function that returns a value; after a bad definition the test goes on with whatever
// tag was filled in.
runtime::Tag Typed(const char* definition) {
    runtime::Tag t;
    QString why;
    EXPECT_TRUE(runtime::ParseTagDefinition(QLatin1String(definition), false, &t, &why)) << why.toStdString();
    return t;
}

TEST(Values, TypedTagsArePublishedAsEngineeringValues) {
    struct Case {
        const char* tag;
        std::vector<uint16_t> words;
        const char* json; // null: no value (the words are no value of the type)
    };
    // The float 1.5 is 0x3FC00000: CDAB has the low word first, ABCD the high word, and a blank
    // order acts as CDAB. Scale and offset apply as 615 * 0.1 - 40 = 21.5. Four words of uint32
    // are two values, the second 0x00010000 = 65536. Text has its first character in the low byte,
    // so 0x4548 is "HE". NaN, infinities and the largest int64 go out as JSON strings.
    const Case cases[] = {
        {"f,h:word,0,2,float32,CDAB", {0x0000, 0x3FC0}, "1.5"},
        {"f,h:word,0,2,float32,ABCD", {0x3FC0, 0x0000}, "1.5"},
        {"f,h:word,0,2,float32", {0xCCCD, 0x3DCC}, "0.1"},
        {"f,h:word,0,2,float32", {0x0000, 0x7FC0}, "\"nan\""},
        {"f,h:word,0,2,float32", {0x0000, 0xFF80}, "\"-inf\""},
        {"t,h:word,0,1,int16,,0.1,-40,°C", {615}, "21.5"},
        {"f,h:word,0,2,float32", {0x0000, 0x8000}, "0"}, // JSON has no negative zero
        {"t,h:word,0,1,int16", {0xFFFF}, "-1"},
        {"n,h:word,0,2,int32", {0x0000, 0x8000}, "-2147483648"},
        {"n,h:word,0,4,int64", {0xFFFF, 0xFFFF, 0xFFFF, 0x7FFF}, "\"9223372036854775807\""},
        {"n,h:word,0,4,uint32", {1, 0, 0, 1}, "[1,65536]"},
        {"b,h:word,0,1,bcd16", {0x1234}, "1234"},
        {"b,h:word,0,1,bcd16", {0x12A4}, nullptr},
        {"s,h:word,0,3,string:5", {0x4548, 0x4C4C, 0x004F}, "\"HELLO\""},
        {"s,h:word,0,2,string:4", {0x2241, 0x5C42}, "\"A\\\"B\\\\\""}, // A"B\ as a JSON string
        {"w,h:word,0,2", {0x1234, 0xFFFF}, "[4660,65535]"},
        {"w,h:word,0,1", {300}, "300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const runtime::Tag t = Typed(c.tag);
        std::vector<runtime::Value> values;
        QString why;
        const bool ok = TagValues(t, c.words, &values, &why);
        EXPECT_EQ(ok, c.json != nullptr) << why.toStdString();
        if (ok && c.json) {
            EXPECT_EQ(ValuesJson(values), QByteArray(c.json));
        }
        // The refused case is the BCD word 0x12A4, whose digit A is above 9. A refused case of
        // another kind added to the table would need its own expected reason.
        if (!c.json) {
            EXPECT_TRUE(why.contains(QStringLiteral("above 9"))) << why.toStdString();
        }
    }
    // The deadband is in engineering units: 10.0 to 10.4 is within 0.5, though the raw words
    // differ by 4.
    const runtime::Tag t = Typed("t,h:word,0,1,int16,,0.1");
    std::vector<runtime::Value> a, b, c;
    QString why;
    ASSERT_TRUE(TagValues(t, {100}, &a, &why) && TagValues(t, {104}, &b, &why) &&
                TagValues(t, {106}, &c, &why));
    EXPECT_FALSE(runtime::ValuesDiffer(a, b, 0.5));
    // 100 and 106 scale to 10.0 and 10.6, a difference of 0.6 and so outside the deadband. With a
    // deadband of 0, below, the difference of 0.4 counts as well.
    EXPECT_TRUE(runtime::ValuesDiffer(a, c, 0.5));
    EXPECT_TRUE(runtime::ValuesDiffer(a, b, 0));
}

TEST(Values, TypedWritesAreEncodedOrRefusedWithTheirReason) {
    struct Case {
        const char* tag;
        const char* json;
        const char* bytes; // null: refused
        int size;          // bytes
        const char* why;   // part of the reason when refused
    };
    // Scaling is undone before the range is checked: (21.5 + 40) / 0.1 = 615 = 0x0267, sent as 67
    // 02. 3276.8 would be 32768, one more than int16 holds, and 1.25 would be 12.5 steps. The
    // largest int64 is taken as a string but not as a number, since above 2^53 a double no longer
    // holds each integer exactly.
    const Case cases[] = {
        {"f,h:word,0,2,float32,CDAB", "1.5", "\x00\x00\xC0\x3F", 4, nullptr},
        {"f,h:word,0,2,float32,ABCD", "1.5", "\xC0\x3F\x00\x00", 4, nullptr},
        {"f,h:word,0,2,float32", "0.1", "\xCD\xCC\xCC\x3D", 4, nullptr},
        {"t,h:word,0,1,int16,,0.1,-40", "21.5", "\x67\x02", 2, nullptr},
        {"t,h:word,0,1,int16,,0.1,-40", "{\"value\":1}", nullptr, 0, "JSON number"},
        {"t,h:word,0,1,int16,,0.1", "3276.8", nullptr, 0, "does not fit int16"},
        {"t,h:word,0,1,int16,,0.1", "1.25", nullptr, 0, "falls between two steps"},
        {"t,h:word,0,1,int16", "1.5", nullptr, 0, "not a whole number"},
        {"t,h:word,0,1,int16", "\"1,2\"", nullptr, 0, "not a number"},
        {"f,h:word,0,2,float32", "\"nan\"", nullptr, 0, "NaN cannot be written"},
        {"f,h:word,0,2,float32", "1e39", nullptr, 0, "beyond the range of float32"},
        {"f,h:word,0,2,float32", "true", nullptr, 0, "JSON number"},
        {"n,h:word,0,4,int64", "\"9223372036854775807\"", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8,
         nullptr},
        {"n,h:word,0,4,int64", "9223372036854775807", nullptr, 0, "2^53"},
        {"n,h:word,0,4,uint32", "[1,2]", "\x01\x00\x00\x00\x02\x00\x00\x00", 8, nullptr},
        {"n,h:word,0,4,uint32", "[1,2,3]", nullptr, 0, "3 values for a tag of 2"},
        {"b,h:word,0,1,bcd16", "1234", "\x34\x12", 2, nullptr},
        {"b,h:word,0,1,bcd16", "10000", nullptr, 0, "does not fit bcd16"},
        {"s,h:word,0,3,string:5", "\"HELLO\"", "HELLO\0", 6, nullptr},
        {"s,h:word,0,3,string:5", "\"TOO LONG\"", nullptr, 0, "string:5 holds 5"},
        {"s,h:word,0,3,string:5", "5", nullptr, 0, "JSON string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + c.json);
        QByteArray bytes;
        int units = 0;
        QString why;
        const bool ok = ParseValue(Typed(c.tag), QByteArray(c.json), &bytes, &units, &why);
        EXPECT_EQ(ok, c.bytes != nullptr) << why.toStdString();
        if (ok && c.bytes) {
            EXPECT_EQ(bytes, QByteArray(c.bytes, c.size));
            // Units are words here, not values: [1,2] for uint32 is two values but eight bytes,
            // hence four units.
            EXPECT_EQ(units, c.size / 2);
        }
        if (c.why) {
            EXPECT_TRUE(why.contains(QLatin1String(c.why))) << why.toStdString();
        }
    }
}

// The number is the payload, so a test can tell messages apart. They share one topic, and the
// queue must still keep each as its own entry.
OutMessage Msg(int n) {
    OutMessage m;
    m.topic = "t";
    m.payload = QByteArray::number(n);
    return m;
}

// Sends what the window allows; returns the payloads sent, their mids from `mid` on.
std::vector<int> SendAll(Outbox& box, size_t window, int* mid) {
    std::vector<int> sent;
    OutMessage m;
    uint64_t seq = 0;
    // Ends when the window is full or nothing is left to send. MarkSent ties the queue's own
    // number to the mid by which Acked later finds the message. The caller's counter runs on
    // across calls, so a mid is not used twice in a test, not even after a lost connection.
    while (box.Next(window, &m, &seq)) {
        box.MarkSent(seq, ++*mid);
        sent.push_back(m.payload.toInt());
    }
    return sent;
}

TEST(OutboxTest, KeepsOrderDropsTheOldestWhenFullAndResendsWhatWasNotAcknowledged) {
    // Eight messages into five places: 1, 2 and 3 are dropped and 4 to 8 stay. They get their mids
    // in order, so mid 1 is message 4, mid 2 is 5 and mid 3 is 6.
    Outbox box(5);
    for (int i = 1; i <= 8; ++i) box.Push(Msg(i));
    EXPECT_EQ(box.Size(), 5u);
    EXPECT_EQ(box.Dropped(), 3u);
    int mid = 0;
    // Three at a time may wait for their acknowledgement.
    EXPECT_EQ(SendAll(box, 3, &mid), (std::vector<int>{4, 5, 6}));
    box.Acked(2); // 5 acknowledged out of order; 4 is still due
    EXPECT_EQ(box.Size(), 5u);
    // The acknowledged 5 has left the window, though not the queue. With 4 and 6 still waiting
    // there is room for one more, and 7 goes out as mid 4.
    EXPECT_EQ(SendAll(box, 3, &mid), (std::vector<int>{7}));
    box.Acked(1); // 4, and with it 5, leave
    EXPECT_EQ(box.Size(), 3u);
    // The connection goes: 6 and 7 were sent but not acknowledged, 8 not sent.
    box.ConnectionLost();
    box.Push(Msg(9));
    // What was sent but not acknowledged goes out again first, before 8 and 9, so the order
    // survives the reconnection. The four get mids 5 to 8.
    EXPECT_EQ(SendAll(box, 10, &mid), (std::vector<int>{6, 7, 8, 9}));
    box.Acked(1); // a mid of the old connection means nothing now
    EXPECT_EQ(box.Size(), 4u);
    for (int m = mid - 3; m <= mid; ++m) box.Acked(m);
    EXPECT_EQ(box.Size(), 0u);
    // Messages 4 to 9 count once each. Sending 6 and 7 twice adds nothing, and neither does the
    // stale mid 1.
    EXPECT_EQ(box.Acknowledged(), 6u);
}

// A queue that overflows while messages are at the library drops the oldest not yet sent, and
// what the library holds keeps its place in the window until it is acknowledged: the library's
// own queue cannot grow behind the gateway's back.
TEST(OutboxTest, AnOverflowingQueueKeepsTheWindowAndDropsTheOldestNotSent) {
    Outbox box(10);
    for (int i = 1; i <= 10; ++i) box.Push(Msg(i));
    int mid = 0;
    EXPECT_EQ(SendAll(box, 3, &mid), (std::vector<int>{1, 2, 3}));
    for (int i = 11; i <= 40; ++i) box.Push(Msg(i));
    EXPECT_EQ(box.Dropped(), 30u); // 4..33: 1, 2 and 3 are at the library
    EXPECT_EQ(box.InFlight(), 3u);
    // Seven messages wait, 34 to 40, but the three unacknowledged ones fill the window, so nothing
    // may go out.
    EXPECT_EQ(SendAll(box, 3, &mid), std::vector<int>{});
    for (int m = 1; m <= 3; ++m) box.Acked(m);
    EXPECT_EQ(box.Acknowledged(), 3u);
    EXPECT_EQ(SendAll(box, 3, &mid), (std::vector<int>{34, 35, 36}));
    box.ConnectionLost();
    // The three sent without an acknowledgement come back, followed by the four not yet sent. 1, 2
    // and 3 were acknowledged and are not repeated.
    EXPECT_EQ(SendAll(box, 10, &mid), (std::vector<int>{34, 35, 36, 37, 38, 39, 40}));
}

TEST(OutboxTest, AQueueSmallerThanTheWindowForgetsTheOldestSentButCountsItInFlight) {
    Outbox box(2);
    int mid = 0;
    box.Push(Msg(1));
    box.Push(Msg(2));
    EXPECT_EQ(SendAll(box, 3, &mid), (std::vector<int>{1, 2}));
    // Both queued messages are already sent, so there is no unsent one to drop and the oldest sent
    // one has to go.
    box.Push(Msg(3)); // 1 is forgotten
    EXPECT_EQ(box.Dropped(), 1u);
    EXPECT_EQ(SendAll(box, 3, &mid), (std::vector<int>{3}));
    // The forgotten message still holds its place, since the library has it until it is
    // acknowledged. That is why only one message, 3, could be sent into the window of three.
    EXPECT_EQ(box.InFlight(), 3u);
    // The acknowledgement of a message the queue no longer holds must still free its place, or the
    // window would stay smaller until the connection is lost.
    box.Acked(1);
    EXPECT_EQ(box.InFlight(), 2u);
    box.ConnectionLost();
    // 1 cannot be sent again because its content is gone. The places from the old connection are
    // released too, so 2 and 3 both fit.
    EXPECT_EQ(SendAll(box, 3, &mid), (std::vector<int>{2, 3}));
}

} // namespace
