// A small in-process model of the device for end-to-end tests. It has its own frame parser and
// answer encoder (nothing of the driver's codec is used), so the tests check the driver against
// an independent reading of the wire format.
//
// Requests understood:
//   ASCII:  STX, letter r/w/o/n, device code, address (6 hex: byte address, low byte first),
//           byte count (2 hex), [w: 4 hex per word], checksum (2 hex, byte sum of 1..L-4), ETX.
//   binary: length byte, ownerId, writeFlag, reqKind, station, regType(2), address(4),
//           count(2), auxA(4), auxB(4), [write data], sum byte over everything before it.
// Answers: first byte, body, two upper-case checksum characters over bytes 1..L-4, last byte.
// A read answer of N words is 4N + 5 bytes, data from index 2, four hex characters per word,
// low byte first; a write answer is 5 bytes.
#ifndef TALVEK_TESTS_DEVICE_MODEL_H
#define TALVEK_TESTS_DEVICE_MODEL_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

class DeviceModel {
public:
    // Station that ASCII frames (which carry no station) talk to.
    int asciiStation = 1;
    // Stations that do not answer at all.
    std::set<int> offline;
    // The next this many answers carry a wrong checksum.
    int corruptAnswers = 0;
    // Requests seen, by kind.
    int reads = 0, writes = 0, rejected = 0;

    // ---- memory: bytes per (station, device code), words low byte first ----
    uint8_t Byte(int station, char code, int64_t byteAddress) const {
        auto it = memory.find(Key(station, code, byteAddress));
        return it == memory.end() ? 0 : it->second;
    }
    void SetByte(int station, char code, int64_t byteAddress, uint8_t v) {
        memory[Key(station, code, byteAddress)] = v;
    }
    uint16_t Word(int station, char code, int64_t word) const {
        return uint16_t(Byte(station, code, 2 * word) | Byte(station, code, 2 * word + 1) << 8);
    }
    void SetWord(int station, char code, int64_t word, uint16_t v) {
        SetByte(station, code, 2 * word, uint8_t(v & 0xFF));
        SetByte(station, code, 2 * word + 1, uint8_t(v >> 8));
    }
    bool Bit(int station, char code, int64_t bit) const {
        return (Word(station, code, bit / 16) >> (bit % 16)) & 1;
    }
    void SetBit(int station, char code, int64_t bit, bool on) {
        uint16_t w = Word(station, code, bit / 16);
        const uint16_t mask = uint16_t(1u << (bit % 16));
        w = on ? uint16_t(w | mask) : uint16_t(w & ~mask);
        SetWord(station, code, bit / 16, w);
    }

    // Device code of a register type as the device knows it (binary frames carry the type).
    static char CodeOfType(int regType) {
        static const char codes[] = "hijkn"
                                    "alm"
                                    "hijkn"
                                    "abco";
        return regType >= 0 && regType <= 16 ? codes[regType] : 0;
    }

    // The answer to one request, or nothing (an empty string) when the device stays silent.
    std::string Answer(const std::string& frame) {
        if (frame.size() >= 14 && uint8_t(frame[0]) == 0x02 && uint8_t(frame.back()) == 0x03 &&
            std::string("rwon").find(frame[1]) != std::string::npos)
            return AnswerAscii(frame);
        return AnswerBinary(frame);
    }

private:
    std::map<std::pair<uint64_t, int64_t>, uint8_t> memory;

    static std::pair<uint64_t, int64_t> Key(int station, char code, int64_t byteAddress) {
        return {uint64_t(uint32_t(station)) << 8 | uint8_t(code), byteAddress};
    }

    static int Nibble(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Two hex characters at s[i], s[i + 1]; -1 when they are not upper-case hex.
    static int HexByte(const std::string& s, std::size_t i) {
        if (i + 1 >= s.size()) return -1;
        const int hi = Nibble(s[i]), lo = Nibble(s[i + 1]);
        return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    }
    static void PutHex(std::string& out, unsigned byte) {
        const char* digits = "0123456789ABCDEF";
        out += digits[(byte >> 4) & 15];
        out += digits[byte & 15];
    }

    // first byte, body, checksum over the body, last byte
    std::string Frame(const std::string& body) {
        unsigned sum = 0;
        for (char c : body) sum += uint8_t(c);
        std::string out(1, '\x02');
        out += body;
        if (corruptAnswers > 0) {
            --corruptAnswers;
            sum += 1;
        }
        PutHex(out, sum & 0xFF);
        out += '\x03';
        return out;
    }
    std::string ReadAnswer(int station, char code, int64_t firstWord, int64_t words) {
        ++reads;
        std::string body = "A";
        for (int64_t w = 0; w < words; ++w) {
            const uint16_t v = Word(station, code, firstWord + w);
            PutHex(body, v & 0xFF); // low byte first
            PutHex(body, v >> 8);
        }
        return Frame(body);
    }
    std::string WriteAnswer() {
        ++writes;
        return Frame("A");
    }

    std::string AnswerAscii(const std::string& f) {
        const std::size_t n = f.size();
        unsigned sum = 0;
        for (std::size_t i = 1; i + 3 < n; ++i) sum += uint8_t(f[i]);
        if (HexByte(f, n - 3) != int(sum & 0xFF)) return Reject();
        if (offline.count(asciiStation)) return std::string();
        const char code = f[2];
        const int a0 = HexByte(f, 3), a1 = HexByte(f, 5), a2 = HexByte(f, 7);
        const int bytes = HexByte(f, 9);
        if (a0 < 0 || a1 < 0 || a2 < 0 || bytes < 0) return Reject();
        const int64_t byteAddress = a0 | a1 << 8 | a2 << 16;
        switch (f[1]) {
        case 'r': {
            const int64_t words = (bytes == 0 ? 256 : bytes) / 2;
            if (n != 14) return Reject();
            return ReadAnswer(asciiStation, code, byteAddress / 2, words);
        }
        case 'w': {
            const int64_t words = (int64_t(n) - 14) / 4;
            if ((n - 14) % 4 != 0) return Reject();
            for (int64_t w = 0; w < words; ++w) {
                const int lo = HexByte(f, std::size_t(11 + 4 * w));
                const int hi = HexByte(f, std::size_t(13 + 4 * w));
                if (lo < 0 || hi < 0) return Reject();
                SetWord(asciiStation, code, byteAddress / 2 + w, uint16_t(lo | hi << 8));
            }
            return WriteAnswer();
        }
        case 'o':
        case 'n': {
            if (n != 16) return Reject();
            const int mlo = bytes, mhi = HexByte(f, 11);
            if (mhi < 0) return Reject();
            const uint16_t mask = uint16_t(mlo | mhi << 8);
            uint16_t w = Word(asciiStation, code, byteAddress / 2);
            w = f[1] == 'o' ? uint16_t(w | mask) : uint16_t(w & mask);
            SetWord(asciiStation, code, byteAddress / 2, w);
            return WriteAnswer();
        }
        }
        return Reject();
    }

    static int64_t BigEndian(const std::string& f, std::size_t at, int width) {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i) v = v << 8 | uint8_t(f[at + std::size_t(i)]);
        // sign-extend to the field width
        const uint64_t sign = uint64_t(1) << (8 * width - 1);
        return int64_t((v ^ sign) - sign);
    }

    std::string AnswerBinary(const std::string& f) {
        const std::size_t n = f.size();
        if (n < 22 || uint8_t(f[0]) != (n & 0xFF)) return Reject();
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < n; ++i) sum += uint8_t(f[i]);
        if ((sum & 0xFF) != uint8_t(f[n - 1])) return Reject();
        const int writeFlag = uint8_t(f[2]);
        const int station = uint8_t(f[4]);
        const int regType = int(BigEndian(f, 5, 2));
        const int64_t address = BigEndian(f, 7, 4);
        const int64_t count = BigEndian(f, 11, 2);
        const char code = CodeOfType(regType);
        if (offline.count(station)) return std::string();
        if (!code) return Reject();
        const std::string data = f.substr(21, n - 22);
        if (writeFlag == 0) return ReadAnswer(station, code, address, count);
        if (writeFlag != 1) return Reject();
        if (regType <= 7) {
            for (std::size_t i = 0; i < data.size(); ++i)
                SetBit(station, code, address + int64_t(i), data[i] == 1);
        } else {
            for (std::size_t w = 0; 2 * w + 1 < data.size(); ++w)
                SetWord(station, code, address + int64_t(w),
                        uint16_t(uint8_t(data[2 * w]) | uint8_t(data[2 * w + 1]) << 8));
        }
        return WriteAnswer();
    }

    std::string Reject() {
        ++rejected;
        return std::string();
    }
};

#endif
