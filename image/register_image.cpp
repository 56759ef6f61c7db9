#include "register_image.h"

#include "talvek_cpu.h"

#include <cstring>

RegisterImage::RegisterImage() {
    std::memset(h, 0, sizeof h);
    std::memset(i, 0, sizeof i);
    std::memset(j, 0, sizeof j);
    std::memset(k, 0, sizeof k);
    std::memset(n, 0, sizeof n);
    std::memset(o, 0, sizeof o);
    std::memset(a, 0, sizeof a);
    std::memset(b, 0, sizeof b);
    std::memset(c, 0, sizeof c);
    std::memset(l, 0, sizeof l);
    std::memset(m, 0, sizeof m);
}

RegisterImage::Area RegisterImage::AreaFor(int regType) {
    switch (regType) {
    case 0: case 8: return {h, int32_t(sizeof h)};
    case 1: case 9: return {i, int32_t(sizeof i)};
    case 2: case 10: return {j, int32_t(sizeof j)};
    case 3: case 11: return {k, int32_t(sizeof k)};
    case 4: case 12: return {n, int32_t(sizeof n)};
    case 5: case 13: return {a, int32_t(sizeof a)};
    case 6: return {l, int32_t(sizeof l)};
    case 7: return {m, int32_t(sizeof m)};
    case 14: return {b, int32_t(sizeof b)};
    case 15: return {c, int32_t(sizeof c)};
    case 16: return {o, int32_t(sizeof o)};
    default: return {nullptr, 0};
    }
}

int RegisterImage::FindOrCreateBlock(int station, int regType, int wordAddress) {
    const StationBlockKey key{station, regType, wordAddress};
    auto found = blockIndex.find(key);
    if (found != blockIndex.end()) return found->second;
    const int32_t index = int32_t(stationBlocks.size());
    stationBlocks.push_back(StationBlock{station, regType, wordAddress, 4, {0, 0, 0, 0}});
    blockIndex.emplace(key, index);
    return index;
}

void WriteThroughImage(const VarInfo& var, bool perVarStation, RegisterImage& image) {
    const int64_t count = var.count;
    const int64_t dataSize = var.data.size();
    const uint8_t* data = reinterpret_cast<const uint8_t*>(var.data.constData());
    const bool bitType = var.regType >= 0 && var.regType <= 7;
    const bool wordType = var.regType >= 8 && var.regType <= 15; // type 16 is never mirrored

    if (!perVarStation) {
        const RegisterImage::Area area = image.AreaFor(var.regType);
        if (!area.bytes) return;
        if (bitType) {
            // Only data bytes that exist can write a bit; the rest of the count is skipped.
            const int64_t n = count < dataSize ? count : dataSize;
            for (int64_t i = 0; i < n; ++i) {
                const int64_t bit = int64_t(var.address) + i;
                if (bit < 0) continue;
                // bit b of the area: byte (b / 16) * 2 + (b % 16) / 8, bit b % 8 of that byte
                const int64_t byte = (bit >> 4) * 2 + ((bit & 15) >> 3);
                if (byte >= area.size) break;
                const uint8_t mask = uint8_t(1u << (bit & 7));
                if (data[i] == 1)
                    area.bytes[byte] |= mask;
                else
                    area.bytes[byte] &= uint8_t(~mask);
            }
        } else if (wordType) {
            const int64_t n = count < dataSize / 2 ? count : dataSize / 2;
            for (int64_t k = 0; k < n; ++k) {
                const int64_t word = int64_t(var.address) + k;
                if (word < 0) continue;
                if (word * 2 + 1 >= area.size) break;
                area.bytes[word * 2] = data[2 * k];
                area.bytes[word * 2 + 1] = data[2 * k + 1];
            }
        }
        return;
    }

    if (bitType) {
        for (int64_t i = 0; i < count; ++i) {
            // Word and bit of a bit address, computed wide: the address plus the offset may
            // leave the int range, and the block key is cut back to 32 bits like the address.
            const int64_t bit = int64_t(var.address) + i;
            const int32_t word = int32_t(bit >> 4);
            const int blk = image.FindOrCreateBlock(var.station, var.regType, word);
            StationBlock& block = image.Block(blk);
            if (block.size < 2 || i >= dataSize) continue;
            const int byte = int((bit & 15) >> 3);
            const uint8_t mask = uint8_t(1u << (bit & 7));
            if (data[i] == 1)
                block.bytes[byte] |= mask;
            else if (data[i] == 0)
                block.bytes[byte] &= uint8_t(~mask);
        }
    } else if (wordType) {
        for (int64_t k = 0; k < count; ++k) {
            if (2 * k + 1 >= dataSize) break;
            const int32_t word = int32_t(int64_t(var.address) + k);
            StationBlock& block = image.Block(image.FindOrCreateBlock(var.station, var.regType, word));
            block.bytes[0] = data[2 * k];
            block.bytes[1] = data[2 * k + 1];
            block.size = 2;
        }
    }
}
