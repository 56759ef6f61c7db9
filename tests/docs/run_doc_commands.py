#!/usr/bin/env python3
"""Runs the command blocks of the guides as a reader would type them, and checks what they
promise.

A fenced block is run line by line in a scratch directory that holds `examples/` and `contrib/`
of the source tree, with talvek-host and talvek-sim of this build first on PATH:

- A line that starts with talvek-host, talvek-sim, build/... or tshark is a command; other lines
  of a plain block are left alone. In a block of `$ ` prompts the lines after a command are its
  promised output: each line is looked for in order (times and durations aside); `...` skips.
- A command must end with status 0. One that serves until it is stopped (talvek-sim, poll
  without --duration) must still be running after a few seconds.
  A line ending in `&` is started in the background and stopped when the block ends.
- `# about N requests/s` promises a rate within 15 %; `# and writes FILE` that FILE is there.

An HTML comment just before a block says how to take it:

  <!-- doc-test: skip REASON -->               not run (a device, root, another machine)
  <!-- doc-test: skip-line TEXT (REASON) -->    lines holding TEXT are not run
  <!-- doc-test: with COMMAND -->               COMMAND (a talvek-sim) serves the block
  <!-- doc-test: tag-file -->                   the block is a tag file: `talvek-host read
                                                --tags` of it must end with status 0

    python3 run_doc_commands.py --host TALVEK_HOST --sim TALVEK_SIM --source SOURCE_DIR
"""

import argparse
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DOCS = ["docs/data-types.md", "docs/simulator.md", "docs/capture.md"]
TOOLS = ("talvek-host", "talvek-sim", "build/host/talvek-host", "build/sim/talvek-sim", "tshark")
SERVE_SECONDS = 3.0


def unused_port():
    """A loopback port nobody listens on, taken below the range the system gives outgoing
    connections and listeners on port 0: no other test is handed it before the server binds it."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    candidates = [random.randrange(10000, low) for _ in range(50)] if low > 11000 else []
    for port in candidates + [0]:
        with socket.socket() as sock:
            try:
                sock.bind(("127.0.0.1", port))
            except OSError:
                continue
            return sock.getsockname()[1]
    raise OSError("no free port")


class Block:
    def __init__(self, doc, line, lang, lines, marks):
        self.doc, self.line, self.lang, self.lines, self.marks = doc, line, lang, lines, marks

    def where(self):
        return "%s:%d" % (self.doc, self.line)


def blocks_of(path, doc):
    marks, out, block, start, lang = [], [], None, 0, ""
    for n, raw in enumerate(open(path, encoding="utf-8").read().split("\n"), 1):
        line = raw.rstrip()
        if block is None:
            m = re.match(r"^<!-- doc-test: (.*?) -->$", line.strip())
            if m:
                marks.append(m.group(1))
            elif line.startswith("```"):
                block, start, lang = [], n, line[3:].strip()
            elif line.strip():
                marks = []
        elif line.startswith("```"):
            out.append(Block(doc, start, lang, block, marks))
            block, marks = None, []
        else:
            block.append(line)
    return out


def normalized(text):
    # Times and durations differ from run to run.
    text = re.sub(r"\d+\.\d{6,}", "T", text)
    return " ".join(text.split())


def is_command(line):
    return line.split(" ", 1)[0] in TOOLS


class Runner:
    def __init__(self, args):
        self.args = args
        self.failures = []
        self.ran = 0
        self.work = tempfile.mkdtemp(prefix="talvek-doc-commands.")
        bindir = os.path.join(self.work, "bin")
        os.makedirs(bindir)
        for name, exe in (("talvek-host", args.host), ("talvek-sim", args.sim)):
            os.symlink(exe, os.path.join(bindir, name))
        self.cwd = os.path.join(self.work, "run")
        os.makedirs(self.cwd)
        for d in ("examples", "contrib"):
            os.symlink(os.path.join(args.source, d), os.path.join(self.cwd, d))
        # build/host/talvek-host as in the guides, from the top of the tree.
        os.makedirs(os.path.join(self.cwd, "build", "host"))
        os.makedirs(os.path.join(self.cwd, "build", "sim"))
        os.symlink(args.host, os.path.join(self.cwd, "build", "host", "talvek-host"))
        os.symlink(args.sim, os.path.join(self.cwd, "build", "sim", "talvek-sim"))
        self.env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
        # The guides' loopback ports (127.0.0.1:5020) become free ones of this run, the same
        # for every command, so that the test never meets another program on them.
        self.ports = {}
        self.have_tshark = shutil.which("tshark") is not None

    def fail(self, block, command, why):
        self.failures.append("%s: %s\n    %s" % (block.where(), command, why.strip().replace("\n", "\n    ")))

    def start(self, command):
        return subprocess.Popen(["bash", "-c", "exec " + command], cwd=self.cwd, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)

    @staticmethod
    def stop(p):
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGINT)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        return p.communicate()

    def serves(self, command):
        words = command.split()
        if words[0].endswith("talvek-sim"):
            return "--help" not in words and "--version" not in words
        return words[0].endswith("talvek-host") and "poll" in words and "--duration" not in words

    def free_port(self, match):
        port = match.group(2)
        if port not in self.ports:
            self.ports[port] = str(unused_port())
        return match.group(1) + self.ports[port]

    def run_line(self, block, line, background, promised):
        line = re.sub(r"(127\.0\.0\.1:)(\d{2,5})\b", self.free_port, line)
        command = line.split(" #", 1)[0].strip().rstrip("&").strip()
        comment = line.split(" #", 1)[1] if " #" in line else ""
        if command.startswith("tshark") and not self.have_tshark:
            return None
        self.ran += 1
        p = self.start(command)
        if background:
            time.sleep(1.0)  # the server says where it listens within milliseconds
            if p.poll() is not None:
                out, err = p.communicate()
                self.fail(block, command, "ended at once with status %d: %s" % (p.returncode, err))
                return None
            return p
        if self.serves(command):
            time.sleep(SERVE_SECONDS)
            running = p.poll() is None
            out, err = self.stop(p)
            if not running:
                self.fail(block, command, "does not serve: status %s, %s" % (p.returncode, err))
            return None
        try:
            out, err = p.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            out, err = self.stop(p)
            self.fail(block, command, "did not end within 120 s")
            return None
        if p.returncode != 0:
            self.fail(block, command, "status %d: %s%s" % (p.returncode, err, out[-2000:]))
            return None
        m = re.search(r"about ([\d.]+) requests/s", comment)
        if m:
            got = re.search(r"([\d.]+) requests/s", out)
            want = float(m.group(1))
            if not got or abs(float(got.group(1)) - want) > 0.15 * want:
                self.fail(block, command, "promises about %s requests/s, printed: %s" % (want, out))
        m = re.search(r"writes (\S+)", comment)
        if m and not os.path.exists(os.path.join(self.cwd, m.group(1))):
            self.fail(block, command, "promises to write %s, which is not there" % m.group(1))
        if promised:
            have = [normalized(l) for l in (out + err).split("\n")]
            at = 0
            for want in promised:
                if want.strip() == "...":
                    continue
                w = normalized(want)
                while at < len(have) and have[at] != w:
                    at += 1
                if at == len(have):
                    self.fail(block, command, "promised line not printed (in order): %s\n--- printed:\n%s"
                              % (want.strip(), out))
                    break
                at += 1
        return None

    def run_block(self, block):
        skip_lines = []
        servers = []
        for mark in block.marks:
            if mark.startswith("skip-line "):
                skip_lines.append(mark[len("skip-line "):].split(" (", 1)[0])
            elif mark.startswith("skip"):
                return
            elif mark.startswith("with "):
                p = self.run_line(block, mark[5:], True, None)
                if p:
                    servers.append(p)
            elif mark == "tag-file":
                path = os.path.join(self.cwd, "doc-tags-%d.csv" % block.line)
                with open(path, "w", encoding="utf-8") as f:
                    f.write("\n".join(block.lines) + "\n")
                self.run_line(block, "talvek-host read --tags " + shlex.quote(path), False, None)
            else:
                self.failures.append("%s: unknown doc-test mark '%s'" % (block.where(), mark))
        if block.lang not in ("", "sh", "console") or "tag-file" in block.marks:
            for p in servers:
                self.stop(p)
            return
        prompted = any(l.startswith("$ ") for l in block.lines)
        i = 0
        while i < len(block.lines):
            line = block.lines[i]
            i += 1
            if prompted:
                if not line.startswith("$ "):
                    continue
                line = line[2:]
            if not is_command(line) or any(s in line for s in skip_lines):
                continue
            promised = []
            while prompted and i < len(block.lines) and not block.lines[i].startswith("$ "):
                promised.append(block.lines[i])
                i += 1
            p = self.run_line(block, line, line.rstrip().endswith("&"), promised)
            if p:
                servers.append(p)
        for p in servers:
            self.stop(p)

    def run(self):
        for doc in DOCS:
            for block in blocks_of(os.path.join(self.args.source, doc), doc):
                self.run_block(block)
        for f in self.failures:
            print("FAIL: " + f)
        print("doc commands: %d run, %d failed" % (self.ran, len(self.failures)))
        if not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)
        return 1 if self.failures else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    sys.exit(Runner(ap.parse_args()).run())


if __name__ == "__main__":
    main()
