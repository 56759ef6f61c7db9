// The session's side of tag readings (tag_readings.h): the block size that keeps typed values
// whole, taking a good answer's tags out of the image, and how a cut write that was not
// finished is reported.
#include "session.h"

#include "protocol/frames.h"

#include <algorithm>

namespace talvek::runtime {

// Integer division rounds the binary limit down, so an answer of that many words still fits: a
// bound of 4 N + 5 bytes turned round to give N.
int Session::MaxReadWords(bool binary) {
    // ASCII: the byte count field holds 2 N in two hex digits (2 x 127 = 254). Binary: the
    // count has two bytes; the answer (4 N + 5 bytes) must fit the answer buffer.
    return binary ? int(std::min<int64_t>(kMaxBinaryCount, (kMaxAnswer - 5) / 4)) : 127;
}

// Raises the block size to the longest value-carrying tag, but not past what one read request can
// carry, and never below what was asked. With 64 asked and ASCII framing, a tag of 100 words gives
// 100; one of 200 words gives 127 and counts as too long.
void Session::SizeBlock() {
    const int asked = std::max(1, settings_.blockWords);
    const int frame = MaxReadWords(settings_.binary);
    // The longest tag whose values span several words: a value must come from one answer.
    int longest = -1;
    int64_t longestWords = 0;
    int tooLong = 0;
    for (size_t i = 0; i < tags_.size(); ++i) {
        const Tag& t = tags_[i];
        // Bits and values of one word cannot be torn between two answers, so they have no say in
        // the block size.
        if (!t.Typed() || IsBitType(t.regType) ||
            UnitsOf(t.valueSpec.type, t.valueSpec.stringLength) < 2)
            continue;
        int64_t first = 0, words = 0;
        WordRange(t, &first, &words);
        if (words > frame) ++tooLong;
        if (words > longestWords) {
            longestWords = words;
            longest = int(i);
        }
    }
    int m = asked;
    if (longestWords > asked) m = int(std::max<int64_t>(asked, std::min<int64_t>(longestWords, frame)));
    settings_.blockWords = m;
    QStringList notes;
    // Called only when some tag was longer than the asked size or the frame, so longest is a real
    // index by then and not -1.
    const auto describe = [&](int i) {
        const Tag& t = tags_[size_t(i)];
        return QStringLiteral("%1 (%2, %3 words)")
            .arg(t.name, DataTypeName(t.valueSpec.type, t.valueSpec.stringLength))
            .arg(t.count);
    };
    if (m > asked)
        notes << QStringLiteral("block size raised from %1 to %2 words, so that each value of "
                                "several words is read and written in one request (longest: %3)")
                     .arg(asked)
                     .arg(m)
                     .arg(describe(longest));
    if (tooLong > 0)
        notes << QStringLiteral("%1 variable%2 longer than one read request of the %3 framing "
                                "carries (%4 words), the longest %5: read in several requests "
                                "back to back, written in several")
                     .arg(tooLong)
                     .arg(tooLong == 1 ? QString() : QStringLiteral("s"))
                     .arg(settings_.binary ? QStringLiteral("binary") : QStringLiteral("ASCII"))
                     .arg(frame)
                     .arg(describe(longest));
    blockNote_ = notes.join(QStringLiteral("; "));

    // Places stand in the order of tags_, because the tag number that readings_ hands back to
    // FetchUnits is used as an index into tags_.
    std::vector<TagReadings::Place> places(tags_.size());
    for (size_t i = 0; i < tags_.size(); ++i) {
        const Tag& t = tags_[i];
        TagReadings::Place& p = places[i];
        // Keyed as the plan entries are (KeyOf).
        p.area = AreaKey(t.regType);
        p.station = StationKey(StationOf(t));
        WordRange(t, &p.firstWord, &p.words);
        p.bits = IsBitType(t.regType);
        p.firstBit = t.address;
        p.units = std::max(0, t.count);
    }
    readings_.Build(places, m);
}

// Turns the answered request into the area, station and address range that SizeBlock keyed the
// places by. The callback gets a tag's units from the driver's image when readings_ asks for them.
void Session::TakeReadings(const VarInfo& v) {
    const PlanKey k = KeyOf(v);
    readings_.Answered(k.area, k.station, k.address, k.count, NowMs(), stats_.passes.load(),
                       [this](int tag, std::vector<uint16_t>* units) {
                           return FetchUnits(tag, units);
                       });
}

bool Session::FetchUnits(int tag, std::vector<uint16_t>* units) {
    const Tag& t = tags_[size_t(tag)];
    const bool bits = IsBitType(t.regType);
    const int n = std::max(0, t.count);
    // The buffer holds one byte per bit but two per word: 3 bits take 3 bytes, 3 words take 6.
    const int bytes = bits ? n : 2 * n;
    // The buffer is kept between calls and resized only when the length differs; a stale length
    // would not match the count n passed below.
    if (fetch_.size() != bytes) fetch_.resize(bytes);
    if (api_.GetRegisterData(&t.name, t.regType, &t.addressText, StationOf(t), &fetch_, n) != 1)
        return false;
    UnitsFromBytes(bits, fetch_, units);
    return true;
}

QString Session::WriteFailure(Operation* op, const QString& why) const {
    // Only a write that stopped between its first and last unit is reported as partly done. With
    // nothing reached, or everything, the plain reason stands and the operation is not marked.
    if (op->tag < 0 || op->reached <= 0 || op->reached >= op->units) return why;
    op->partlyWritten = true;
    const Tag& t = tags_[size_t(op->tag)];
    if (IsBitType(t.regType))
        return QStringLiteral("%1: the first %2 of %3 bits reached the device, the rest not "
                              "confirmed (%4)")
            .arg(QLatin1String(Operation::kPartlyWritten))
            .arg(op->reached)
            .arg(op->units)
            .arg(why);
    const QChar letter = QLatin1Char(DeviceCode(t.regType));
    const auto range = [&](int64_t from, int64_t to) {
        return from == to ? QStringLiteral("%1:%2").arg(letter).arg(from)
                          : QStringLiteral("%1:%2..%1:%3").arg(letter).arg(from).arg(to);
    };
    // The range starts at the operation's offset within the tag. For address 100, offset 4, 10
    // units and 6 reached, the words are 104..109 reached and 110..113 not confirmed.
    const int64_t first = int64_t(t.address) + op->offset;
    return QStringLiteral("%1: words %2 reached the device, %3 not confirmed (%4)")
        .arg(QLatin1String(Operation::kPartlyWritten), range(first, first + op->reached - 1),
             range(first + op->reached, first + op->units - 1), why);
}

} // namespace talvek::runtime
