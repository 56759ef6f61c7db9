#!/usr/bin/env python3
"""Serial-wire benchmark: how much of a paced serial line one request at a time gets used.

For each baud rate and read size, talvek-sim serves a pseudo-terminal (--pty --baud B) that
paces its answers as a serial line of B baud 8N1 would deliver them, and two clients poll it
flat out, one request at a time, for --seconds each:
  raw   a client in this script: the terminal in raw mode, the 14-byte ASCII read frame of
        W words at word 0 of area h, then read until the 4W+5-byte answer is in, again
  ours  talvek-host --bench SECONDS --serial PTY --baud B --var block,h:word,0,W
Each prints requests/s and its wire use: (request + answer bytes) x 10 bits / baud x rate,
the share of the line's time the exchange keeps it busy (1.00: back to back). The ratio is
ours/raw. With --links pty,tcp the same runs go over talvek-sim --tcp 127.0.0.1:0 --baud B.
A fresh simulator serves every run; the simulator and the client are pinned to two cores.

  python3 bench/serial_wire.py [--build build] [--seconds 3] [--links pty[,tcp]]
                               [--host-args "--timeout-ms 1000"]
"""
import argparse
import os
import re
import select
import shlex
import socket
import subprocess
import sys
import termios
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BITS_PER_CHAR = 10  # 8N1: start bit, 8 data bits, stop bit
CASES = [(115200, 10), (115200, 64), (9600, 10), (9600, 64)]


def read_frame(words, word=0, area="h"):
    """ASCII read request: STX 'r' area, the byte address as three hex byte fields least
    significant first, the byte count, the byte sum of everything after STX, ETX."""
    address = word * 2
    body = "r%s%02X%02X%02X%02X" % (area, address & 0xFF, (address >> 8) & 0xFF,
                                    (address >> 16) & 0xFF, (2 * words) & 0xFF)
    body += "%02X" % (sum(body.encode("ascii")) & 0xFF)
    return b"\x02" + body.encode("ascii") + b"\x03"


def answer_ok(answer):
    """STX 'r' ... two hex digits of the byte sum of offsets 1..L-4, ETX."""
    if len(answer) < 5 or answer[0] != 0x02 or answer[1] != ord("r") or answer[-1] != 0x03:
        return False
    return answer[-3:-1] == b"%02X" % (sum(answer[1:-3]) & 0xFF)


def start_sim(build, link, baud, core):
    cmd = [os.path.join(build, "sim", "talvek-sim"), "--baud", str(baud)]
    cmd += ["--pty"] if link == "pty" else ["--tcp", "127.0.0.1:0"]
    if core is not None:
        cmd = ["taskset", "-c", str(core)] + cmd
    sim = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    end = time.time() + 5
    while time.time() < end:
        line = sim.stdout.readline()
        m = re.match(r"pty (\S+)|listening on (\S+)", line)
        if m:
            return sim, m.group(1) or m.group(2)
        if not line:
            break
    stop(sim)
    raise RuntimeError("talvek-sim did not start: " + " ".join(cmd))


def stop(sim):
    sim.terminate()
    try:
        sim.wait(5)
    except subprocess.TimeoutExpired:
        sim.kill()
        sim.wait()


class Raw:
    """The terminal or the TCP connection, unbuffered."""

    def __init__(self, link, where):
        if link == "pty":
            self.fd = os.open(where, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(self.fd, termios.TCSANOW)
            self.sock = None
        else:
            host, port = where.rsplit(":", 1)
            self.sock = socket.create_connection((host, int(port)))
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.fd = self.sock.fileno()

    def close(self):
        if self.sock:
            self.sock.close()
        else:
            os.close(self.fd)


def raw_client(link, where, words, seconds):
    """Requests/s of the plain ping-pong: one request, its whole answer, the next request."""
    frame, size = read_frame(words), 4 * words + 5
    conn = Raw(link, where)
    poller = select.poll()
    poller.register(conn.fd, select.POLLIN)
    count = 0
    try:
        start = time.monotonic()
        deadline = start + seconds
        while time.monotonic() < deadline:
            os.write(conn.fd, frame)
            answer = b""
            while len(answer) < size:
                if not poller.poll(5000):
                    raise RuntimeError("no answer within 5 s (%d of %d bytes)" % (len(answer), size))
                piece = os.read(conn.fd, size - len(answer))
                if not piece:
                    raise RuntimeError("link closed")
                answer += piece
            if not answer_ok(answer):
                raise RuntimeError("bad answer: %r" % answer)
            count += 1
        return count / (time.monotonic() - start)
    finally:
        conn.close()


def host_client(build, link, where, baud, words, seconds, core, extra):
    """talvek-host's requests/s (None when it gives no figure) and what was wrong, if anything."""
    cmd = [os.path.join(build, "host", "talvek-host"), "--bench", "%g" % seconds]
    # Over TCP the baud rate gives the line behind it, as to a serial device server.
    cmd += ["--serial" if link == "pty" else "--tcp", where, "--baud", str(baud)]
    cmd += ["--var", "block,h:word,0,%d" % words] + extra
    if core is not None:
        cmd = ["taskset", "-c", str(core)] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60)
    # "N requests/s ..., mean M us a request": N is a whole number (3 for 3.5 at 9600 baud),
    # the mean has the figure to a tenth of a microsecond.
    m = re.search(r"([0-9.]+)\s+requests/s.*mean ([0-9.]+) us", out.stdout)
    if not m:
        return None, "talvek-host (%d): %s" % (out.returncode, (out.stderr or out.stdout).strip())
    mean = float(m.group(2))
    rate = 1e6 / mean if mean > 0 else float(m.group(1))
    # Requests that failed count in the rate all the same: say so.
    f = re.search(r"(\d+) good, (\d+) failed", out.stdout)
    if f and int(f.group(2)) > 0:
        return rate, "talvek-host: %s good, %s failed" % (f.group(1), f.group(2))
    return rate, ""


def wire_use(baud, words, rate):
    return (14 + 4 * words + 5) * BITS_PER_CHAR / baud * rate


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--links", default="pty", help="pty, tcp or pty,tcp")
    ap.add_argument("--cores", default="2,3", help="two cores: simulator,client")
    ap.add_argument("--host-args", default="", help='more talvek-host arguments, e.g. "--guard-ms 0"')
    args = ap.parse_args()
    links = [l for l in args.links.split(",") if l]
    if any(l not in ("pty", "tcp") for l in links):
        ap.error("--links takes pty and tcp")
    cores = [int(c) for c in args.cores.split(",")]
    if len(cores) != 2 or not set(cores) <= os.sched_getaffinity(0):
        cores = [None, None]
    if cores[1] is not None:
        os.sched_setaffinity(0, {cores[1]})

    print("Serial wire use, one request at a time, 8N1, %g s a run; wire use = (14 + 4W+5 bytes)"
          " x 10 bits / baud x requests/s" % args.seconds)
    print("%-5s %7s %5s %12s %8s %12s %8s %9s" % ("link", "baud", "words", "raw req/s", "raw wire",
                                                  "ours req/s", "ours wire", "ours/raw"))
    notes = []
    for link in links:
        for baud, words in CASES:
            sim, where = start_sim(args.build, link, baud, cores[0])
            try:
                raw = raw_client(link, where, words, args.seconds)
            finally:
                stop(sim)
            sim, where = start_sim(args.build, link, baud, cores[0])
            try:
                ours, why = host_client(args.build, link, where, baud, words, args.seconds,
                                        cores[1], shlex.split(args.host_args))
            finally:
                stop(sim)
            if why:
                notes.append("%s %d baud %d words: %s" % (link, baud, words, why))
            if ours is None:
                shown = "%12s %8s %9s" % ("-", "-", "-")
            else:
                shown = "%12.1f %8.3f %9.3f" % (ours, wire_use(baud, words, ours), ours / raw)
            print("%-5s %7d %5d %12.1f %8.3f %s" % (link, baud, words, raw,
                                                    wire_use(baud, words, raw), shown))
            sys.stdout.flush()
    for n in notes:
        print("  " + n)
    print("goal: raw wire >= 0.98, ours/raw >= 0.95")
    return 0


if __name__ == "__main__":
    sys.exit(main())
