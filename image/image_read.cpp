// Reads of the register image for the host: its areas (single-station mode) or its station
// blocks (station mode). Reading never changes the image.
#include "image/register_image.h"
#include "protocol/spans.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Blocks fetched ahead of a run of words (a block is 20 bytes: three per cache line and more).
constexpr int64_t kPrefetchAhead = 48;

void ReadAreaBits(const RegisterImage::Area& area, int64_t p, int64_t count, uint8_t* dst) {
    // Bit B is bit B % 8 of byte B / 8 (word B / 16, low byte for bits 0..7). Bits past the end
    // of the area read as 0.
    const int64_t inArea = std::max<int64_t>(0, std::min(count, int64_t(area.size) * 8 - p));
    for (int64_t i = 0; i < inArea; ++i) {
        const int64_t bit = p + i;
        dst[i] = uint8_t((area.bytes[bit >> 3] >> (bit & 7)) & 1);
    }
    std::memset(dst + inArea, 0, std::size_t(count - inArea));
}

void ReadAreaWords(const RegisterImage::Area& area, int64_t p, int64_t count, uint8_t* dst) {
    // The area holds the words as the host wants them, low byte first: one copy of the part
    // inside the area, zeros for the words past its end.
    const int64_t inArea = std::max<int64_t>(0, std::min(count, int64_t(area.size) / 2 - p));
    if (inArea > 0) std::memcpy(dst, area.bytes + 2 * p, std::size_t(2 * inArea));
    std::memset(dst + 2 * inArea, 0, std::size_t(2 * (count - inArea)));
}

void ReadBlockBits(const RegisterImage& image, int station, int regType, int64_t p, int64_t count,
                   uint8_t* dst) {
    // One block per word of the bit range, looked up once per word. Bit B is bit B % 8 of block
    // byte (B % 16) / 8; a word without a block, or a block too short to hold that byte, reads as
    // 0. Reading creates no block: a screen may ask for any station and address, and only what
    // was decoded or written takes memory.
    int64_t word = -1;
    int blk = -1;
    int lastFound = -1;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t bit = p + i; // below 2^32, so bit / 16 fits an int
        if ((bit >> 4) != word) {
            word = bit >> 4;
            blk = image.FindBlockAfter(lastFound, station, regType, int(word));
            if (blk >= 0) lastFound = blk;
        }
        const int n = int((bit & 15) >> 3);
        if (blk < 0) {
            dst[i] = 0;
            continue;
        }
        const StationBlock& block = image.Block(blk);
        dst[i] = block.size > n ? uint8_t((block.bytes[n] >> (bit & 7)) & 1) : 0;
    }
}

void ReadBlockWords(const RegisterImage& image, int station, int regType, int64_t p, int64_t count,
                    uint8_t* dst) {
    // One block per word; a word without a block, or a block with fewer than two bytes, reads
    // as 0, 0, and reading creates no block. Word numbers past INT_MAX cannot name a block:
    // they read as 0, 0.
    const int64_t named = std::max<int64_t>(0, std::min(count, kMaxAddress - p + 1));
    int blk = -1;
    int64_t fetchedUpTo = 0; // words below this have been asked for by PrefetchWords
    for (int64_t i = 0; i < named; ++i) {
        const int previous = blk;
        const int found = image.FindBlockAfter(blk, station, regType, int(p + i));
        if (found >= 0) blk = found;
        if (i == 0 && found >= 0) {
            // The blocks of the words to come most likely follow this one: fetch the lines of
            // the first stretch at once, then keep a stretch ahead.
            for (int64_t a = 1; a < kPrefetchAhead && a < named; a += 3)
                image.PrefetchBlock(blk + a);
        } else if (found != previous + 1 && i + 1 >= fetchedUpTo) {
            // Not a run of consecutive blocks after all: fetch the blocks of the next words
            // wherever they are, 64 at a time.
            image.PrefetchWords(station, regType, p + i + 1, named - i - 1);
            fetchedUpTo = i + 1 + 64;
        } else if (i + kPrefetchAhead < named) {
            image.PrefetchBlock(blk + kPrefetchAhead);
        }
        if (found >= 0 && image.Block(found).size >= 2) {
            dst[2 * i] = image.Block(found).bytes[0];
            dst[2 * i + 1] = image.Block(found).bytes[1];
        } else {
            dst[2 * i] = 0;
            dst[2 * i + 1] = 0;
        }
    }
    std::memset(dst + 2 * named, 0, std::size_t(2 * (count - named)));
}

} // namespace

void ReadImage(RegisterImage& image, bool perVarStation, int station, int regType, int64_t p,
               int64_t count, uint8_t* dst) {
    const bool bits = IsBitType(regType);
    if (!perVarStation) {
        const RegisterImage::Area area = image.AreaFor(regType);
        if (bits)
            ReadAreaBits(area, p, count, dst);
        else
            ReadAreaWords(area, p, count, dst);
    } else if (bits) {
        ReadBlockBits(image, station, regType, p, count, dst);
    } else {
        ReadBlockWords(image, station, regType, p, count, dst);
    }
}
