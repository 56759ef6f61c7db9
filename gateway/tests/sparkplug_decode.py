#!/usr/bin/env python3
"""Decodes Sparkplug B payloads for the gateway's tests with the protobuf runtime, independent
of the gateway's own protobuf-c code: the module is generated from the .proto by protoc here.

usage: sparkplug_decode.py PROTO_FILE < lines of "HEX" > lines of JSON (or "null" for a payload
that does not decode)."""
import importlib
import json
import os
import subprocess
import sys
import tempfile

from google.protobuf import json_format


def main():
    proto = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["protoc", "-I", os.path.dirname(proto), "--python_out", out, proto],
                       check=True)
        sys.path.insert(0, out)
        module = importlib.import_module(os.path.splitext(os.path.basename(proto))[0] + "_pb2")
        for line in sys.stdin:
            line = line.strip()
            msg = module.Payload()
            try:
                msg.ParseFromString(bytes.fromhex(line))
                print(json.dumps(json_format.MessageToDict(msg, preserving_proto_field_name=True)))
            except Exception:  # a payload the standard's schema cannot read
                print("null")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
