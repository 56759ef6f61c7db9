// Fuzz entry points. Each takes arbitrary bytes and must never crash, hang or touch memory it
// does not own; invariant violations abort. They are built into libFuzzer binaries (clang) and
// into the replay test that runs the committed corpus and every kept finding with the ordinary
// tests.
#ifndef TALVEK_FUZZ_TARGETS_H
#define TALVEK_FUZZ_TARGETS_H

#include <cstddef>
#include <cstdint>

class Talvek_CPU;

int FuzzAnswer(const uint8_t* data, size_t size);
int FuzzAddress(const uint8_t* data, size_t size);
int FuzzPlan(const uint8_t* data, size_t size);
int FuzzRegisterAccess(const uint8_t* data, size_t size);
int FuzzSimFramer(const uint8_t* data, size_t size);
int FuzzApi(const uint8_t* data, size_t size);
int FuzzModbusServer(const uint8_t* data, size_t size);
int FuzzTagWrite(const uint8_t* data, size_t size);
int FuzzGatewayConfig(const uint8_t* data, size_t size);
int FuzzConsoleWrite(const uint8_t* data, size_t size);
int FuzzSparkplugCommand(const uint8_t* data, size_t size);

// Marks harness code (input decoding, models, checks) that the fuzzer's coverage should not
// count: only the driver's own code guides the search, and each input costs less to score.
#if defined(__clang__)
#define FUZZ_HARNESS __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_HARNESS
#endif

// Reads fuzz input bytes as little values; returns zeros once the input is used up.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    FUZZ_HARNESS uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    FUZZ_HARNESS int32_t Int32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(Byte()) << (8 * i);
        return int32_t(v);
    }
    // A small value most of the time, any int now and then: reaches both normal paths and edges.
    FUZZ_HARNESS int32_t SmallOrAny(int32_t smallRange) {
        const uint8_t sel = Byte();
        if (sel < 200) return int32_t(Byte() % (smallRange > 0 ? smallRange : 1));
        if (sel < 230) return -int32_t(Byte());
        return Int32();
    }
    size_t Remaining() const { return size_ - pos_; }
    const uint8_t* Rest() const { return data_ + pos_; }
    FUZZ_HARNESS void Skip(size_t n) { pos_ = n > Remaining() ? size_ : pos_ + n; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A driver constructed fresh for one input, in storage that every input reuses: the object is
// large (its register image), and allocating it anew for each input would make the allocator,
// not the driver, the main cost of a run.
class FreshDriver {
public:
    FreshDriver();
    ~FreshDriver();
    FreshDriver(const FreshDriver&) = delete;
    FreshDriver& operator=(const FreshDriver&) = delete;
    Talvek_CPU* operator->() const { return driver_; }
    Talvek_CPU& operator*() const { return *driver_; }

private:
    Talvek_CPU* driver_;
};

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) FuzzFail(#cond, __FILE__, __LINE__);                                          \
    } while (0)
[[noreturn]] void FuzzFail(const char* what, const char* file, int line);

#endif
