// A small device for the host tool's tests: answers the ASCII and binary request frames from a
// memory of its own, over a loopback TCP socket, with faults on demand.
#ifndef TALVEK_HOST_TEST_DEVICE_H
#define TALVEK_HOST_TEST_DEVICE_H

#include <QtCore/QByteArray>

#include <QtCore/QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace talvek::host::test {

// Answers whole request frames one at a time. A server below receives bytes on its own thread,
// cuts them into frames with a FrameSplitter and passes each to Answer, while the test sets memory
// and faults from its thread; hence the mutex around the memory and the atomic counters.
class TestDevice {
public:
    // Faults: the next N requests get no answer / a wrong checksum.
    std::atomic<int> silentNext{0};
    // A request that gets no answer does not use this up: with silentNext and badChecksumNext both
    // 1, the first request is met with silence and the second with a wrong checksum.
    std::atomic<int> badChecksumNext{0};
    // Every request gets no answer while set.
    std::atomic<bool> offline{false};
    // Counts every request that arrives, including those left without an answer.
    std::atomic<int> requests{0};

    void SetWord(char code, int word, uint16_t value, int station = 1) {
        std::lock_guard<std::mutex> l(m_);
        mem_[{station, code}][word] = value;
    }
    // A word that was never set reads as 0, because the map creates it on first access.
    uint16_t Word(char code, int word, int station = 1) {
        std::lock_guard<std::mutex> l(m_);
        return mem_[{station, code}][word];
    }

    // The answer to one request frame; empty for no answer.
    QByteArray Answer(const QByteArray& f) {
        ++requests;
        // This comes before any decoding, so an unanswered write changes no memory. While offline
        // is set, silentNext is not counted down.
        if (offline || (silentNext > 0 && silentNext-- > 0)) return {};
        // Held until the answer is built, so a SetWord from the test falls before or after a whole
        // request, never between two words of one read.
        std::lock_guard<std::mutex> l(m_);
        QByteArray body;
        if (f.size() >= 14 && f.at(0) == '\x02') {
            const char cmd = f.at(1), code = f.at(2);
            // The address is three hex pairs, low byte first, and counts bytes: "C80000" is 200,
            // which is word 100 after the division by 2 below.
            const int addr = Byte(f, 3) | Byte(f, 5) << 8 | Byte(f, 7) << 16;
            auto& area = mem_[{1, code}]; // ASCII requests carry no station: station 1
            if (cmd == 'r') {
                // The count is in bytes too: "04" reads two words.
                const int words = Byte(f, 9) / 2;
                for (int i = 0; i < words; ++i) Put(body, area[addr / 2 + i]);
            } else if (cmd == 'w') {
                const int words = Byte(f, 9) / 2;
                for (int i = 0; i < words; ++i)
                    area[addr / 2 + i] = uint16_t(Byte(f, 11 + 4 * i) | Byte(f, 13 + 4 * i) << 8);
            } else if (cmd == 'o' || cmd == 'n') {
                // For 'o' the mask holds the bits to set, for 'n' the bits to keep: 'n' with
                // 0xFFFE turns 5 into 4.
                const int mask = Byte(f, 9) | Byte(f, 11) << 8;
                uint16_t& w = area[addr / 2];
                w = cmd == 'o' ? uint16_t(w | mask) : uint16_t(w & mask);
            }
        } else if (f.size() >= 22) {
            const bool write = f.at(2) != 0;
            const int station = uint8_t(f.at(4));
            // Header fields of a binary frame have the high byte first, unlike the data words from
            // byte 21 on.
            const int type = uint8_t(f.at(5)) << 8 | uint8_t(f.at(6));
            const int addr = int(uint8_t(f.at(7)) << 24 | uint8_t(f.at(8)) << 16 |
                                 uint8_t(f.at(9)) << 8 | uint8_t(f.at(10)));
            const int count = uint8_t(f.at(11)) << 8 | uint8_t(f.at(12));
            // The type is an index into this string. Letters such as h occur at 0 and at 8, so bit
            // writes and word accesses reach the same area; a type above 16 goes to the area '?'
            // instead of past the end.
            static const char codes[] = "hijknalmhijknabco";
            const char code = type >= 0 && type <= 16 ? codes[type] : '?';
            auto& area = mem_[{station, code}];
            if (!write) {
                for (int i = 0; i < count; ++i) Put(body, area[addr + i]);
            } else if (type <= 7) {
                // For these types the address of a write counts bits: 35 is bit 3 of word 2. A
                // data byte of 1 sets the bit, any other value clears it.
                uint16_t& w = area[addr / 16];
                if (f.at(21) == 1)
                    w = uint16_t(w | (1u << (addr % 16)));
                else
                    w = uint16_t(w & ~(1u << (addr % 16)));
            } else {
                for (int i = 0; i < count; ++i)
                    area[addr + i] =
                        uint16_t(uint8_t(f.at(21 + 2 * i)) | uint8_t(f.at(22 + 2 * i)) << 8);
            }
        }
        QByteArray a;
        a.append('\x02');
        a.append('A');
        a.append(body);
        // The sum leaves out the STX and keeps its low eight bits as two hex digits. An answer
        // without data sums just 'A', 0x41, and ends in "41"; with the fault it ends in "42".
        int sum = 0;
        for (int i = 1; i < int(a.size()); ++i) sum += uint8_t(a.at(i));
        if (badChecksumNext > 0 && badChecksumNext-- > 0) sum += 1;
        a.append(Hex(sum >> 4));
        a.append(Hex(sum));
        a.append('\x03');
        return a;
    }

private:
    // Expects 0-9 and capital A-F; a small 'a' would give 42.
    static int Nib(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }
    static int Byte(const QByteArray& f, int i) { return Nib(f.at(i)) << 4 | Nib(f.at(i + 1)); }
    static char Hex(int v) { return "0123456789ABCDEF"[v & 15]; }
    // Writes the low byte first, in the order Answer decodes the words of a 'w' request: 0x1234
    // becomes "3412".
    static void Put(QByteArray& b, uint16_t w) {
        b.append(Hex(w >> 4));
        b.append(Hex(w));
        b.append(Hex(w >> 12));
        b.append(Hex(w >> 8));
    }
    std::mutex m_;
    // Keyed by station and area letter, then by word index, so areas need no size set up in
    // advance.
    std::map<std::pair<int, char>, std::map<int, uint16_t>> mem_;
};

// Cuts a byte stream into request frames: ASCII frames run from STX to ETX, binary frames
// carry their length in their first byte.
class FrameSplitter {
public:
    // A chunk may end inside a frame or hold several. The rest stays in buf_ for the next call: 10
    // bytes of a 22-byte frame call nothing, the other 12 complete it.
    template <typename F> void Feed(const char* data, int n, F onFrame) {
        buf_.append(data, n);
        for (;;) {
            int len = 0;
            if (buf_.isEmpty()) return;
            if (buf_.at(0) == '\x02') {
                const int etx = int(buf_.indexOf('\x03'));
                if (etx < 0) return;
                len = etx + 1;
            } else {
                len = uint8_t(buf_.at(0));
                // With an impossible length the next frame's start is unknown, so everything
                // buffered is dropped. As 2 is below 22, a leading STX cannot be a binary length.
                if (len < 22) {
                    buf_.clear();
                    return;
                }
                if (int(buf_.size()) < len) return;
            }
            const QByteArray frame = buf_.left(len);
            buf_.remove(0, len);
            onFrame(frame);
        }
    }

private:
    QByteArray buf_;
};

// Serves a TestDevice on 127.0.0.1 at an ephemeral port, one client at a time.
class TcpDeviceServer {
public:
    // The port is left at 0 for the system to choose, and getsockname then reads it back. The
    // socket listens before the constructor returns, so a client may connect at once. The device
    // is not owned and must outlive the server.
    explicit TcpDeviceServer(TestDevice* device) : device_(device) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 4);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    // The thread is joined before its socket is closed. Its polls wait at most 20 ms, so it soon
    // sees stop_.
    ~TcpDeviceServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    // Drops the current connection (the client must connect again).
    std::atomic<bool> dropClient{false};
    std::atomic<int> connections{0};

private:
    void Run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const int c = ::accept(listen_, nullptr, nullptr);
            if (c < 0) continue;
            ++connections;
            Serve(c);
            ::close(c);
        }
    }
    void Serve(int c) {
        // A new splitter for each connection, so half a frame from a dropped client is not joined
        // to the next one's bytes.
        FrameSplitter frames;
        char tmp[4096];
        while (!stop_) {
            // The exchange clears the flag, so one setting drops one connection; set with no
            // client connected, it drops the next one.
            if (dropClient.exchange(false)) return;
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            frames.Feed(tmp, int(n), [&](const QByteArray& frame) {
                const QByteArray answer = device_->Answer(frame);
                // An empty answer sends nothing and leaves the client to its timeout. MSG_NOSIGNAL
                // keeps a client that has gone from ending the test process with SIGPIPE.
                if (!answer.isEmpty())
                    ::send(c, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
            });
        }
    }
    TestDevice* device_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Serves a TestDevice on the master side of a pseudo-terminal; the tool opens the slave side
// as its serial port.
class PtyDeviceServer {
public:
    explicit PtyDeviceServer(TestDevice* device) : device_(device) {
        char name[128] = {};
        // On failure the thread is not started and device() stays empty, which is why the
        // destructor checks each member.
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        termios t{};
        tcgetattr(slave_, &t);
        // Without raw mode the terminal would echo bytes, translate line ends and hold input back
        // until a newline, which breaks the frames.
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        name_ = QString::fromLocal8Bit(name);
        thread_ = std::thread([this] { Run(); });
    }
    ~PtyDeviceServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    // The serial device the tool opens; empty when no pseudo-terminal could be made.
    QString device() const { return name_; }

private:
    void Run() {
        FrameSplitter frames;
        char tmp[4096];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const ssize_t n = ::read(master_, tmp, sizeof tmp);
            // Unlike the TCP server, a failed read does not end the service: the tool may open the
            // port again. The pause keeps the loop from spinning when poll returns at once.
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            frames.Feed(tmp, int(n), [&](const QByteArray& frame) {
                const QByteArray answer = device_->Answer(frame);
                if (!answer.isEmpty()) {
                    const ssize_t w = ::write(master_, answer.constData(), size_t(answer.size()));
                    (void)w;
                }
            });
        }
    }
    TestDevice* device_;
    int master_ = -1;
    int slave_ = -1; // kept open so that the master side stays usable between opens
    QString name_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace talvek::host::test

#endif
