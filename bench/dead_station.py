#!/usr/bin/env python3
"""Dead-station benchmark: how often the healthy stations of a line are refreshed when one of
three stations is offline, against the same line with all three healthy.

talvek-host polls examples/stations.csv (three stations, two plan entries each) in station
mode over loopback TCP from talvek-sim, twice for --seconds each: once with every station
answering, once with station 3 offline for the whole run (talvek-sim --faults
offline:3:...). The refresh rate of a station is its good answers per second divided by its
plan entries; the ratio is the slower healthy station's rate with station 3 offline over its
rate with all three healthy. The offline run includes the time it takes to mark station 3
down and every probe of it.

With --gateway the same line is polled by talvek-gateway (flat out, cycle = 0) and the good
answers per station are taken from its $stats messages (a mosquitto broker is started for
them); the rate is measured between the first and the last message of the run.

  python3 bench/dead_station.py [--build build] [--seconds 20] [--baud N] [--timeout-ms MS]
                                [--gateway]
"""
import argparse
import json
import os
import shutil
import socket
import tempfile
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TAGS = os.path.join(ROOT, "examples", "stations.csv")
ENTRIES = {1: 2, 2: 2, 3: 2}  # plan entries per station of examples/stations.csv
OFFLINE = "offline:3:0ms-2000000000ms"


def start_sim(build, extra):
    sim = subprocess.Popen([os.path.join(build, "sim", "talvek-sim"), "--tcp", "127.0.0.1:0"] + extra,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    end = time.time() + 5
    while time.time() < end:
        line = sim.stdout.readline()
        m = re.match(r"listening on (\S+)", line)
        if m:
            return sim, m.group(1)
    sim.kill()
    raise RuntimeError("talvek-sim did not start")


def run(build, seconds, sim_extra, host_extra):
    sim, where = start_sim(build, sim_extra)
    try:
        out = subprocess.run([os.path.join(build, "host", "talvek-host"), "bench", "--json",
                              "--per-station", "--binary", "--tags", TAGS, "--tcp", where,
                              "--duration", str(seconds)] + host_extra,
                             capture_output=True, text=True, timeout=seconds + 60)
    finally:
        sim.terminate()
        sim.wait(5)
    if out.returncode not in (0, 1):
        raise RuntimeError("talvek-host failed (%d): %s" % (out.returncode, out.stderr))
    doc = json.loads(out.stdout)
    rates = {}
    for st in doc["stations"]:
        rates[st["station"]] = st["good"] / doc["seconds"] / ENTRIES[st["station"]]
    return doc, rates


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_gateway(build, seconds, sim_extra, timeout_ms):
    """The gateway's run: good answers per station from its $stats, as the host's bench
    reports them."""
    broker_exe = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    work = tempfile.mkdtemp(prefix="dead-station-")
    port = free_port()
    with open(os.path.join(work, "broker.conf"), "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % port)
    broker = subprocess.Popen([broker_exe, "-c", os.path.join(work, "broker.conf")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sim, where = start_sim(build, sim_extra)
    gw = sub = None
    try:
        time.sleep(0.3)
        conf = os.path.join(work, "gw.conf")
        with open(conf, "w") as f:
            f.write("[mqtt]\nport = %d\nprefix = b\nstats = 1s\n[link l]\ntcp = %s\ntags = %s\n"
                    "binary = yes\nper-station = yes\ncycle = 0\n%s" %
                    (port, where, TAGS, "timeout = %dms\n" % timeout_ms if timeout_ms else ""))
        sub = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-t", "b/l/$stats"],
                               stdout=subprocess.PIPE, text=True)
        time.sleep(0.3)
        gw = subprocess.Popen([os.path.join(build, "gateway", "talvek-gateway"), "--config", conf],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        docs = []
        end = time.time() + seconds + 1.5
        while time.time() < end:
            line = sub.stdout.readline()
            if line:
                docs.append(json.loads(line))
    finally:
        for p in (gw, sub, sim, broker):
            if p:
                p.terminate()
                p.wait(5)
        shutil.rmtree(work, ignore_errors=True)
    first, last = docs[0], docs[-1]
    secs = (last["ts"] - first["ts"]) / 1000.0
    before = {s["station"]: s["good"] for s in first["stations"]}
    rates = {}
    for st in last["stations"]:
        rates[st["station"]] = (st["good"] - before[st["station"]]) / secs / ENTRIES[st["station"]]
    doc = {"requestsPerSecond": (last["requests"] - first["requests"]) / secs,
           "abandoned": last["abandoned"], "stations": last["stations"]}
    return doc, rates


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--baud", type=int, default=0, help="pace talvek-sim's answers as a serial line")
    ap.add_argument("--timeout-ms", type=int, default=0, help="talvek-host --timeout-ms (its default)")
    ap.add_argument("--gateway", action="store_true", help="poll with talvek-gateway instead")
    args = ap.parse_args()
    sim_extra = ["--baud", str(args.baud)] if args.baud else []
    host_extra = ["--timeout-ms", str(args.timeout_ms)] if args.timeout_ms else []

    if args.gateway:
        healthy_doc, healthy = run_gateway(args.build, args.seconds, sim_extra, args.timeout_ms)
        offline_doc, offline = run_gateway(args.build, args.seconds, sim_extra + ["--faults", OFFLINE],
                                           args.timeout_ms)
    else:
        healthy_doc, healthy = run(args.build, args.seconds, sim_extra, host_extra)
        offline_doc, offline = run(args.build, args.seconds, sim_extra + ["--faults", OFFLINE], host_extra)

    print("dead-station benchmark (%s): %s, %g s a run%s" %
          ("talvek-gateway" if args.gateway else "talvek-host", os.path.relpath(TAGS, ROOT), args.seconds,
           ", %d baud" % args.baud if args.baud else ""))
    for name, doc, rates in (("all healthy", healthy_doc, healthy), ("station 3 offline", offline_doc, offline)):
        parts = []
        for st in sorted(rates):
            r = rates[st]
            parts.append("station %d every %s" % (st, "%.1f ms" % (1000 / r) if r > 0 else "never"))
        print("  %-18s %6.0f requests/s, %d abandoned; refreshed: %s" %
              (name, doc["requestsPerSecond"], doc["abandoned"], ", ".join(parts)))
    state3 = [s for s in offline_doc["stations"] if s["station"] == 3][0]
    print("  station 3: %s%s, %d probes" % (state3["state"], " since %s" % state3["since"] if "since" in state3 else "",
                                            state3["probes"]))
    ratio = min(offline[1] / healthy[1], offline[2] / healthy[2])
    print("ratio %.2f (healthy stations' refresh rate with station 3 offline / all healthy; goal >= 0.80)" % ratio)
    print("interval ratio %.2f (healthy stations' refresh interval with station 3 offline / all healthy; "
          "goal <= 1.30)" % (1 / ratio if ratio > 0 else float("inf")))
    return 0 if ratio >= 0.8 else 1


if __name__ == "__main__":
    sys.exit(main())
