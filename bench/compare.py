#!/usr/bin/env python3
"""Side-by-side comparison on loopback TCP, one request at a time.

Measures, for N words per request, as requests per second (median of several runs):
  ours      talvek-host's own polling loop against talvek-sim over TCP, default settings
  no check  the same with the answer window switched off (--answer-window off)
  libmodbus modbus_read_registers of N registers from a libmodbus TCP server
  floor     a raw TCP ping-pong with our request and answer sizes
The two ends of every pair are pinned to the same two different cores.
"""
import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=5.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def rate(text):
    m = re.search(r"^requests/s:\s*([0-9.]+)", text, re.M) or re.search(r"([0-9.]+)\s+requests/s", text)
    if not m:
        raise RuntimeError("no requests/s figure in output:\n" + text)
    return float(m.group(1))


def pair(server_cmd, client_cmd, cores, probe=True):
    """Starts the server on one core, runs the client on the other, returns the client's rate."""
    port = free_port()
    server_cmd = [c.replace("{port}", str(port)) for c in server_cmd]
    client_cmd = [c.replace("{port}", str(port)) for c in client_cmd]
    srv = subprocess.Popen(["taskset", "-c", str(cores[0])] + server_cmd,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if probe and not wait_listening(port):
            raise RuntimeError("server did not listen: " + " ".join(server_cmd))
        out = subprocess.run(["taskset", "-c", str(cores[1])] + client_cmd, capture_output=True,
                             text=True, timeout=120)
        if out.returncode != 0:
            raise RuntimeError("client failed: %s\n%s%s" % (" ".join(client_cmd), out.stdout, out.stderr))
        return rate(out.stdout + out.stderr)
    finally:
        srv.terminate()
        try:
            srv.wait(timeout=5)
        except subprocess.TimeoutExpired:
            srv.kill()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build directory with the tools and benchmarks")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--cores", default="2,3", help="two cores: server,client")
    ap.add_argument("--cycle-ns", default="", help="driver CPU time per cycle, N=ns pairs (10=..,64=..)")
    args = ap.parse_args()
    b = args.build
    tool = lambda *p: os.path.join(b, *p)
    cores = [int(c) for c in args.cores.split(",")]
    if len(os.sched_getaffinity(0)) < 2:
        cores = [0, 0]
    sim, host = tool("sim", "talvek-sim"), tool("host", "talvek-host")
    mb_srv, mb_cli = tool("bench", "talvek-modbus-server"), tool("bench", "talvek-modbus-client")
    pp = tool("bench", "talvek-pingpong")
    cycle_ns = dict(kv.split("=") for kv in args.cycle_ns.split(",") if "=" in kv)

    results = {}
    for n in (10, 64):
        ours, unchecked = [], []
        for _ in range(args.runs):
            # Alternated, so that both see the same machine: with the default answer window,
            # and without it (what libmodbus and the floor do not have either).
            for extra, into in (([], ours), (["--answer-window", "off"], unchecked)):
                into.append(pair([sim, "--tcp", "127.0.0.1:{port}"],
                                 [host, "--bench", str(args.seconds), "--tcp", "127.0.0.1:{port}",
                                  "--var", "block,h:word,100,%d" % n] + extra, cores))
        theirs = [pair([mb_srv, "{port}"], [mb_cli, "{port}", str(n), str(args.seconds)], cores)
                  for _ in range(args.runs)]
        floor = [pair([pp, "server", "{port}", "14", str(4 * n + 5)],
                      [pp, "client", "{port}", "14", str(4 * n + 5), str(args.seconds)], cores)
                 for _ in range(args.runs)]
        results[n] = tuple(statistics.median(x) for x in (ours, unchecked, theirs, floor))

    print("Loopback TCP, one request at a time, median of %d runs of %.1f s, cores %s"
          % (args.runs, args.seconds, args.cores))
    print("%-6s %12s %12s %12s %12s %14s %16s %12s" % (
        "words", "ours req/s", "no check", "libmodbus", "floor", "ours/no check",
        "no check/libmodbus", "ours/floor"))
    for n, (o, u, t, f) in results.items():
        print("%-6d %12.0f %12.0f %12.0f %12.0f %14.2f %16.2f %12.2f" % (
            n, o, u, t, f, o / u, u / t, o / f))
    print()
    print("Serial line, 8N1 (10 bits a byte): one request = 14 request bytes + 4N+5 answer bytes")
    print("%-6s %10s %12s %18s" % ("words", "baud", "wire ms", "driver CPU share"))
    for n in (10, 64):
        for baud in (9600, 19200, 115200):
            wire_ms = (14 + 4 * n + 5) * 10 * 1000.0 / baud
            share = ""
            if str(n) in cycle_ns:
                share = "%.5f %%" % (float(cycle_ns[str(n)]) / 1e6 / wire_ms * 100)
            print("%-6d %10d %12.2f %18s" % (n, baud, wire_ms, share))
    return 0


if __name__ == "__main__":
    sys.exit(main())
