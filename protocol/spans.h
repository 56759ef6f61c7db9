// Address ranges as requests carry them: the largest address a record can hold, the words a
// bit range touches, and the cutting of a range into request-sized pieces. Used by the read
// plan, the once-read adds and the host's writes alike.
#ifndef TALVEK_SPANS_H
#define TALVEK_SPANS_H

#include <algorithm>
#include <cstdint>
#include <limits>

// The largest bit or word address a request record can carry.
constexpr int64_t kMaxAddress = std::numeric_limits<int32_t>::max();

// How a bit range's word count is rounded.
enum class BitSpanEnd {
    Touched,     // the words the bits touch (the rounded-up quotient)
    PlusOneWord, // bits / 16 + 1: one word more than that when the bits end on a word
                 // boundary, as station-mode plans and once-reads ask
};

struct WordSpan {
    int64_t start;
    int64_t words;
};

// Words of bits bitAddress .. bitAddress + count - 1 (bitAddress not negative; bit address is
// word * 16 + bit). Computed wide: a count the host gave near the int range does not overflow.
inline WordSpan BitWordSpan(int64_t bitAddress, int64_t count, BitSpanEnd end) {
    const int64_t bits = (bitAddress & 15) + count;
    const int64_t words =
        end == BitSpanEnd::PlusOneWord ? bits / 16 + 1 : bits / 16 + (bits % 16 != 0 ? 1 : 0);
    return {bitAddress >> 4, words};
}

// The range start .. start + length - 1 (start not negative) cut into pieces of at most m
// (m >= 1), in address order: m each but the last, which takes the remainder. A piece whose
// start would pass kMaxAddress is not made: its address could not be carried by a record.
// Piece k starts at offset k * m from start.
class PieceRange {
public:
    struct Piece {
        int64_t offset; // from the range's start
        int64_t length;
    };
    class iterator {
    public:
        iterator(const PieceRange* range, int64_t k) : range_(range), k_(k) {}
        Piece operator*() const { return range_->At(k_); }
        iterator& operator++() {
            ++k_;
            return *this;
        }
        bool operator!=(const iterator& o) const { return k_ != o.k_; }

    private:
        const PieceRange* range_;
        int64_t k_;
    };

    PieceRange(int64_t start, int64_t length, int64_t m) : start_(start), length_(length), m_(m) {}

    // Number of pieces.
    int64_t Count() const {
        if (length_ <= 0 || start_ > kMaxAddress) return 0;
        return std::min((length_ + m_ - 1) / m_, (kMaxAddress - start_) / m_ + 1);
    }
    Piece At(int64_t k) const { return {k * m_, std::min(m_, length_ - k * m_)}; }
    // Offsets of the pieces lie below this.
    int64_t EndOffset() const {
        return std::max<int64_t>(0, std::min(length_, kMaxAddress - start_ + 1));
    }

    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, Count()); }

private:
    int64_t start_;
    int64_t length_;
    int64_t m_;
};

#endif
