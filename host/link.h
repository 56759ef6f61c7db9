// The links the host tool drives: a TCP connection, a serial line, or the simulator in process.
// One request at a time: send a frame, collect the answer until it has the expected length or
// the answer timeout has passed.
#ifndef TALVEK_HOST_LINK_H
#define TALVEK_HOST_LINK_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <atomic>
#include <memory>

namespace talvek::host {

class Link {
public:
    virtual ~Link() = default;
    // Opens the link once; false with a message when it cannot be opened.
    virtual bool Open(QString* error) = 0;
    // Sends `frame` and receives into `answer` (resized to the bytes received, its storage kept
    // from call to call). Returns the number of bytes received: 0 when nothing came in time.
    // `expected` < 0 accepts an answer of any length, ended by a short pause.
    virtual int Transact(const QByteArray& frame, int expected, QByteArray* answer) = 0;
    // False while the link is down (a dropped connection waiting to be made again). Any
    // thread.
    bool Up() const { return up_.load(std::memory_order_relaxed); }
    // What the link is, for messages: "tcp 127.0.0.1:5020", "serial /dev/ttyUSB0 9600 8E1".
    virtual QString Describe() const = 0;
    // Reconnections made after the link was lost.
    virtual int Reconnects() const { return 0; }

protected:
    void SetUp(bool up) { up_.store(up, std::memory_order_relaxed); }

private:
    std::atomic<bool> up_{true};
};

// Largest answer the links collect; longer ones are cut here and fail their length check.
constexpr int kMaxAnswer = 65536;

struct SerialSettings {
    QString device;
    int baud = 9600;
    char parity = 'N'; // 'N', 'E' or 'O'
    int dataBits = 8;
    int stopBits = 1;
};

std::unique_ptr<Link> MakeTcpLink(const QString& host, int port, int timeoutMs);
std::unique_ptr<Link> MakeSerialLink(const SerialSettings& settings, int timeoutMs);

} // namespace talvek::host

#endif
