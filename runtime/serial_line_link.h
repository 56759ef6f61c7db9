// What the serial links share, whatever API drives the port (Qt Serial Port, or Win32 on
// Windows): the settings and their text, the quiet line after a timeout, and opening a lost
// port again at most once a second.
#ifndef TALVEK_RUNTIME_SERIAL_LINE_LINK_H
#define TALVEK_RUNTIME_SERIAL_LINE_LINK_H

#include "timed_link.h"

namespace talvek::runtime {

class SerialLineLink : public TimedLink {
public:
    QString Describe() const override { return settings_.Describe(); }
    int Reconnects() const override { return reopens_; }

protected:
    SerialLineLink(SerialSettings settings, const LinkTiming& timing);

    const SerialSettings& settings() const { return settings_; }

    // A serial line has no other defence than timing: after a timeout the line must stay quiet
    // for longer than the device's worst delay beyond the answer timeout (by default twice the
    // timeout).
    bool AfterTimeout() override;

    // The port was lost and is closed: the link is down, and the port is opened again on a
    // request a second from now at the earliest.
    void Lost();
    // Opens the lost port again when that is due; a request that finds it still down waits one
    // answer timeout, as for an answer that never came, and fails.
    bool Reopen();

    // "cannot set up serial port COM3 (9600 baud, 8E1): <why>"
    QString SetUpError(const QString& why) const;

private:
    SerialSettings settings_;
    int reopens_ = 0;
    Clock::time_point nextOpen_{};
};

} // namespace talvek::runtime

#endif
