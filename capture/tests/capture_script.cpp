// Writes a capture file from a script of records, so that the dissector tests can state their
// frames as literal bytes next to what they expect tshark to show for them.
//
// Usage: talvek_capture_script OUT.pcapng|OUT.pcap < SCRIPT
// Script lines (blank lines and lines starting with # are skipped):
//   link tcp|serial|sim|unknown [NAME...]      before the first record
//   device-side                                 before the first record
//   KIND key=value ...                          one record; KIND: request answer timeout late
//                                               link-up link-down
// Keys: framing=ascii|binary|unknown seq=N attempt=N expect=N outcome=N elapsed=US t=US
//       bytes=HEX (spaces not allowed; "-" or absent for none)
// Times are monotonic microseconds from the capture's start, which is 2026-01-01 00:00:00 UTC.
#include "capture.h"

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

using namespace talvek::capture;

namespace {

[[noreturn]] void Fail(int line, const std::string& message) {
    std::cerr << "script line " << line << ": " << message << "\n";
    std::exit(2);
}

long long Number(const std::string& text, int line) {
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0') Fail(line, "not a number: " + text);
    return v;
}

std::vector<uint8_t> Hex(const std::string& text, int line) {
    std::vector<uint8_t> out;
    if (text == "-") return out;
    if (text.size() % 2 != 0) Fail(line, "odd number of hex digits");
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        char* end = nullptr;
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') Fail(line, "not hex: " + pair);
        out.push_back(uint8_t(v));
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: talvek_capture_script OUT < SCRIPT\n";
        return 2;
    }
    Options options;
    options.monotonicBaseUs = 0;
    options.wallBaseUs = 1767225600LL * 1000000; // 2026-01-01 00:00:00 UTC
    options.application = "talvek capture script";
    std::unique_ptr<Writer> writer;
    std::string text;
    int line = 0;
    while (std::getline(std::cin, text)) {
        ++line;
        std::istringstream in(text);
        std::string word;
        if (!(in >> word) || word[0] == '#') continue;
        if (word == "link" || word == "device-side") {
            if (writer) Fail(line, word + " after the first record");
            if (word == "device-side") {
                options.deviceSide = true;
                continue;
            }
            std::string kind;
            in >> kind;
            if (kind == "tcp") options.link = LinkKind::Tcp;
            else if (kind == "serial") options.link = LinkKind::Serial;
            else if (kind == "sim") options.link = LinkKind::Simulator;
            else if (kind == "unknown") options.link = LinkKind::Unknown;
            else Fail(line, "unknown link " + kind);
            std::getline(in >> std::ws, options.linkName);
            continue;
        }
        Record record;
        if (word == "request") record.kind = RecordKind::Request;
        else if (word == "answer") record.kind = RecordKind::Answer;
        else if (word == "timeout") record.kind = RecordKind::Timeout;
        else if (word == "late") record.kind = RecordKind::LateBytes;
        else if (word == "link-up") record.kind = RecordKind::LinkUp;
        else if (word == "link-down") record.kind = RecordKind::LinkDown;
        else Fail(line, "unknown record kind " + word);
        std::vector<uint8_t> bytes;
        record.monotonicUs = 0;
        while (in >> word) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) Fail(line, "expected key=value: " + word);
            const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
            if (key == "framing") {
                if (value == "ascii") record.framing = Framing::Ascii;
                else if (value == "binary") record.framing = Framing::Binary;
                else if (value == "unknown") record.framing = Framing::Unknown;
                else Fail(line, "unknown framing " + value);
            } else if (key == "seq") record.sequence = uint32_t(Number(value, line));
            else if (key == "attempt") record.attempt = uint8_t(Number(value, line));
            else if (key == "expect") record.expectedLength = int32_t(Number(value, line));
            else if (key == "outcome") {
                record.hasOutcome = true;
                record.outcome = int32_t(Number(value, line));
            } else if (key == "elapsed") record.elapsedUs = uint32_t(Number(value, line));
            else if (key == "t") record.monotonicUs = Number(value, line);
            else if (key == "bytes") bytes = Hex(value, line);
            else Fail(line, "unknown key " + key);
        }
        record.bytes = bytes.data();
        record.size = bytes.size();
        if (!writer) {
            std::string error;
            writer = Writer::Open(argv[1], options, &error);
            if (!writer) Fail(line, error);
        }
        if (!writer->Write(record)) Fail(line, writer->Error());
    }
    if (!writer) {
        std::string error;
        writer = Writer::Open(argv[1], options, &error);
        if (!writer) Fail(line, error);
    }
    return 0;
}
