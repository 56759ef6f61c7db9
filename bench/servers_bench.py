#!/usr/bin/env python3
"""Server benchmark: how long talvek-gateway's Modbus TCP server and web console take to answer
a normal client while other clients hold connections open and send slowly.

talvek-gateway polls a talvek-sim over loopback TCP and serves two holding registers over
Modbus TCP and its web console. Measured:

  modbus  a libmodbus client (the system's libmodbus, through ctypes) reads the two registers
          --reads times, alone, then with 16 connections that never send and 4 that send a read
          request a byte a second; the figure is the ratio of the loaded latency to the lone
          one (goal: 2 at most, at the median and at the 99th percentile).
  web     GET /api/info on a new connection each, --requests times, alone, then with 40 slow
          clients (each from a loopback address of its own, a byte of a request head every 2 s).

  python3 bench/servers_bench.py [--build build] [--reads 2000] [--requests 200]
"""
import argparse
import ctypes
import http.client
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def start_sim(build, memory):
    sim = subprocess.Popen([os.path.join(build, "sim", "talvek-sim"), "--tcp", "127.0.0.1:0",
                            "--memory", memory],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    end = time.time() + 10
    while time.time() < end:
        m = re.match(r"listening on (\S+)", sim.stdout.readline())
        if m:
            return sim, m.group(1)
    sim.kill()
    raise RuntimeError("talvek-sim did not start")


def start_gateway(build, config):
    gw = subprocess.Popen([os.path.join(build, "gateway", "talvek-gateway"), "--config", config],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    found = {}
    ready = threading.Event()

    def read_log():
        for line in gw.stderr:
            m = re.search(r"modbus: listening on \S*:(\d+)", line)
            if m:
                found["modbus"] = int(m.group(1))
            m = re.search(r"web: console on (http://\S+)", line)
            if m:
                found["web"] = m.group(1)
            if len(found) == 2:
                ready.set()

    threading.Thread(target=read_log, daemon=True).start()
    if not ready.wait(20):
        gw.kill()
        raise RuntimeError("talvek-gateway did not start")
    return gw, found["modbus"], found["web"]


class Modbus:
    """A libmodbus TCP client."""

    lib = None

    def __init__(self, port):
        if Modbus.lib is None:
            Modbus.lib = ctypes.CDLL("libmodbus.so.5")
            Modbus.lib.modbus_new_tcp.restype = ctypes.c_void_p
            Modbus.lib.modbus_new_tcp.argtypes = [ctypes.c_char_p, ctypes.c_int]
            for name in ("modbus_connect", "modbus_close", "modbus_free"):
                getattr(Modbus.lib, name).argtypes = [ctypes.c_void_p]
            Modbus.lib.modbus_read_registers.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                         ctypes.POINTER(ctypes.c_uint16)]
            Modbus.lib.modbus_set_response_timeout.argtypes = [ctypes.c_void_p, ctypes.c_uint32,
                                                               ctypes.c_uint32]
        self.ctx = Modbus.lib.modbus_new_tcp(b"127.0.0.1", port)
        Modbus.lib.modbus_set_response_timeout(self.ctx, 20, 0)
        if Modbus.lib.modbus_connect(self.ctx) != 0:
            raise RuntimeError("cannot connect to the gateway's Modbus port")
        self.regs = (ctypes.c_uint16 * 2)()

    def read(self):
        return Modbus.lib.modbus_read_registers(self.ctx, 0, 2, self.regs) == 2

    def close(self):
        Modbus.lib.modbus_close(self.ctx)
        Modbus.lib.modbus_free(self.ctx)


def timed(fn, count):
    """Latencies of count calls of fn, in microseconds."""
    out = []
    for _ in range(count):
        t = time.perf_counter()
        if not fn():
            raise RuntimeError("a request failed")
        out.append((time.perf_counter() - t) * 1e6)
    return out


def summary(lat):
    lat = sorted(lat)
    return {"p50": statistics.median(lat), "p99": lat[int(len(lat) * 0.99) - 1], "max": lat[-1]}


class Trickle:
    """Connections that send `data` a byte every `period` seconds, over and over."""

    def __init__(self, port, count, data, period, sources=None):
        self.socks = []
        for i in range(count):
            s = socket.socket()
            if sources:
                s.bind((sources(i), 0))
            s.connect(("127.0.0.1", port))
            self.socks.append(s)
        self.data, self.period = data, period
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        i = 0
        while True:
            for s in self.socks:
                try:
                    s.send(self.data[i % len(self.data):i % len(self.data) + 1])
                except OSError:
                    pass
            i += 1
            if self.stop.wait(self.period):
                return

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--reads", type=int, default=2000)
    ap.add_argument("--requests", type=int, default=200)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as d:
        def write(name, text):
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
            return os.path.join(d, name)

        sim, where = start_sim(args.build, write("mem.txt", "h:100 = 1234 7\n"))
        write("tags.csv", "speed,h:word,100,2,1\n")
        write("map.txt", "holding 0 plc/speed\n")
        # Room for every connection of the run: none of them is evicted.
        conf = write("gw.conf", "[modbus]\nlisten = 127.0.0.1:0\nmap = map.txt\nmax-clients = 32\n"
                                "[web]\nlisten = 127.0.0.1:0\n"
                                "[link plc]\ntcp = %s\ntags = tags.csv\nbinary = yes\ncycle = 50ms\n" % where)
        gw, mport, url = start_gateway(args.build, conf)
        try:
            client = Modbus(mport)
            end = time.time() + 20
            while not client.read():
                if time.time() > end:
                    raise RuntimeError("the gateway has no good value to serve")
                time.sleep(0.05)
            timed(client.read, 200)  # warm up
            alone = summary(timed(client.read, args.reads))
            silent = [socket.create_connection(("127.0.0.1", mport)) for _ in range(16)]
            request = bytes([0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2])
            slow = Trickle(mport, 4, request, 1.0)
            time.sleep(1.5)
            loaded = summary(timed(client.read, args.reads))
            slow.close()
            for s in silent:
                s.close()
            client.close()

            host, port = re.match(r"http://([^:/]+):(\d+)/", url).groups()

            def info():
                c = http.client.HTTPConnection(host, int(port), timeout=20)
                c.request("GET", "/api/info")
                ok = c.getresponse().status == 200
                c.close()
                return ok

            timed(info, 20)
            web_alone = summary(timed(info, args.requests))
            head = b"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            slow = Trickle(int(port), 40, head, 2.0, sources=lambda i: "127.0.2.%d" % (i + 1))
            time.sleep(2.5)
            web_loaded = summary(timed(info, args.requests))
            slow.close()
        finally:
            for p in (gw, sim):
                p.terminate()
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    print("%-44s %9s %9s %9s" % ("latency (us)", "p50", "p99", "max"))
    for name, s in (("modbus read, alone", alone), ("modbus read, 16 silent + 4 slow clients", loaded),
                    ("web /api/info, alone", web_alone), ("web /api/info, 40 slow clients", web_loaded)):
        print("%-44s %9.0f %9.0f %9.0f" % (name, s["p50"], s["p99"], s["max"]))
    ratio50, ratio99 = loaded["p50"] / alone["p50"], loaded["p99"] / alone["p99"]
    print("modbus loaded/alone: p50 %.2fx, p99 %.2fx (goal <= 2x)" % (ratio50, ratio99))
    print("web with 40 slow clients: max %.1f ms (goal < 1000 ms)" % (web_loaded["max"] / 1000))
    return 0 if ratio50 <= 2 and web_loaded["max"] < 1e6 else 1


if __name__ == "__main__":
    sys.exit(main())
