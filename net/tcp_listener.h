// The listening socket of a TCP server.
#ifndef TALVEK_NET_TCP_LISTENER_H
#define TALVEK_NET_TCP_LISTENER_H

#include "host_port.h"

#include <string>

namespace talvek::net {

// A TCP socket listening on `host`:`port` (port 0: a free one the system picks), non-blocking
// and closed on exec. -1 when there is none, with `error` saying why: "cannot listen on
// 127.0.0.1:5020: Address already in use".
int ListenTcp(const std::string& host, int port, int backlog, std::string* error);

// The port a socket is bound to; 0 when it has none.
int LocalPort(int fd);

} // namespace talvek::net

#endif
