#!/usr/bin/env python3
"""Tests of the Wireshark dissector contrib/wireshark/talvek.lua, through tshark -T json.

(a) Capture files written by the capture library (through talvek_capture_script) from literal
    frame bytes: ASCII and binary exchanges, and every fault the dissector must flag.
(b) TCP captured on the loopback interface with tcpdump: frames split across segments by a
    scripted peer, and the real talvek-host polling the real talvek-sim.

The decoded fields are compared with what the requests asked for: addresses, counts, data,
checksum validity, and the pairing of answers with requests.

Exit code 77 (a skip for ctest) when tshark is missing; the TCP tests skip when tcpdump cannot
capture (not root).
"""

import argparse
import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

OPT = None  # the command-line options, set in main()


# ---- tshark output ---------------------------------------------------------------------------

class Layer:
    """One protocol layer of a frame: every field value in order (keys repeat: words), and the
    expert infos raised in it as (id, message)."""

    def __init__(self, name, pairs):
        self.name = name
        self.fields = {}
        self.experts = []
        self._walk(pairs)

    def _walk(self, pairs):
        for key, value in pairs:
            if key == "_ws.expert" and isinstance(value, list):
                ids = [k for k, _ in value if not k.startswith("_ws.expert")]
                message = dict(value).get("_ws.expert.message", "")
                self.experts.append((ids[0] if ids else "", message))
            elif isinstance(value, list) and value and isinstance(value[0], tuple):
                self._walk(value)
            elif isinstance(value, list):
                for v in value:
                    self.fields.setdefault(key, []).append(v)
            else:
                self.fields.setdefault(key, []).append(value)

    def get(self, key, default=None):
        values = self.fields.get(key)
        return values[0] if values else default

    def num(self, key, default=None):
        v = self.get(key)
        return int(v, 0) if v is not None else default

    def all(self, key):
        return self.fields.get(key, [])

    def words(self):
        """The (address, value) pairs of the words shown at their addresses."""
        addrs = [int(a) for a in self.all("talvek.word.address")]
        values = [int(v, 0) for v in self.all("talvek.word.value")]
        return list(zip(addrs, values))

    def expert_ids(self):
        return [i for i, _ in self.experts]


class Frame:
    def __init__(self, number, layers):
        self.number = number
        self.layers = layers

    def pdus(self):
        return [l for l in self.layers if l.name == "talvek"]

    def pdu(self):
        pdus = self.pdus()
        assert len(pdus) == 1, f"frame {self.number}: {len(pdus)} talvek PDUs"
        return pdus[0]

    def cap(self):
        return next(l for l in self.layers if l.name == "talvekcap")


def tshark(capture, *extra, passes=2, env=None, load=True):
    """Frames of a capture as tshark decodes it with the dissector (given with -X unless `load`
    is false), in two passes unless told otherwise."""
    cmd = [OPT.tshark, *(["-2"] if passes == 2 else []),
           *(["-X", "lua_script:" + OPT.dissector] if load else []), "-r", capture, "-T", "json", *extra]
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, env=env)
    err = run.stderr.decode(errors="replace")
    if run.returncode != 0 or "Lua: Error" in err or "Lua Error" in run.stdout.decode(errors="replace"):
        raise AssertionError(f"tshark failed ({run.returncode}): {err}")
    packets = json.loads(run.stdout, object_pairs_hook=lambda pairs: pairs)
    frames = []
    for packet in packets:
        layers = dict(dict(packet)["_source"])["layers"]
        number = int(dict(dict(layers)["frame"])["frame.number"])
        frames.append(Frame(number, [Layer(k, v) for k, v in layers if isinstance(v, list)]))
    return frames


def write_capture(name, script):
    path = os.path.join(OPT.workdir, name)
    run = subprocess.run([OPT.capture_script, path], input=script.encode(),
                         stderr=subprocess.PIPE, timeout=30)
    if run.returncode != 0:
        raise AssertionError(run.stderr.decode())
    return path


# ---- (a) captures written from literal frames --------------------------------------------------

ASCII_SCRIPT = """
link tcp 127.0.0.1:5020
# read h word 100, 2 words: 0x1234 0x5678
request framing=ascii seq=1 expect=13 t=1000 bytes=0272684338303030303034373903
answer  framing=ascii seq=1 expect=13 outcome=1 elapsed=1500 t=2500 bytes=02723334313237383536313603
# read a word 0x12345, 1 word: 0xBEEF
request framing=ascii seq=2 expect=9 t=3000 bytes=0272613841343630323032374103
answer  framing=ascii seq=2 expect=9 outcome=1 elapsed=900 t=3900 bytes=027245464245383403
# word write i words 10 and 11 with 0x1234 0x5678
request framing=ascii seq=3 expect=5 t=5000 bytes=02776931343030303030343334313237383536304403
answer  framing=ascii seq=3 expect=5 outcome=1 t=5400 bytes=0277373703
# bit set i bit 35 (word 2, bit 3), then bit clear
request framing=ascii seq=4 expect=5 t=6000 bytes=026F6930343030303030383030433403
answer  framing=ascii seq=4 expect=5 outcome=1 t=6300 bytes=026F364603
request framing=ascii seq=5 expect=5 t=7000 bytes=026E6930343030303046374646303403
answer  framing=ascii seq=5 expect=5 outcome=1 t=7300 bytes=026E364503
"""

BINARY_SCRIPT = """
link serial /dev/ttyUSB0 9600 8E1
# read, owner 0, kind 3, station 1, type 8, word 100, 10 words: 1..8, 0x1234, 0xABCD
request framing=binary seq=10 expect=45 t=1000 bytes=1600000301000800000064000A000000000000000090
answer  framing=binary seq=10 expect=45 outcome=1 t=9000 bytes=025230313030303230303033303030343030303530303036303030373030303830303334313243444142344103
# word write, owner 5, kind 2, station 1, type 9, word 10, 2 words, aux A -1, data 34 12 78 56
request framing=binary seq=11 expect=5 t=10000 bytes=1A0501020100090000000A0002FFFFFFFF000000003412785648
answer  framing=binary seq=11 expect=5 outcome=1 t=10500 bytes=0257353703
# bit write, type 1 (i), bit 35, 2 bits: 1 then 0
request framing=binary seq=12 expect=5 t=11000 bytes=180001030100010000002300020000000000000000010044
answer  framing=binary seq=12 expect=5 outcome=1 t=11500 bytes=0257353703
"""

FAULT_SCRIPT = """
link tcp 127.0.0.1:5020
# 1: read h word 100 x2; the answer's checksum is 17, the frame sums to 16: sent again
request framing=ascii seq=1 expect=13 t=1000 bytes=0272684338303030303034373903
answer  framing=ascii seq=1 expect=13 outcome=0 elapsed=1000 t=2000 bytes=02723334313237383536313703
# 2: the resend; 12 bytes come (the ETX is missing), then the wait ends
request framing=ascii seq=2 attempt=1 expect=13 t=3000 bytes=0272684338303030303034373903
answer  framing=ascii seq=2 expect=13 outcome=0 elapsed=200000 t=203000 bytes=027233343132373835363136
timeout framing=ascii seq=2 expect=13 elapsed=200000 t=203000
# 3: the second resend: nothing comes; abandoned (41: no answer); the answer comes late
request framing=ascii seq=3 attempt=2 expect=13 t=204000 bytes=0272684338303030303034373903
timeout framing=ascii seq=3 expect=13 outcome=41 elapsed=200000 t=404000
late    framing=ascii seq=3 elapsed=250000 t=454000 bytes=02723334313237383536313603
# an answer for a request never sent
answer  framing=ascii seq=99 expect=-1 t=460000 bytes=0277373703
# 5: a request whose checksum is wrong (78 for 79); the device stays silent
request framing=ascii seq=5 expect=13 t=470000 bytes=0272684338303030303034373803
timeout framing=ascii seq=5 expect=13 outcome=41 elapsed=200000 t=670000
# 6: read h word 100 x2 answered with a checksum that fits but a character that is no digit
request framing=ascii seq=6 expect=13 t=680000 bytes=0272684338303030303034373903
answer  framing=ascii seq=6 expect=13 outcome=1 t=681000 bytes=02723334473237383536324303
# 7: a binary read whose length byte says 23
request framing=binary seq=7 expect=45 t=690000 bytes=1700000301000800000064000A000000000000000091
timeout framing=binary seq=7 expect=45 outcome=41 elapsed=200000 t=890000
# 8: the last request: the link is lost before anything came, and made again
request framing=ascii seq=8 expect=13 t=900000 bytes=0272684338303030303034373903
link-down seq=8 t=950000
link-up seq=8 t=960000
"""


class CaptureFiles(unittest.TestCase):
    def check_exchange(self, frames, expected):
        """expected: per frame, a dict of field -> value, 'words' -> [(addr, value)], and
        'pair' -> the frame number it is paired with."""
        self.assertEqual(len(frames), len(expected))
        for frame, want in zip(frames, expected):
            pdu = frame.pdu()
            with self.subTest(frame=frame.number):
                for key, value in want.items():
                    if key == "words":
                        self.assertEqual(pdu.words(), value)
                    elif key == "pair":
                        field = "talvek.response_in" if pdu.get("talvek.message") == "request" else "talvek.request_in"
                        self.assertEqual(pdu.num(field), value)
                    else:
                        self.assertEqual(pdu.get(key), str(value), key)
                self.assertEqual(pdu.experts, [])

    def test_ascii_exchange(self):
        for name in ("ascii.pcapng", "ascii.pcap"):
            with self.subTest(file=name):
                frames = tshark(write_capture(name, ASCII_SCRIPT))
                read = {"talvek.message": "request", "talvek.command": "r", "talvek.operation": "read",
                        "talvek.checksum.status": 1}
                good = {"talvek.message": "answer", "talvek.checksum.status": 1}
                self.check_exchange(frames, [
                    dict(read, **{"talvek.device": "h", "talvek.byte_address": 200, "talvek.word_address": 100,
                                  "talvek.byte_count": 4, "talvek.count": 2, "pair": 2}),
                    dict(good, words=[(100, 0x1234), (101, 0x5678)], pair=1,
                         **{"talvek.response_time": "0.001500000"}),
                    dict(read, **{"talvek.device": "a", "talvek.byte_address": 0x2468A,
                                  "talvek.word_address": 0x12345, "talvek.count": 1, "pair": 4}),
                    dict(good, words=[(0x12345, 0xBEEF)], pair=3),
                    {"talvek.command": "w", "talvek.device": "i", "talvek.word_address": 10, "talvek.count": 2,
                     "talvek.checksum": "0x0d", "talvek.checksum.status": 1,
                     "words": [(10, 0x1234), (11, 0x5678)], "pair": 6},
                    dict(good, words=[], pair=5),
                    {"talvek.command": "o", "talvek.operation": "bit set", "talvek.word_address": 2,
                     "talvek.bit": 3, "talvek.bit_address": 35, "talvek.mask": "0x0008", "pair": 8},
                    dict(good, pair=7),
                    {"talvek.command": "n", "talvek.operation": "bit clear", "talvek.bit_address": 35,
                     "talvek.mask": "0xfff7", "pair": 10},
                    dict(good, pair=9),
                ])
                self.assertEqual(frames[1].cap().get("talvekcap.outcome_name"), "good")

    def test_installed_in_the_personal_plugin_folder(self):
        """As contrib/wireshark/README.md says: copied into ~/.local/lib/wireshark/plugins, the
        dissector is loaded without -X."""
        home = os.path.join(OPT.workdir, "home")
        plugins = os.path.join(home, ".local", "lib", "wireshark", "plugins")
        os.makedirs(plugins)
        shutil.copy(OPT.dissector, plugins)
        env = dict(os.environ, HOME=home)
        env.pop("XDG_CONFIG_HOME", None)
        frames = tshark(write_capture("installed.pcapng", ASCII_SCRIPT), env=env, load=False)
        self.assertEqual(frames[1].pdu().words(), [(100, 0x1234), (101, 0x5678)])

    def test_one_pass_pairs_answers_and_flags_timeouts(self):
        """Without -2 an answer still names its request, and a timeout is flagged where it is."""
        frames = tshark(write_capture("one-pass.pcapng", FAULT_SCRIPT), passes=1)
        self.assertEqual(frames[1].pdu().num("talvek.request_in"), 1)
        self.assertIn("talvek.expert.timeout", frames[6].pdu().expert_ids())
        self.assertEqual(frames[6].pdu().num("talvek.request_in"), 6)

    def test_binary_exchange(self):
        frames = tshark(write_capture("binary.pcapng", BINARY_SCRIPT))
        self.check_exchange(frames, [
            {"talvek.framing": "binary", "talvek.operation": "read", "talvek.regtype": 8, "talvek.device": "h",
             "talvek.station": 1, "talvek.bin.reqkind": 3, "talvek.word_address": 100, "talvek.count": 10,
             "talvek.checksum": "0x90", "talvek.checksum.status": 1, "pair": 2},
            {"talvek.checksum.status": 1, "pair": 1,
             "words": list(zip(range(100, 110), [1, 2, 3, 4, 5, 6, 7, 8, 0x1234, 0xABCD]))},
            {"talvek.operation": "word write", "talvek.bin.owner": 5, "talvek.bin.aux_a": -1,
             "talvek.device": "i", "talvek.word_address": 10, "talvek.count": 2,
             "words": [(10, 0x1234), (11, 0x5678)], "pair": 4},
            {"talvek.command": "W", "pair": 3},
            {"talvek.operation": "bit write", "talvek.device": "i", "talvek.bit_address": 35, "talvek.count": 2,
             "talvek.checksum.status": 1, "pair": 6},
            {"pair": 5},
        ])
        bits = frames[4].pdu()
        self.assertEqual(list(zip(map(int, bits.all("talvek.bitval.address")), map(int, bits.all("talvek.bitval.value")))),
                         [(35, 1), (36, 0)])
        self.assertEqual(frames[0].cap().get("talvekcap.link"), "2")  # serial line

    def test_faults_are_flagged_not_decoded(self):
        frames = {f.number: f for f in tshark(write_capture("faults.pcapng", FAULT_SCRIPT))}

        def experts(n):
            ids = []
            for layer in frames[n].layers:
                ids += layer.expert_ids()
            return ids

        # A bad checksum: flagged, the data characters not shown as values.
        ans = frames[2].pdu()
        self.assertIn("talvek.expert.bad_checksum", experts(2))
        self.assertEqual(ans.get("talvek.checksum.status"), "0")
        self.assertEqual(ans.words(), [])
        self.assertEqual(ans.num("talvek.request_in"), 1)
        self.assertIn("talvek.expert.failed", experts(2))       # outcome 0: sent again
        self.assertEqual(frames[2].cap().get("talvekcap.outcome_name"), "resend")
        # The resend is marked, numbered as the capture and the trace number it (the first
        # resend is attempt 1); its cut answer has the wrong length, and the wait ended.
        self.assertIn("talvek.expert.resend", experts(3))
        self.assertEqual(frames[3].cap().num("talvekcap.attempt"), 1)
        resend_texts = [t for layer in frames[3].layers for i, t in layer.experts
                        if i == "talvek.expert.resend"]
        self.assertEqual(resend_texts, ["Sent again (attempt 1)"])
        self.assertIn("talvek.expert.wrong_length", experts(4))
        self.assertEqual(frames[4].pdu().words(), [])
        self.assertEqual(frames[4].pdu().num("talvek.request_in"), 3)
        self.assertIn("talvek.expert.timeout", experts(5))
        self.assertEqual(frames[5].pdu().num("talvek.request_in"), 3)
        # No answer at all: the request is marked, the timeout carries the driver's code.
        self.assertIn("talvek.expert.unanswered", experts(6))
        self.assertEqual(frames[6].pdu().get("talvek.unanswered"), "1")
        self.assertEqual(frames[7].cap().num("talvekcap.outcome"), 41)
        self.assertEqual(frames[7].cap().get("talvekcap.outcome_name"), "abandoned: no answer")
        # Late bytes: recorded as discarded, never shown as values.
        self.assertIn("talvek.expert.late", experts(8))
        self.assertEqual(frames[8].pdu().words(), [])
        self.assertEqual(frames[8].pdu().num("talvek.request_in"), 6)
        # An answer nobody asked for.
        self.assertIn("talvek.expert.unsolicited", experts(9))
        self.assertEqual(frames[9].pdu().get("talvek.unsolicited"), "1")
        # A request with a bad checksum: flagged, and the device's silence too.
        self.assertIn("talvek.expert.bad_checksum", experts(10))
        self.assertEqual(frames[10].pdu().get("talvek.checksum.status"), "0")
        self.assertIn("talvek.expert.unanswered", experts(10))
        # A character that is no hex digit, under a checksum that fits: flagged, not decoded.
        self.assertIn("talvek.expert.malformed", experts(13))
        self.assertEqual(frames[13].pdu().words(), [])
        self.assertEqual(frames[13].pdu().get("talvek.checksum.status"), "1")
        # A binary length byte that is not the frame's length.
        self.assertIn("talvek.expert.wrong_length", experts(14))
        # The last request: the link was lost, then made again.
        self.assertIn("talvek.expert.unanswered", experts(16))
        self.assertIn("talvek.expert.link_lost", experts(17))
        self.assertEqual(frames[18].pdu().get("talvek.message"), "link up")
        # Good frames carry no expert info at all.
        self.assertEqual(experts(1), [])


class Robustness(unittest.TestCase):
    def test_random_records_raise_no_lua_error(self):
        """Random bytes under every record kind and framing: flagged or shown, never a Lua error
        (tshark() fails the test on one)."""
        rnd = random.Random(19)
        lines = ["link serial x"]
        alphabet = b"rwonRW0123456789ABCDEFabcdefhijknalmbco\x02\x03"
        for i in range(1500):
            n = rnd.choice([0, 1, 2, 4, 5, 13, 14, 16, 22, 23, 26, 45, rnd.randint(0, 600)])
            pick = rnd.random()
            if pick < 0.3:
                data = bytes(rnd.randrange(256) for _ in range(n))
            elif pick < 0.6:
                data = b"\x02" + bytes(rnd.choice(alphabet) for _ in range(max(n - 2, 0))) + b"\x03"
            else:
                frame = bytearray(rnd.randrange(256) for _ in range(max(n, 22)))
                frame[0], frame[2] = len(frame) % 256, rnd.choice([0, 1, 2])
                data = bytes(frame)
            lines.append(f"{rnd.choice(['request', 'answer', 'timeout', 'late'])} "
                         f"framing={rnd.choice(['ascii', 'binary', 'unknown'])} seq={rnd.randint(0, 40)} "
                         f"attempt={rnd.randint(0, 3)} expect={rnd.choice([-1, 5, 13, rnd.randint(-5, 99)])} "
                         f"outcome={rnd.choice([0, 1, 41, 71, 11, 100, -7])} t={10 * i} bytes={data.hex() or '-'}")
        frames = tshark(write_capture("random.pcapng", "\n".join(lines) + "\n"))
        self.assertEqual(len(frames), 1500)

    def test_tcp_retransmissions_and_garbage(self):
        """A retransmitted segment adds no frame twice; random segments raise no Lua error."""
        segments = [(True, READ_REQ[:6]), (True, READ_REQ[6:]), (True, READ_REQ[6:]),  # resent
                    (False, READ_ANS), (False, READ_ANS[3:])]                          # resent tail
        rnd = random.Random(5)
        for _ in range(400):
            segments.append((rnd.random() < 0.5, bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 60)))))
        path = os.path.join(OPT.workdir, "tcp-random.pcap")
        write_tcp_pcap(path, segments, 5020)
        frames = tshark(path)
        pdus = [p for f in frames[:5] for p in f.pdus()]
        self.assertEqual([p.get("talvek.message") for p in pdus], ["request", "answer"])
        self.assertEqual(pdus[1].words(), [(100, 0x1234), (101, 0x5678)])
        self.assertEqual(pdus[1].num("talvek.request_in"), 2)


def write_tcp_pcap(path, segments, port):
    """A pcap of one TCP connection on Ethernet: (to_device, payload) segments, sequence
    numbers counted per direction; a payload equal to the tail of the one before in its
    direction is sent as a retransmission of those bytes."""
    out = [struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)]
    seq = {True: 1000, False: 5000}
    last = {True: b"", False: b""}
    for i, (to_device, payload) in enumerate(segments):
        s = seq[to_device]
        if last[to_device] and last[to_device].endswith(payload):
            s -= len(payload)  # the same bytes again
        else:
            seq[to_device] += len(payload)
            last[to_device] = payload
        sport, dport = (40000, port) if to_device else (port, 40000)
        tcp = struct.pack(">HHIIBBHHH", sport, dport, s, seq[not to_device], 5 << 4, 0x18, 65535, 0, 0)
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), i, 0, 64, 6, 0,
                         bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
        frame = bytes(12) + b"\x08\x00" + ip + tcp + payload
        out.append(struct.pack("<IIII", 1767225600 + i, 0, len(frame), len(frame)) + frame)
    with open(path, "wb") as f:
        f.write(b"".join(out))


# ---- (b) TCP on the loopback interface -------------------------------------------------------

def pcap_connections(path):
    """Connections opened (SYN without ACK) and FIN segments in a pcap file of Ethernet
    (loopback) frames."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return 0, 0
    syns, fins, off = 0, 0, 24
    while off + 16 <= len(data):
        incl = struct.unpack_from("<I", data, off + 8)[0]
        pkt = data[off + 16:off + 16 + incl]
        off += 16 + incl
        if len(pkt) < 34 or pkt[12:14] != b"\x08\x00":
            continue
        ihl = (pkt[14] & 0x0F) * 4
        if pkt[23] != 6 or len(pkt) < 14 + ihl + 14:
            continue
        flags = pkt[14 + ihl + 13]
        fins += flags & 0x01
        syns += (flags & 0x12) == 0x02
    return syns, fins


class Tcpdump:
    """tcpdump on the loopback interface for one port, stopped once every connection it saw
    opened has been closed by both sides."""

    def __init__(self, path, port):
        self.path = path
        self.proc = subprocess.Popen(
            [OPT.tcpdump, "-i", "lo", "-U", "-n", "-Z", "root", "-w", path, f"tcp port {port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        line = self.proc.stderr.readline().decode(errors="replace")
        if "listening" not in line:
            self.proc.kill()
            self.proc.wait()
            self.proc.stderr.close()
            raise unittest.SkipTest(f"tcpdump cannot capture here: {line.strip()}")

    def stop(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            syns, fins = pcap_connections(self.path)
            if syns > 0 and fins >= 2 * syns:
                break
            time.sleep(0.05)
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=20)
        self.proc.stderr.close()


def need_tcpdump(test):
    if not OPT.tcpdump or os.geteuid() != 0:
        test.skipTest("capturing on the loopback interface needs tcpdump and root")


# Literal frames for the split exchange.
READ_REQ = bytes.fromhex("0272684338303030303034373903")
READ_ANS = bytes.fromhex("02723334313237383536313603")
BIN_REQ = bytes.fromhex("1600000301000800000064000A000000000000000090")
BIN_ANS = bytes.fromhex("025230313030303230303033303030343030303530303036303030373030303830303334313243444142344103")
WRITE_REQ = bytes.fromhex("026F6930343030303030383030433403")
WRITE_ANS = bytes.fromhex("026F364603")


class TcpCaptures(unittest.TestCase):
    def test_frames_split_across_segments(self):
        """Requests and answers cut into several segments, two answers in one segment, and a
        request left without an answer: each frame is decoded once, whole, and paired."""
        need_tcpdump(self)
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        port = server.getsockname()[1]
        path = os.path.join(OPT.workdir, "split.pcap")
        dump = Tcpdump(path, port)
        got = threading.Event()     # the peer has read the piece just sent
        errors = []

        def recv_exactly(sock, n):
            data = b""
            while len(data) < n:
                chunk = sock.recv(n - len(data))
                if not chunk:
                    raise EOFError
                data += chunk
                got.set()
            return data

        def send_in_pieces(sock, frame, cuts):
            last = 0
            for cut in list(cuts) + [len(frame)]:
                got.clear()
                sock.sendall(frame[last:cut])
                last = cut
                if cut < len(frame) and not got.wait(10):
                    raise TimeoutError("the peer did not read the piece")

        def device():
            try:
                conn, _ = server.accept()
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                recv_exactly(conn, len(READ_REQ))
                send_in_pieces(conn, READ_ANS, [4])
                recv_exactly(conn, len(BIN_REQ))
                send_in_pieces(conn, BIN_ANS, [20])
                recv_exactly(conn, len(WRITE_REQ))
                conn.sendall(WRITE_ANS + WRITE_ANS)  # answered twice, in one segment
                recv_exactly(conn, len(READ_REQ))    # this one stays unanswered
                conn.recv(1)
                conn.close()
            except Exception as exc:  # reported by the test thread
                errors.append(exc)

        t = threading.Thread(target=device)
        t.start()
        host = socket.create_connection(("127.0.0.1", port))
        host.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        send_in_pieces(host, READ_REQ, [5])
        recv_exactly(host, len(READ_ANS))
        send_in_pieces(host, BIN_REQ, [1, 11])
        recv_exactly(host, len(BIN_ANS))
        host.sendall(WRITE_REQ)
        recv_exactly(host, 2 * len(WRITE_ANS))
        host.sendall(READ_REQ)
        host.shutdown(socket.SHUT_WR)
        host.recv(1)
        t.join(20)
        host.close()
        server.close()
        dump.stop()
        self.assertEqual(errors, [])

        pdus = []
        for frame in tshark(path, "-o", f"talvek.tcp_port:{port}"):
            pdus += [(frame.number, p) for p in frame.pdus()]
        kinds = [(p.get("talvek.message"), p.get("talvek.operation")) for _, p in pdus]
        self.assertEqual(kinds, [("request", "read"), ("answer", None), ("request", "read"), ("answer", None),
                                 ("request", "bit set"), ("answer", None), ("answer", None), ("request", "read")])
        frame_of = [n for n, _ in pdus]
        p = [pdu for _, pdu in pdus]
        self.assertEqual(p[0].num("talvek.word_address"), 100)
        self.assertEqual(p[0].num("talvek.response_in"), frame_of[1])
        self.assertEqual(p[1].num("talvek.request_in"), frame_of[0])
        self.assertEqual(p[1].words(), [(100, 0x1234), (101, 0x5678)])
        self.assertEqual(p[2].get("talvek.framing"), "binary")
        self.assertEqual(p[2].num("talvek.count"), 10)
        self.assertEqual(p[3].words(), list(zip(range(100, 110), [1, 2, 3, 4, 5, 6, 7, 8, 0x1234, 0xABCD])))
        self.assertEqual(p[3].num("talvek.request_in"), frame_of[2])
        self.assertEqual(p[4].num("talvek.bit_address"), 35)
        self.assertEqual(p[5].num("talvek.request_in"), frame_of[4])
        self.assertIn("talvek.expert.unsolicited", p[6].expert_ids())
        self.assertIn("talvek.expert.unanswered", p[7].expert_ids())
        for pdu in p[:6]:
            self.assertEqual(pdu.experts, [])
            self.assertEqual(pdu.get("talvek.checksum.status"), "1")

    def run_host_against_sim(self, name, host_args, sim_args=(), tcpdump=True):
        """talvek-host read of examples/plant.csv from talvek-sim over TCP, captured with
        tcpdump into `name` (unless `tcpdump` is false): the host's result and the PDUs."""
        if tcpdump:
            need_tcpdump(self)
        if not (OPT.sim and OPT.host):
            self.skipTest("talvek-sim and talvek-host are not built")
        sim = subprocess.Popen([OPT.sim, "--tcp", "0", "--memory", os.path.join(OPT.source, "examples/plant-memory.txt"),
                                *sim_args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            line = sim.stdout.readline().decode()
            self.assertTrue(line.startswith("listening on "), line)
            port = int(line.rsplit(":", 1)[1])
            path = os.path.join(OPT.workdir, name) if tcpdump else None
            dump = Tcpdump(path, port) if tcpdump else None
            run = subprocess.run([OPT.host, "read", "--tags", os.path.join(OPT.source, "examples/plant.csv"),
                                  "--tcp", f"127.0.0.1:{port}", *host_args],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            if dump:
                dump.stop()
        finally:
            sim.terminate()
            sim.wait(timeout=20)
            sim.stdout.close()
        if not tcpdump:
            return run, None
        pdus = []
        for frame in tshark(path, "-o", f"talvek.tcp_port:{port}"):
            pdus += [(frame.number, p) for p in frame.pdus()]
        return run, pdus

    # Words of examples/plant-memory.txt, as the answers must show them.
    MEMORY = {("h", 100): 1500, ("h", 101): 0, ("n", 12): 4711, ("c", 0): 0x1234, ("c", 1): 0x5678,
              ("b", 40): 100, ("b", 41): 200, ("b", 42): 300, ("b", 43): 400, ("o", 10): 0x00FF,
              ("j", 500): 1, ("j", 507): 8, ("j", 508): 0x10, ("j", 515): 0x80, ("i", 0): 215, ("i", 7): 214,
              ("a", 32762): 4, ("a", 32767): 0x8000}

    def check_reads(self, pdus, expect_faults):
        """Every answer is paired with the request before it; a good read answer shows the words
        the request asked for, at its addresses, holding the device's values."""
        requests = {n: p for n, p in pdus if p.get("talvek.message") == "request"}
        shown = {}
        flagged = 0
        for n, p in pdus:
            if p.get("talvek.message") != "answer":
                continue
            req = requests.get(p.num("talvek.request_in"))
            self.assertIsNotNone(req, f"answer in frame {n} has no request")
            self.assertEqual(req.num("talvek.response_in"), n)
            if p.experts:
                flagged += 1
                self.assertEqual(p.words(), [], f"frame {n}: a flagged answer shows values")
                continue
            self.assertEqual(p.get("talvek.checksum.status"), "1")
            first, count = req.num("talvek.word_address"), req.num("talvek.count")
            self.assertEqual([a for a, _ in p.words()], list(range(first, first + count)), f"frame {n}")
            for addr, value in p.words():
                shown[(req.get("talvek.device"), addr)] = value
        for key, value in self.MEMORY.items():
            self.assertEqual(shown.get(key), value, key)
        if expect_faults:
            self.assertGreater(flagged, 0)
        else:
            self.assertEqual(flagged, 0)
            for n, req in requests.items():
                self.assertEqual(req.experts, [], f"request in frame {n}")

    def test_host_reads_sim_ascii_and_binary(self):
        for framing in ("--ascii", "--binary"):
            with self.subTest(framing=framing):
                run, pdus = self.run_host_against_sim(f"plant{framing}.pcap", [framing])
                self.assertEqual(run.returncode, 0, run.stderr.decode())
                self.assertGreater(len(pdus), 20)
                want = "binary" if framing == "--binary" else "ascii"
                for _, p in pdus:
                    if p.get("talvek.message") == "request":
                        self.assertEqual(p.get("talvek.framing"), want)
                self.check_reads(pdus, expect_faults=False)

    def test_sim_capture(self):
        """talvek-sim --capture: what the device saw, decoded and paired like a host's capture;
        corrupted answers flagged, never shown as values."""
        path = os.path.join(OPT.workdir, "sim.pcapng")
        run, _ = self.run_host_against_sim(None, ["--retries", "20"],
                                           ["--capture", path, "--corrupt", "0.3", "--seed", "5"], tcpdump=False)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        frames = tshark(path)
        for frame in frames:
            self.assertEqual(frame.cap().get("talvekcap.flags.device_side"), "1")
            self.assertEqual(frame.cap().get("talvekcap.link"), "1")
        self.check_reads([(f.number, p) for f in frames for p in f.pdus()], expect_faults=True)

    def test_host_capture_of_the_built_in_simulator(self):
        """talvek-host read --tags examples/plant.csv --capture FILE, as docs/capture.md shows it:
        every request and answer decoded and paired, every value the device's."""
        if not OPT.host:
            self.skipTest("talvek-host is not built")
        path = os.path.join(OPT.workdir, "plant.pcapng")
        run = subprocess.run([OPT.host, "read", "--tags", os.path.join(OPT.source, "examples/plant.csv"),
                              "--sim-memory", os.path.join(OPT.source, "examples/plant-memory.txt"),
                              "--capture", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        frames = tshark(path)
        exchanges = [f for f in frames if f.cap().num("talvekcap.kind") in (1, 2)]
        self.assertEqual(len(exchanges) % 2, 0)
        self.assertGreaterEqual(len(exchanges), 24)  # the plan's blocks, each asked and answered
        for f in exchanges:
            self.assertEqual(f.cap().get("talvekcap.link"), "3")  # the built-in simulator
            if f.cap().num("talvekcap.kind") == 2:
                self.assertEqual(f.cap().get("talvekcap.outcome_name"), "good")
        self.check_reads([(f.number, p) for f in frames for p in f.pdus()], expect_faults=False)

    def test_host_capture_and_trace_with_faults(self):
        """talvek-host --capture and --trace-file against a talvek-sim that cuts, delays past the
        timeout and corrupts answers: the dissector flags exactly the answers the driver refused,
        the late answers are recorded as discarded, and the trace has one line per record."""
        cap = os.path.join(OPT.workdir, "faults-host.pcapng")
        trace = os.path.join(OPT.workdir, "faults-host.trace")
        run, _ = self.run_host_against_sim(
            None, ["--capture", cap, "--trace-file", trace, "--retries", "20", "--timeout-ms", "100"],
            ["--corrupt", "0.2", "--truncate", "0.1", "--delay", "0.15", "--delay-ms", "130", "--seed", "3"],
            tcpdump=False)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        frames = tshark(cap)
        kinds = {}
        for f in frames:
            kind = f.cap().num("talvekcap.kind")
            kinds[kind] = kinds.get(kind, 0) + 1
            if kind == 2:
                pdu = f.pdu()
                # The dissector and the driver agree on every answer.
                outcome = f.cap().num("talvekcap.outcome")
                self.assertEqual(bool(pdu.experts), outcome not in (1, 100), f"frame {f.number}")
        self.assertGreater(kinds.get(3, 0), 0, "no timeout recorded")
        self.assertGreater(kinds.get(4, 0), 0, "no late bytes recorded")
        self.check_reads([(f.number, p) for f in frames for p in f.pdus()], expect_faults=True)
        # One trace line per record, in the same order, with the same request numbers.
        with open(trace) as t:
            lines = [l.split() for l in t if l.strip()]
        words = {1: "send", 2: "recv", 3: "timeout", 4: "late", 5: "link", 6: "link"}
        self.assertEqual([(l[1], int(l[2][1:])) for l in lines],
                         [(words[f.cap().num("talvekcap.kind")], f.cap().num("talvekcap.seq")) for f in frames])

    def test_host_reads_faulty_sim(self):
        """Corrupted and cut answers over TCP are flagged, and no value shown comes from one."""
        run, pdus = self.run_host_against_sim("plant-faults.pcap", ["--retries", "20", "--timeout-ms", "100"],
                                              ["--corrupt", "0.3", "--truncate", "0.2", "--seed", "5"])
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        self.check_reads(pdus, expect_faults=True)


# ---- main ------------------------------------------------------------------------------------

def main():
    global OPT
    parser = argparse.ArgumentParser()
    parser.add_argument("--tshark", default=shutil.which("tshark"))
    parser.add_argument("--tcpdump", default=shutil.which("tcpdump"))
    parser.add_argument("--dissector", required=True)
    parser.add_argument("--capture-script", required=True)
    parser.add_argument("--sim")
    parser.add_argument("--host")
    parser.add_argument("--source", required=True)
    parser.add_argument("--workdir")
    parser.add_argument("--keep", action="store_true", help="keep the captures")
    OPT, rest = parser.parse_known_args()
    if not OPT.tshark or not os.path.exists(OPT.tshark):
        print("SKIP: tshark is not installed (Debian package tshark): the dissector is not tested")
        return 77
    OPT.workdir = tempfile.mkdtemp(prefix="talvek-wire-", dir=OPT.workdir)
    try:
        result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    finally:
        if OPT.keep:
            print("captures kept in", OPT.workdir)
        else:
            shutil.rmtree(OPT.workdir, ignore_errors=True)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
