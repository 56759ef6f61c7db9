#!/usr/bin/env python3
"""Runs every benchmark under bench/ and prints one table.

Each row shows its figure and, where the row has a floor or a smaller size to compare with,
the ratio, so that the table reads the same on a fast or a slow machine.
"""
import argparse
import glob
import json
import os
import subprocess
import sys


def run(binary, filt, repetitions):
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_filter=" + filt,
                          "--benchmark_repetitions=%d" % repetitions,
                          "--benchmark_report_aggregates_only=true"],
                         capture_output=True, text=True, check=True)
    rows = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        rows[b["run_name"]] = b
    return rows


def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("build", help="build directory configured with -DTALVEK_BUILD_BENCH=ON")
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--cycle-out", help="write 'N=ns' of the ASCII cycle for compare.py here")
    args = ap.parse_args()
    bench = lambda name: os.path.join(args.build, "bench", name)
    reps = args.repetitions

    plan = run(bench("bench_read_plan"), "BM_ReadPlan", reps)
    image = run(bench("bench_register_access"), ".", reps)
    cycle = run(bench("bench_cycle"), ".", reps)

    rows = []
    def row(what, figure, unit, ratio="", note=""):
        rows.append((what, "%.1f %s" % (figure, unit), ratio, note))

    for per, label in ((0, "single-station"), (1, "per-station")):
        small = plan["BM_ReadPlan/vars:10000/perStation:%d" % per]["ns_per_var"]
        big = plan["BM_ReadPlan/vars:1000000/perStation:%d" % per]["ns_per_var"]
        row("plan build, %s, 10k vars" % label, small, "ns/var")
        row("plan build, %s, 1M vars" % label, big, "ns/var", "%.2fx of 10k" % (big / small), "limit 2x")

    for name, label in (("BM_StationRead64Screens", "screens"), ("BM_StationRead64AllBlocks", "all blocks, cold")):
        small = ns(image["%s/1000" % name])
        big = ns(image["%s/1000000" % name])
        row("station-block lookup, 64 words, %s, 1k blocks" % label, small, "ns/call")
        row("station-block lookup, 64 words, %s, 1M blocks" % label, big, "ns/call",
            "%.2fx of 1k" % (big / small), "limit 2x" if label == "screens" else "")

    cycle_ns = {}
    for words in (1, 10, 64):
        for binary in (0, 1):
            b = cycle["BM_Cycle/words:%d/binary:%d" % (words, binary)]
            row("poll cycle, %s, %d words" % ("binary" if binary else "ASCII", words), ns(b), "ns",
                "%.2fx of floor" % b["ratio"],
                "floor %.0f ns%s" % (b["floor_ns"], "; limit 3x" if words == 64 else ""))
            if not binary:
                cycle_ns[words] = ns(b)

    small = ns(cycle["BM_CyclePlanSize/entries:1000"])
    big = ns(cycle["BM_CyclePlanSize/entries:1000000"])
    row("poll cycle, ASCII, 1 word, plan of 1k entries", small, "ns")
    row("poll cycle, ASCII, 1 word, plan of 1M entries", big, "ns", "%.2fx of 1k" % (big / small),
        "limit 1.5x")

    single = ns(image["BM_SingleStationRead64"])
    station = ns(image["BM_StationRead64Screens/1000"])
    row("GetRegisterData 64 words, single-station", single, "ns/call")
    row("GetRegisterData 64 words, station mode (1k blocks)", station, "ns/call",
        "%.2fx of single-station" % (station / single))

    w = [max(len(r[i]) for r in rows) for i in range(4)]
    head = ("benchmark", "figure", "ratio", "")
    print("Benchmarks (median of %d repetitions)" % reps)
    print("  ".join(h.ljust(w[i]) for i, h in enumerate(head)).rstrip())
    for r in rows:
        print("  ".join(c.ljust(w[i]) for i, c in enumerate(r)).rstrip())
    if args.cycle_out:
        with open(args.cycle_out, "w") as f:
            f.write(",".join("%d=%.1f" % kv for kv in cycle_ns.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
