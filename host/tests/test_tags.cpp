// Tag files, register type names, address notation and write values.
#include "format.h"
#include "tags.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace talvek::host;
using namespace talvek::runtime;

namespace {

// A register type is written either as a plain number from 0 to 16 or as area:kind in either
// letter case, and both spellings give the same number: "8" and "H:Word" both parse to 8. A
// refused text yields -1. A sign is refused even when the number behind it would be in range, as
// "+8" shows, and so is an area that lacks the kind asked for, such as "l:word".
TEST(RegisterTypes, NamesAndNumbers) {
    struct Case {
        const char* text;
        int type;
    } cases[] = {{"0", 0},       {"16", 16},     {"8", 8},       {"h:word", 8},  {"H:Word", 8},
                 {"h:bit", 0},   {"a:bit", 5},   {"l:bit", 6},   {"m:bit", 7},   {"a:word", 13},
                 {"b:word", 14}, {"c:word", 15}, {"o:word", 16}, {"17", -1},     {"-1", -1},
                 {"l:word", -1}, {"b:bit", -1},  {"q:word", -1}, {"h", -1},      {"h:", -1},
                 {"hword", -1},  {"", -1},       {"+8", -1},     {"h:words", -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(ParseRegType(QString::fromLatin1(c.text)), c.type) << c.text;
        // Only accepted texts with a colon are turned back into a name: "8" would not equal the
        // "h:word" that TypeName gives, and a refused text has no valid type to pass. The
        // lower-casing is needed because "H:Word" comes back as "h:word".
        if (c.type >= 0 && QString::fromLatin1(c.text).contains(QLatin1Char(':'))) {
            EXPECT_EQ(TypeName(c.type), QString::fromLatin1(c.text).toLower());
        }
    }
}

// Types 0 to 5 in this table take decimal word digits followed by one hex digit for the bit, so
// "10" is word 1, bit 0, which is 16, and "100A" is 100 * 16 + 10 = 1610. A lone "F" is bit 15 of
// word 0. The types from 6 up take plain decimal numbers, so the same "1F" that gives 31 for type
// 0 is refused for type 6.
TEST(Addresses, StrictNotationPerType) {
    struct Case {
        int type;
        const char* text;
        int address; // -1: refused
    } cases[] = {{0, "0", 0},
                 {0, "F", 15},
                 {0, "10", 16},
                 {0, "100A", 1610},
                 {0, "1F", 31},
                 {5, "12G", -1},
                 {3, "X5", -1},
                 {0, "", -1},
                 {0, "-1F", -1},
                 {6, "35", 35},
                 {6, "1F", -1},
                 {7, "0", 0},
                 {8, "100", 100},
                 {8, "1A", -1},
                 {8, "", -1},
                 {8, " 1", -1},
                 {16, "127", 127},
                 {8, "1234567890", -1},
                 {2, "99999999F", 99999999 * 16 + 15}};
    // The two long cases mark the upper end. Word 99999999 with bit F gives 1599999999, which
    // still fits a 32-bit int, while the ten-digit word number is refused although its value would
    // fit as well.
    for (const Case& c : cases) {
        // The start value is neither a legal address nor the table's -1, so a parser that returned
        // true without storing an address would fail the comparison below.
        int address = -7;
        QString reason;
        const bool ok = ParseAddress(c.type, QString::fromLatin1(c.text), &address, &reason);
        // The expected address doubles as the expected verdict. Address 0 is legal, hence >= and
        // not >.
        EXPECT_EQ(ok, c.address >= 0) << c.type << " '" << c.text << "'";
        if (ok) {
            EXPECT_EQ(address, c.address) << c.type << " '" << c.text << "'";
        } else {
            EXPECT_FALSE(reason.isEmpty());
        }
    }
}

// The text mixes CRLF and LF line ends, spaces around fields, a header, a blank line and comments,
// one of them indented. Of its nine lines, four must yield no tag and five must yield one each, in
// file order.
TEST(TagFile, GoodFileWithHeaderCommentsAndQuotes) {
    const QString text = QStringLiteral("# plant\r\n"
                                        "name,type,address,count,station\r\n"
                                        "\r\n"
                                        "speed,h:word,100,2\r\n"
                                        "  \"valve,main\" , l:bit , 35 , 3\n"
                                        "flags,0,10A,16\n"
                                        "code,16,0\n"
                                        "   # indented comment\n"
                                        "remote,a:word,32767,1,7\n");
    const TagFileResult r = ParseTags(text, QStringLiteral("plant.csv"), true);
    ASSERT_TRUE(r.error.isEmpty()) << r.error.toStdString();
    // This has to be an ASSERT: the checks below index the vector, and reading past its end would
    // be undefined behaviour.
    ASSERT_EQ(r.tags.size(), 5u);
    EXPECT_EQ(r.tags[0].name, QStringLiteral("speed"));
    EXPECT_EQ(r.tags[0].regType, 8);
    EXPECT_EQ(r.tags[0].address, 100);
    EXPECT_EQ(r.tags[0].count, 2);
    // The row has no fifth field. Stations run from 0 to 255, so -1 can stand for "not given"
    // without clashing with a real one.
    EXPECT_EQ(r.tags[0].station, -1);
    // A separator inside quotes belongs to the name, while the quotes themselves and the spaces
    // around them are dropped.
    EXPECT_EQ(r.tags[1].name, QStringLiteral("valve,main"));
    EXPECT_EQ(r.tags[1].regType, 6);
    EXPECT_EQ(r.tags[1].count, 3);
    EXPECT_EQ(r.tags[2].address, 10 * 16 + 10);
    EXPECT_EQ(r.tags[3].count, 1); // count may be left out
    EXPECT_EQ(r.tags[4].station, 7);
}

// The area cases sit just past the end. h:word 2047 x 2 needs words 2047 and 2048, but the last of
// 2048 words is 2047. h:bit 2047F is bit 2047 * 16 + 15 = 32767, the last of 32768, so a second
// bit no longer fits.
TEST(TagFile, BadLinesNameFileLineAndReason) {
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {"x,q:word,1,1", "plant.csv:3: unknown register type 'q:word'"},
        {"x,17,1,1", "plant.csv:3: unknown register type '17'"},
        {"x,h:word,1A,1", "plant.csv:3: address '1A' is not a decimal word number"},
        {"x,h:bit,1G,1", "plant.csv:3: address '1G' is not word digits and a hex bit digit"},
        {"x,l:bit,1F,1", "plant.csv:3: address '1F' is not a decimal bit number"},
        {"x,h:word,,1", "plant.csv:3: address '' is not a decimal word number"},
        {"x,h:word,1,0", "plant.csv:3: count '0' is not a number from 1 to 65536"},
        {"x,h:word,1,two", "plant.csv:3: count 'two' is not a number"},
        {"x,h:word,1,1,256", "plant.csv:3: station '256' is not a number from 0 to 255"},
        {"x,h:word", "plant.csv:3: expected name, type, address, count[, station] (2 fields)"},
        // After the station come the optional data type columns.
        {"x,h:word,1,1,1,1", "plant.csv:3: unknown data type '1'"},
        {"x,h:word,1,1,1,int16,,,,,,x", "plant.csv:3: too many fields"},
        {"x,h:word,1,1,float32", "plant.csv:3: float32 needs 2 words, the count gives 1"},
        {"x,h:word,1,3,,float32", "plant.csv:3: count 3 is not a multiple of the 2 words"},
        {"x,h:word,1,1,fast", "plant.csv:3: 'fast' is neither a station (0 to 255) nor a data type"},
        {"x,l:bit,1,1,int16", "plant.csv:3: int16 needs a word register type"},
        {",h:word,1,1", "plant.csv:3: empty name"},
        {"x,h:word,2047,2", "plant.csv:3: h:word 2047 x 2 ends past the 'h' area (2048 words)"},
        {"x,o:word,120,9", "plant.csv:3: o:word 120 x 9 ends past the 'o' area (128 words)"},
        {"x,h:bit,2047F,2", "plant.csv:3: h:bit 2047F x 2 ends past the 'h' area"},
        {"a,h:word,1,1", "plant.csv:3: duplicate name 'a'"},
        // Names are printed in lines of space-separated fields, and reach terminals.
        {"line speed,h:word,1,1", "plant.csv:3: name 'line speed' holds a space"},
        {"\"tab\tname\",h:word,1,1", "plant.csv:3: name 'tab\tname' holds a space"},
        {"esc\x1b[2J,h:word,1,1", "plant.csv:3: name holds the control character U+001b"},
        {"\"open,h:word,1,1", "plant.csv:3: a quoted field is not closed"},
    };
    for (const Case& c : cases) {
        const QString text = QStringLiteral("# header comment\na,h:word,0,1\n") +
                             QString::fromLatin1(c.line) + QStringLiteral("\nok,h:word,5,1\n");
        const TagFileResult r = ParseTags(text, QStringLiteral("plant.csv"), false);
        // One bad line discards the whole file: the good tags 'a' and 'ok' around it must not come
        // back either.
        EXPECT_TRUE(r.tags.empty()) << c.line;
        // Only the start of the error is compared, so a table entry may stop before the end of a
        // message.
        EXPECT_TRUE(r.error.startsWith(QString::fromLatin1(c.message)))
            << c.line << " -> " << r.error.toStdString();
    }
}

// The field after the count is read as a station if it is a number and as a data type otherwise,
// so the type stands fifth in "speed" and sixth in "temp". Later columns go by position, and an
// empty field keeps its place: the gap after int16 is the word order, which lets -40 land in the
// offset.
TEST(TagFile, OptionalDataTypeColumns) {
    // The station may be left out; present files (four or five columns) load as before.
    const TagFileResult r = ParseTags(QStringLiteral("name,type,address,count,station\n"
                                                     "plain,h:word,0,2\n"
                                                     "st,h:word,2,1,3\n"
                                                     "speed,h:word,10,2,float32,ABCD,0.1,,rpm\n"
                                                     "temp,h:word,12,1,4,int16,,0.1,-40,°C,0.5\n"
                                                     "text,h:word,20,3,string:5\n"),
                                      QStringLiteral("plant.csv"), true);
    ASSERT_TRUE(r.error.isEmpty()) << r.error.toStdString();
    ASSERT_EQ(r.tags.size(), 5u);
    EXPECT_FALSE(r.tags[0].Typed());
    // A row without a data type still carries UInt16 in its spec, so the type alone does not tell
    // whether the file named one; Typed() does.
    EXPECT_EQ(r.tags[0].valueSpec.type, DataType::UInt16);
    EXPECT_EQ(r.tags[1].station, 3);
    EXPECT_FALSE(r.tags[1].Typed());
    EXPECT_EQ(r.tags[2].station, -1);
    EXPECT_EQ(r.tags[2].valueSpec.type, DataType::Float32);
    EXPECT_TRUE(r.tags[2].valueSpec.orderGiven);
    EXPECT_EQ(r.tags[2].valueSpec.order, Order::ABCD);
    EXPECT_EQ(r.tags[2].valueSpec.unit, QStringLiteral("rpm"));
    EXPECT_EQ(r.tags[3].station, 4);
    EXPECT_EQ(r.tags[3].valueSpec.offset, -40);
    EXPECT_EQ(r.tags[3].valueSpec.deadband, 0.5);
    // Five characters at two bytes a word fill two and a half words, so the count of 3 holds
    // exactly one string.
    EXPECT_EQ(r.tags[4].valueSpec.stringLength, 5);
    // A reference takes a data type after a slash, and the words of its values.
    Tag t;
    QString reason;
    ASSERT_TRUE(ParseReference(QStringLiteral("h:word@100/float64"), false, &t, &reason, 2))
        << reason.toStdString();
    // The last argument counts values, not words: two float64 values of four words each make 8.
    EXPECT_EQ(t.count, 8);
    EXPECT_EQ(t.valueSpec.type, DataType::Float64);
    // An explicit count is in words even when a type follows, and 3 words cannot be split into
    // float32 values of 2.
    EXPECT_FALSE(ParseReference(QStringLiteral("h:word@100:3/float32"), false, &t, &reason));
    EXPECT_TRUE(reason.contains(QStringLiteral("not a multiple"))) << reason.toStdString();
}

TEST(TagFile, SpreadsheetExportsWithByteOrderMarkAndSemicolons) {
    // The byte order mark has to be dropped before the first field is compared, or the header
    // would no longer read "name" and would be parsed as a variable.
    const TagFileResult r =
        ParseTags(QString(QChar(0xFEFF)) + QStringLiteral("name;type;address;count\r\n"
                                                          "speed;h:word;100;2\r\n"
                                                          "\"a;b\";l:bit;35;1\r\n"),
                  QStringLiteral("export.csv"), false);
    ASSERT_TRUE(r.error.isEmpty()) << r.error.toStdString();
    ASSERT_EQ(r.tags.size(), 2u);
    EXPECT_EQ(r.tags[0].count, 2);
    // The quotes protect whichever separator is in use, here the semicolon.
    EXPECT_EQ(r.tags[1].name, QStringLiteral("a;b"));
    // A comma anywhere in the first line keeps commas as the separator.
    EXPECT_FALSE(ParseTags(QStringLiteral("x;h:word;1,1\n"), QStringLiteral("t.csv"), false)
                     .error.isEmpty());
}

// The device's areas are as large in station mode as without it: a variable past its area
// would fail after all its retries, request by request (65536 words: about 20 minutes).
TEST(TagFile, StationModeChecksTheAreasToo) {
    for (bool perStation : {false, true})
        for (const char* line : {"far,h:word,5000,4,2\n", "a,h:word,0,65536,1\n"})
            EXPECT_TRUE(ParseTags(QString::fromLatin1(line), QStringLiteral("s.csv"), perStation)
                            .error.startsWith(QStringLiteral("s.csv:1: h:word")))
                << line << " perStation " << perStation;
}

// Text that is not UTF-8 is refused where it stands, never changed into another name; read
// as Latin-1 on request.
TEST(TagFile, EncodingIsCheckedOrChosen) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("latin1.csv"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("name,type,address,count\nn\xe4,h:word,1,1\nn\xf6,h:word,2,1\n");
    // Closing flushes the buffered bytes; ReadTagFile opens the path on its own and could
    // otherwise find the file empty.
    f.close();
    TagFileResult r = ReadTagFile(path, false);
    EXPECT_TRUE(r.tags.empty());
    EXPECT_TRUE(r.error.startsWith(path + QStringLiteral(":2: the text is not UTF-8")))
        << r.error.toStdString();
    // Latin-1 maps each byte to the code point of the same value, so the same file now loads, with
    // E4 as U+00E4 and F6 as U+00F6.
    r = ReadTagFile(path, false, QStringLiteral("latin1"));
    ASSERT_TRUE(r.error.isEmpty()) << r.error.toStdString();
    ASSERT_EQ(r.tags.size(), 2u);
    EXPECT_EQ(r.tags[0].name, QStringLiteral("n\u00e4"));
    EXPECT_EQ(r.tags[1].name, QStringLiteral("n\u00f6"));
    // Overlong forms and surrogates are not UTF-8 either; real UTF-8 passes.
    for (const char* bytes : {"x\xc0\xae,h:word,1,1\n", "x\xed\xa0\x80,h:word,1,1\n"}) {
        // The same file is reused, and truncating it keeps the rest of the longer text before it
        // from staying behind the new bytes. C0 AE is a two-byte form of '.', and ED A0 80 encodes
        // the surrogate U+D800.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        EXPECT_TRUE(ReadTagFile(path, false).error.contains(QStringLiteral(":1: the text is not")))
            << bytes;
    }
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("n\xc3\xa4,h:word,1,1\n");
    f.close();
    r = ReadTagFile(path, false);
    ASSERT_EQ(r.tags.size(), 1u) << r.error.toStdString();
    EXPECT_EQ(r.tags[0].name, QStringLiteral("n\u00e4"));
    // A file without variables says so.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("# nothing yet\n");
    f.close();
    // The message carries no line number, since there is no single line to blame. An empty result
    // counts as an error, not as a successful load.
    EXPECT_EQ(ReadTagFile(path, false).error, path + QStringLiteral(": no variables in the file"));
}

TEST(TagFile, MissingFileIsReported) {
    const TagFileResult r = ReadTagFile(QStringLiteral("no/such/tags.csv"), false);
    EXPECT_TRUE(r.error.startsWith(QStringLiteral("no/such/tags.csv: cannot open")));
}

TEST(References, TypeAtAddressWithCount) {
    Tag t;
    QString reason;
    ASSERT_TRUE(ParseReference(QStringLiteral("h:word@100:4"), false, &t, &reason));
    EXPECT_EQ(t.regType, 8);
    EXPECT_EQ(t.address, 100);
    EXPECT_EQ(t.count, 4);
    ASSERT_TRUE(ParseReference(QStringLiteral("l:bit@35"), false, &t, &reason));
    // The tag still holds the count 4 from the reference before, so this also shows that a missing
    // count is set to 1 and not left as it was.
    EXPECT_EQ(t.count, 1);
    // Without an '@' the text is a plain name, not a reference, and the parser refuses it.
    EXPECT_FALSE(ParseReference(QStringLiteral("speed"), false, &t, &reason));
    EXPECT_FALSE(ParseReference(QStringLiteral("x:word@1"), false, &t, &reason));
    EXPECT_FALSE(ParseReference(QStringLiteral("h:word@1:0"), false, &t, &reason));
}

// A word takes values from -32768 to 65535 and is stored low byte first: 0x1234 becomes 34 12, and
// both 65535 and -1 become FF FF. Fewer values than the tag's count are accepted, more are
// refused.
TEST(WriteValues, WordsAndBits) {
    Tag words;
    words.name = QStringLiteral("w");
    words.regType = 8;
    words.count = 3;
    Tag bits = words;
    bits.regType = 0;
    struct Case {
        const Tag* tag;
        const char* text;
        const char* bytes; // hex of the bytes, or nullptr when refused
    } cases[] = {{&words, "1", "0100"},
                 {&words, "0x1234", "3412"},
                 {&words, "0X00ff,65535,-1", "FF00FFFFFFFF"},
                 {&words, "-32768", "0080"},
                 {&words, " 7 , 8 ", "07000800"},
                 {&words, "65536", nullptr},
                 {&words, "-32769", nullptr},
                 {&words, "1,2,3,4", nullptr},
                 {&words, "abc", nullptr},
                 {&words, "", nullptr},
                 {&words, "0x", nullptr},
                 {&bits, "1", "01"},
                 {&bits, "1,0,1", "010001"},
                 {&bits, "2", nullptr},
                 {&bits, "0x1", "01"}};
    for (const Case& c : cases) {
        QByteArray bytes;
        int count = 0;
        QString reason;
        const bool ok =
            ParseWriteValues(*c.tag, QString::fromLatin1(c.text), &bytes, &count, &reason);
        EXPECT_EQ(ok, c.bytes != nullptr) << c.text;
        if (ok && c.bytes) {
            EXPECT_EQ(bytes.toHex().toUpper(), QByteArray(c.bytes)) << c.text;
            // The count is in values, not bytes. A bit takes one byte and a word two, so "1,0,1"
            // gives 3 from three bytes and "0X00ff,65535,-1" gives 3 from six.
            EXPECT_EQ(count, IsBitType(c.tag->regType) ? int(bytes.size()) : int(bytes.size()) / 2);
        }
    }
    // An empty value is pointed at, not counted.
    QByteArray bytes;
    int count = 0;
    QString reason;
    EXPECT_FALSE(ParseWriteValues(words, QStringLiteral("1,,2"), &bytes, &count, &reason));
    // The position in the message counts from 1, so the gap between the two commas is value 2.
    EXPECT_EQ(reason, QStringLiteral("value 2 of '1,,2' for 'w' is empty"));
}

TEST(Display, DecimalHexAndBits) {
    Tag t;
    t.regType = 8;
    t.count = 2;
    const QByteArray b = QByteArray::fromHex("3412FFFF");
    EXPECT_EQ(DecimalText(t, b), QStringLiteral("4660 65535"));
    EXPECT_EQ(HexText(t, b), QStringLiteral("0x1234 0xFFFF"));
    // The setting is not part of the tag; it stays in force for later calls. It changes decimal
    // text only: FFFF turns into -1, 4660 stays because its top bit is clear, and the hex text is
    // the same as before.
    SetSignedWords(true);
    EXPECT_EQ(DecimalText(t, b), QStringLiteral("4660 -1"));
    EXPECT_EQ(HexText(t, b), QStringLiteral("0x1234 0xFFFF"));
    // Put back so that tests running later in this process see unsigned words again.
    SetSignedWords(false);
    t.regType = 6;
    t.count = 4;
    EXPECT_EQ(DecimalText(t, QByteArray::fromHex("01000101")), QStringLiteral("1 0 1 1"));
    // Bits have no hex form, so the text is empty.
    EXPECT_EQ(HexText(t, QByteArray::fromHex("01000101")), QString());
}

} // namespace
