// Packet capture of the exchanges on one link, as a pcapng (or pcap) file that Wireshark and
// tshark open with the dissector in contrib/wireshark/talvek.lua.
//
// Every record is one packet of link type LINKTYPE_USER0 (147): a 28-byte header, then the
// bytes as they were on the wire. The header says what the bytes are (a request, an answer,
// discarded late bytes) or that a wait ended without them (a timeout), in which framing, over
// which kind of link, and which request they belong to, so a capture from a serial line is read
// as well as one from TCP. docs/capture.md describes the file byte by byte.
//
// Plain C++17 with no Qt, so that the host tool and the simulator can both use it. A Writer may
// be shared between threads: each record is written whole under its lock.
#ifndef TALVEK_CAPTURE_CAPTURE_H
#define TALVEK_CAPTURE_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talvek::capture {

// LINKTYPE_USER0: the first of the link types reserved for private use.
constexpr uint32_t kLinkType = 147;
// Header version and size; a reader skips a longer header of a later version by its length.
constexpr uint8_t kHeaderVersion = 1;
constexpr size_t kHeaderSize = 28;

enum class RecordKind : uint8_t {
    Request = 1,   // the bytes sent to the device
    Answer = 2,    // the bytes received for a request (complete or not)
    Timeout = 3,   // the wait for an answer ended by its time limit; no bytes
    LateBytes = 4, // bytes that came after the wait had ended, discarded unread
    LinkUp = 5,    // the link was opened (or opened again after it was lost); no bytes
    LinkDown = 6,  // the link was lost; no bytes
};

enum class Direction : uint8_t {
    None = 0,       // a timeout
    ToDevice = 1,   // host to device
    FromDevice = 2, // device to host
};

enum class Framing : uint8_t { Unknown = 0, Ascii = 1, Binary = 2 };

enum class LinkKind : uint8_t { Unknown = 0, Tcp = 1, Serial = 2, Simulator = 3 };

// Header flag bits.
constexpr uint8_t kFlagOutcome = 0x01;    // the outcome field holds the driver's result code
constexpr uint8_t kFlagDeviceSide = 0x02; // recorded by the device, not by the host
constexpr uint8_t kFlagResend = 0x04;     // a request sent again after a failed answer

enum class FileFormat { Auto, PcapNg, Pcap };

struct Options {
    FileFormat format = FileFormat::Auto; // Auto: pcap for a name ending in ".pcap", else pcapng
    LinkKind link = LinkKind::Unknown;
    std::string linkName;    // pcapng interface name, e.g. "tcp 127.0.0.1:5020"
    std::string application; // pcapng section's application, e.g. "talvek-host 1.0.0"
    bool deviceSide = false; // the writer records what a device saw (sets kFlagDeviceSide)
    // Clock bases: a record stamped at monotonic time M (µs) gets the wall-clock time
    // wallBaseUs + (M - monotonicBaseUs). Negative: taken from the clocks at Open.
    int64_t monotonicBaseUs = -1;
    int64_t wallBaseUs = -1;
};

struct Record {
    RecordKind kind = RecordKind::Request;
    Framing framing = Framing::Unknown;
    uint32_t sequence = 0;      // the request's number; an answer, timeout or late bytes carry
                                // the number of the request they follow
    uint8_t attempt = 0;        // 0: first sending; n: the n-th resend
    int32_t expectedLength = -1; // the answer length the request waits for; -1 any
    bool hasOutcome = false;
    int32_t outcome = 0;        // the driver's result code for the answer (or for no answer)
    uint32_t elapsedUs = 0;     // answer: round trip; timeout: time waited; late: since the request
    int64_t monotonicUs = -1;   // when it happened (MonotonicUs()); -1: now
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    const char* comment = nullptr; // pcapng: the packet's comment (e.g. which client), or null
};

// Microseconds of the monotonic clock the Writer stamps records with.
int64_t MonotonicUs();

// The 28-byte record header, followed by the record's bytes: the packet data of one record.
std::vector<uint8_t> EncodePacket(const Record& record, LinkKind link, bool deviceSide);

class Writer {
public:
    // Creates (or truncates) `path` and writes the file header. Null with a message in *error
    // when the file cannot be created.
    static std::unique_ptr<Writer> Open(const std::string& path, const Options& options,
                                        std::string* error);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Appends one record and flushes it to the file, so that a capture cut short by a crash or
    // a kill holds every record written before. False once writing has failed (the first
    // failure's message is in Error()); later records are dropped.
    bool Write(const Record& record);
    bool Ok() const;
    std::string Error() const;
    // Records written so far.
    uint64_t Count() const;

private:
    Writer(std::FILE* file, const Options& options, FileFormat format);
    bool WriteHeaderLocked();
    bool PutLocked(const std::vector<uint8_t>& bytes);

    mutable std::mutex mutex_;
    std::FILE* file_;
    Options options_;
    FileFormat format_;
    std::string error_;
    uint64_t count_ = 0;
};

} // namespace talvek::capture

#endif
