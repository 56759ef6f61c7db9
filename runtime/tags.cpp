#include "tags.h"

#include "protocol/register_types.h"

#include <QtCore/QFile>
#include <QtCore/QHash>

namespace talvek::runtime {

namespace {

constexpr int kMaxCount = 65536;
// A tag line holds a name and a few short fields: a longer one is no tag, and is refused
// before it is split (a file of one 50 MB line would cost ten times that in copies).
constexpr int kMaxLineChars = 65536;

// The names seen so far, for the duplicate check: an open-addressing table of indexes into
// the tags, sized once for the number expected. One probe a name, no allocation a name, so
// that a file of a million names loads in linear time.
class NameIndex {
public:
    explicit NameIndex(const std::vector<Tag>& tags, size_t expected) : tags_(tags) {
        size_t n = 16;
        while (n < 2 * expected) n *= 2;
        slots_.assign(n, 0);
    }
    // The index of the tag with that name, or -1 after noting `index` as holding it.
    int FindOrAdd(const QString& name, int index) {
        if (2 * (used_ + 1) > slots_.size()) Grow();
        const uint32_t h = Hash(name);
        size_t i = h & (slots_.size() - 1);
        // A slot holds the name's hash above the tag's index + 1: most probes are settled
        // without touching the tag.
        while (slots_[i] != 0) {
            const uint64_t v = slots_[i];
            if (uint32_t(v >> 32) == h && tags_[size_t(uint32_t(v) - 1)].name == name)
                return int(uint32_t(v) - 1);
            i = (i + 1) & (slots_.size() - 1);
        }
        slots_[i] = uint64_t(h) << 32 | (uint32_t(index) + 1);
        ++used_;
        return -1;
    }

private:
    static uint32_t Hash(const QString& name) { return uint32_t(qHash(name)) * 0x9E3779B1u; }
    void Grow() {
        std::vector<uint64_t> old;
        old.swap(slots_);
        slots_.assign(old.size() * 2, 0);
        for (uint64_t v : old) {
            if (v == 0) continue;
            size_t i = uint32_t(v >> 32) & (slots_.size() - 1);
            while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = v;
        }
    }
    const std::vector<Tag>& tags_;
    std::vector<uint64_t> slots_;
    size_t used_ = 0;
};

// Splits one line at the separator; a field in double quotes may hold it, "" is a quote.
// `unterminated` (when given) is set when a quote is left open at the end of the line.
QStringList SplitCsv(const QString& line, QChar separator = QLatin1Char(','),
                     bool* unterminated = nullptr) {
    if (unterminated) *unterminated = false;
    if (!line.contains(QLatin1Char('"'))) {
        QStringList fields = line.split(separator);
        for (QString& f : fields) f = f.trimmed();
        return fields;
    }
    QStringList fields;
    QString field;
    bool quoted = false;
    for (int i = 0; i < int(line.size()); ++i) {
        const QChar c = line.at(i);
        if (quoted) {
            if (c == QLatin1Char('"')) {
                if (i + 1 < int(line.size()) && line.at(i + 1) == QLatin1Char('"')) {
                    field += c;
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == separator) {
            fields << field.trimmed();
            field.clear();
        } else {
            field += c;
        }
    }
    fields << field.trimmed();
    if (unterminated) *unterminated = quoted;
    return fields;
}

bool AllDigits(const QString& s, int from, int to) {
    for (int i = from; i < to; ++i)
        if (!s.at(i).isDigit() || s.at(i).unicode() > '9') return false;
    return true;
}

int HexDigit(QChar c) {
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    return -1;
}

// Builds a tag from its fields; `reason` names the first field that is wrong.
bool MakeTag(const QStringList& f, bool perStation, Tag* tag, QString* reason) {
    if (f.size() < 3) {
        *reason = QStringLiteral("expected name, type, address, count[, station] (%1 fields)")
                      .arg(f.size());
        return false;
    }
    Tag t;
    t.name = f.at(0);
    const QString nameProblem = NameProblem(t.name);
    if (!nameProblem.isEmpty()) {
        *reason = nameProblem;
        return false;
    }
    t.regType = ParseRegType(f.at(1));
    if (t.regType < 0) {
        *reason = QStringLiteral("unknown register type '%1'").arg(f.at(1));
        return false;
    }
    t.addressText = f.at(2);
    if (!ParseAddress(t.regType, t.addressText, &t.address, reason)) return false;
    if (f.size() > 3 && !f.at(3).isEmpty()) {
        bool ok = false;
        t.count = f.at(3).toInt(&ok);
        if (!ok || t.count < 1 || t.count > kMaxCount) {
            *reason = QStringLiteral("count '%1' is not a number from 1 to %2")
                          .arg(f.at(3))
                          .arg(kMaxCount);
            return false;
        }
    }
    // Column 5 is the station, or the data type when the line leaves the station out.
    QString station;
    if (f.size() > 4 && !ParseTagColumns(f.mid(4), &station, &t.valueSpec, reason)) return false;
    if (!station.isEmpty()) {
        bool ok = false;
        t.station = station.toInt(&ok);
        if (!ok || t.station < 0 || t.station > 255) {
            *reason = QStringLiteral("station '%1' is not a number from 0 to 255").arg(station);
            return false;
        }
    }
    if (!CheckCount(&t.valueSpec, IsBitType(t.regType), t.count, reason)) return false;
    (void)perStation;
    {
        // The device's areas have fixed sizes, in station mode as well: a variable must fit in
        // its area (past it, every request would fail, after all its retries).
        int64_t first = 0, words = 0;
        WordRange(t, &first, &words);
        const int area = AreaWords(t.regType);
        if (first + words > area) {
            *reason = QStringLiteral("%1 %2 x %3 ends past the '%4' area (%5 words)")
                          .arg(TypeName(t.regType), t.addressText)
                          .arg(t.count)
                          .arg(QLatin1Char(DeviceCode(t.regType)))
                          .arg(area);
            return false;
        }
    }
    *tag = t;
    return true;
}

} // namespace

bool IsBitType(int regType) {
    return ::IsBitType(regType);
}

bool HasBitDigitAddress(int regType) {
    return IsRegisterType(regType) && FactsOf(regType).bitDigit;
}

QString AddressTextAt(const Tag& tag, int offset) {
    const int64_t a = int64_t(tag.address) + offset;
    if (HasBitDigitAddress(tag.regType)) {
        // Word digits and one hex digit for the bit: bit address 1610 is "100A".
        static const char hex[] = "0123456789ABCDEF";
        return QString::number(a / 16) + QLatin1Char(hex[a % 16]);
    }
    return QString::number(a);
}

char DeviceCode(int regType) {
    return IsRegisterType(regType) ? FactsOf(regType).deviceCode : 0;
}

QString TypeName(int regType) {
    const char code = DeviceCode(regType);
    if (!code) return QString::number(regType);
    return QStringLiteral("%1:%2")
        .arg(QLatin1Char(code))
        .arg(IsBitType(regType) ? QStringLiteral("bit") : QStringLiteral("word"));
}

int ParseRegType(const QString& textIn) {
    const QString text = textIn.trimmed().toLower();
    bool ok = false;
    const int n = text.toInt(&ok, 10);
    if (ok) return IsRegisterType(n) && !text.startsWith(QLatin1Char('+')) ? n : -1;
    const int colon = int(text.indexOf(QLatin1Char(':')));
    if (colon != 1) return -1;
    const QString unit = text.mid(2);
    const bool bit = unit == QStringLiteral("bit");
    if (!bit && unit != QStringLiteral("word")) return -1;
    for (int t = 0; t < kRegisterTypes; ++t)
        if (FactsOf(t).bit == bit && FactsOf(t).deviceCode == text.at(0).toLatin1()) return t;
    return -1;
}

int AreaWords(int regType) {
    return AreaWordsOf(regType);
}

void WordRange(const Tag& tag, int64_t* firstWord, int64_t* words) {
    if (IsBitType(tag.regType)) {
        const int64_t firstBit = tag.address;
        const int64_t lastBit = firstBit + tag.count - 1;
        *firstWord = firstBit / 16;
        *words = lastBit / 16 - firstBit / 16 + 1;
    } else {
        *firstWord = tag.address;
        *words = tag.count;
    }
}

bool ParseAddress(int regType, const QString& text, int* address, QString* reason) {
    const int n = int(text.size());
    const bool wordPlusBit = HasBitDigitAddress(regType);
    // Nine digits keep every value, times 16 plus 15, inside an int.
    if (n == 0 || n > 9 || (wordPlusBit && !AllDigits(text, 0, n - 1)) ||
        (!wordPlusBit && !AllDigits(text, 0, n)) || (wordPlusBit && HexDigit(text.at(n - 1)) < 0)) {
        if (wordPlusBit)
            *reason = QStringLiteral("address '%1' is not word digits and a hex bit digit "
                                     "(e.g. 100A = word 100, bit 10)")
                          .arg(text);
        else if (IsBitType(regType))
            *reason = QStringLiteral("address '%1' is not a decimal bit number").arg(text);
        else
            *reason = QStringLiteral("address '%1' is not a decimal word number").arg(text);
        return false;
    }
    if (wordPlusBit) {
        const int64_t word = n > 1 ? text.left(n - 1).toLongLong() : 0;
        *address = int(word * 16 + HexDigit(text.at(n - 1)));
    } else {
        *address = text.toInt();
    }
    return true;
}

TagFileResult ParseTags(const QString& text, const QString& source, bool perStation) {
    TagFileResult result;
    // Spreadsheets save a byte order mark in front, and in some locales semicolons between
    // the fields: the first line that is not a comment tells.
    const int begin = text.startsWith(QChar(0xFEFF)) ? 1 : 0;
    // The lines are taken one at a time: no list of a million strings. A line ends with LF,
    // CR LF or a CR alone (as old Mac editors save them).
    const QChar* chars = text.constData();
    const int size = int(text.size());
    const auto lineEnd = [&](int from, int* next) {
        int end = from;
        while (end < size && chars[end] != QLatin1Char('\n') && chars[end] != QLatin1Char('\r'))
            ++end;
        *next = end + 1;
        if (end + 1 < size && chars[end] == QLatin1Char('\r') &&
            chars[end + 1] == QLatin1Char('\n'))
            ++*next;
        return end;
    };
    const auto lineAt = [&](int from, int* next) {
        const int end = lineEnd(from, next);
        return text.mid(from, end - from);
    };
    QChar separator = QLatin1Char(',');
    for (int pos = begin, next = 0; pos <= int(text.size()); pos = next) {
        const QString t = lineAt(pos, &next).trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char('#'))) continue;
        if (!t.contains(QLatin1Char(',')) && t.contains(QLatin1Char(';')))
            separator = QLatin1Char(';');
        break;
    }
    bool sawData = false;
    // Lines to make room for: LF (or CR LF) ends, or CR ends where there are no LFs.
    const int lineFeeds = int(text.count(QLatin1Char('\n')));
    const size_t lineCount = size_t(lineFeeds > 0 ? lineFeeds : text.count(QLatin1Char('\r'))) + 1;
    result.tags.reserve(lineCount);
    NameIndex names(result.tags, lineCount);
    int i = -1;
    for (int pos = begin, next = 0; pos <= int(text.size()); pos = next) {
        ++i;
        if (lineEnd(pos, &next) - pos > kMaxLineChars) {
            result.error = QStringLiteral("%1:%2: the line is %3 characters long; a tag line "
                                          "holds at most %4")
                               .arg(source)
                               .arg(i + 1)
                               .arg(lineEnd(pos, &next) - pos)
                               .arg(kMaxLineChars);
            result.tags.clear();
            return result;
        }
        const QString line = lineAt(pos, &next);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#'))) continue;
        bool unterminated = false;
        const QStringList fields = SplitCsv(line, separator, &unterminated);
        if (unterminated) {
            result.error =
                QStringLiteral("%1:%2: a quoted field is not closed (a '\"' is missing)")
                    .arg(source)
                    .arg(i + 1);
            result.tags.clear();
            return result;
        }
        if (!sawData && fields.at(0).compare(QStringLiteral("name"), Qt::CaseInsensitive) == 0) {
            sawData = true; // header line
            continue;
        }
        sawData = true;
        Tag tag;
        QString reason;
        if (!MakeTag(fields, perStation, &tag, &reason)) {
            result.error = QStringLiteral("%1:%2: %3").arg(source).arg(i + 1).arg(reason);
            result.tags.clear();
            return result;
        }
        if (names.FindOrAdd(tag.name, int(result.tags.size())) >= 0) {
            result.error =
                QStringLiteral("%1:%2: duplicate name '%3'").arg(source).arg(i + 1).arg(tag.name);
            result.tags.clear();
            return result;
        }
        tag.source = source;
        tag.line = i + 1;
        result.tags.push_back(std::move(tag));
    }
    return result;
}

namespace {

// Length of the valid UTF-8 sequence at `p` (at most `left` bytes), 0 when it is not valid:
// no overlong forms, no surrogates, nothing above U+10FFFF.
int Utf8Sequence(const unsigned char* p, size_t left) {
    const unsigned c = p[0];
    if (c < 0x80) return 1;
    int n = 0;
    unsigned min = 0, cp = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (left < size_t(n)) return 0;
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

} // namespace

bool KnownTagEncoding(const QString& encoding) {
    const QString e = encoding.toLower();
    return e == QStringLiteral("utf-8") || e == QStringLiteral("utf8") ||
           e == QStringLiteral("latin1") || e == QStringLiteral("latin-1") ||
           e == QStringLiteral("iso-8859-1");
}

TagFileResult ReadTagFile(const QString& path, bool perStation, const QString& encoding) {
    QFile file(path);
    TagFileResult result;
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = QStringLiteral("%1: cannot open: %2").arg(path, file.errorString());
        return result;
    }
    const QByteArray bytes = file.readAll();
    // A line far beyond any tag line is refused before the text is decoded: its copies as
    // text would cost several times the file.
    {
        const char* p = bytes.constData();
        const int size = int(bytes.size());
        int line = 1;
        for (int from = 0; from < size;) {
            int end = from;
            while (end < size && p[end] != '\n' && p[end] != '\r') ++end;
            if (end - from > 4 * kMaxLineChars) { // at most 4 bytes a character in UTF-8
                result.error = QStringLiteral("%1:%2: the line is %3 bytes long; a tag line holds "
                                              "at most %4 characters")
                                   .arg(path)
                                   .arg(line)
                                   .arg(end - from)
                                   .arg(kMaxLineChars);
                return result;
            }
            from = end + (end + 1 < size && p[end] == '\r' && p[end + 1] == '\n' ? 2 : 1);
            ++line;
        }
    }
    const QString e = encoding.toLower();
    QString text;
    if (e == QStringLiteral("utf-8") || e == QStringLiteral("utf8")) {
        // A name is never changed silently: bytes that are not UTF-8 (a file saved as
        // Latin-1, say) are refused where they stand.
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
        const size_t size = size_t(bytes.size());
        int line = 1;
        for (size_t i = 0; i < size;) {
            const int n = Utf8Sequence(p + i, size - i);
            if (n == 0) {
                result.error = QStringLiteral("%1:%2: the text is not UTF-8 (byte 0x%3); save "
                                              "the file as UTF-8, or give --tags-encoding "
                                              "latin1")
                                   .arg(path)
                                   .arg(line)
                                   .arg(p[i], 2, 16, QLatin1Char('0'));
                return result;
            }
            if (p[i] == '\n' || (p[i] == '\r' && (i + 1 == size || p[i + 1] != '\n'))) ++line;
            i += size_t(n);
        }
        text = QString::fromUtf8(bytes);
    } else {
        text = QString::fromLatin1(bytes);
    }
    // Messages name the file as the user gave it.
    result = ParseTags(text, path, perStation);
    if (result.error.isEmpty() && result.tags.empty())
        result.error = QStringLiteral("%1: no variables in the file").arg(path);
    return result;
}

QString NameProblem(const QString& name) {
    if (name.isEmpty()) return QStringLiteral("empty name");
    // Checked first: a name this long is not repeated in the message.
    const int bytes = int(name.toUtf8().size());
    if (bytes > kMaxNameBytes)
        return QStringLiteral("name '%1...' is %2 bytes long; names are at most %3")
            .arg(name.left(16))
            .arg(bytes)
            .arg(kMaxNameBytes);
    for (const QChar c : name) {
        if (c.isSpace())
            return QStringLiteral("name '%1' holds a space; names are one word (use _ or -)")
                .arg(name);
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return QStringLiteral("name holds the control character U+%1")
                .arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return QString();
}

bool ParseTagDefinition(const QString& definition, bool perStation, Tag* tag, QString* reason) {
    return MakeTag(SplitCsv(definition), perStation, tag, reason);
}

bool ParseReference(const QString& text, bool perStation, Tag* tag, QString* reason,
                    int defaultCount) {
    QString base;
    ValueSpec valueSpec;
    if (!SplitTypeSuffix(text, &base, &valueSpec, reason)) return false;
    const int at = int(base.indexOf(QLatin1Char('@')));
    if (at < 0) {
        *reason = QStringLiteral("'%1' is neither a tag name nor TYPE@ADDRESS[:COUNT]").arg(text);
        return false;
    }
    QString rest = base.mid(at + 1);
    // Without a count: the words of the values (a string is one value, commas and all).
    const int units = valueSpec.typeGiven ? UnitsOf(valueSpec.type, valueSpec.stringLength) : 1;
    QString count = QString::number(valueSpec.type == DataType::String ? units : defaultCount * units);
    const int colon = int(rest.indexOf(QLatin1Char(':')));
    if (colon >= 0) {
        count = rest.mid(colon + 1);
        rest = rest.left(colon);
    }
    QStringList fields;
    fields << text << base.left(at) << rest << count;
    if (!MakeTag(fields, perStation, tag, reason)) return false;
    tag->valueSpec = valueSpec;
    return CheckCount(&tag->valueSpec, IsBitType(tag->regType), tag->count, reason);
}

bool LoadTags(const TagSources& o, std::vector<Tag>* tags, QString* error) {
    NameIndex byName(*tags, 64);
    auto add = [&](Tag t) {
        const int first = byName.FindOrAdd(t.name, int(tags->size()));
        if (first >= 0) {
            *error = QStringLiteral("%1: duplicate name '%2' (first in %3)")
                         .arg(t.Where(), t.name, (*tags)[size_t(first)].Where());
            return false;
        }
        // Without station mode every variable is read from --station: a station column that
        // names another would label that station's values as its own.
        if (!o.perStation && t.station >= 0 && t.station != o.station) {
            *error = QStringLiteral("%1: '%2' is on station %3, but without --per-station "
                                    "--binary every variable is read from station %4")
                         .arg(t.Where(), t.name)
                         .arg(t.station)
                         .arg(o.station);
            return false;
        }
        tags->push_back(std::move(t));
        return true;
    };
    for (const QString& file : std::as_const(o.files)) {
        TagFileResult r = ReadTagFile(file, o.perStation, o.encoding);
        if (!r.error.isEmpty()) {
            *error = r.error;
            return false;
        }
        tags->reserve(tags->size() + r.tags.size());
        for (Tag& t : r.tags)
            if (!add(std::move(t))) return false;
    }
    for (const QString& definition : std::as_const(o.definitions)) {
        Tag t;
        QString reason;
        if (!ParseTagDefinition(definition, o.perStation, &t, &reason)) {
            *error = QStringLiteral("--var '%1': %2").arg(definition, reason);
            return false;
        }
        t.source = QStringLiteral("--var '%1'").arg(definition);
        if (!add(std::move(t))) return false;
    }
    return true;
}

} // namespace talvek::runtime
