// One polling cycle through the installed driver library, as a host runtime runs it: settings,
// callbacks, a read plan of one variable, the request, an answer made up here as a device would
// send it, and the value read back for a screen.
//
// Usage: install_host [expected-library-directory]
// With an argument, the driver library in use must have been loaded from that directory.
#include <talvek_cpu.h>
#include <talvek_cpu_codes.h>

#include <QtCore/QtGlobal>

#include <climits>
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#if defined(TALVEK_EXPECTED_QT_MAJOR)
static_assert(QT_VERSION_MAJOR == TALVEK_EXPECTED_QT_MAJOR,
              "the host must use the Qt major version the driver was built against");
#endif

namespace {

int checks = 0;
int failures = 0;

void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    ++checks;
    if (!ok) ++failures;
}

std::string RealPath(const char* path) {
    char buf[PATH_MAX];
    return realpath(path, buf) ? std::string(buf) : std::string();
}

std::string hex(const QByteArray& bytes) {
    std::string s;
    char buf[4];
    for (char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned char>(c));
        s += buf;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

// The answer a device sends to a read of N words: a first byte, a second byte, four hex
// characters per word (low byte first), two upper-case hex digits of the byte sum of everything
// from index 1 up to the checksum, and a last byte: 4 * N + 5 bytes.
QByteArray deviceAnswer(const unsigned short* words, int n) {
    static const char digits[] = "0123456789ABCDEF";
    QByteArray a;
    a.append(char(0x02));
    a.append('r');
    for (int i = 0; i < n; ++i) {
        const unsigned lo = words[i] & 0xFFu, hi = (words[i] >> 8) & 0xFFu;
        a.append(digits[lo >> 4]);
        a.append(digits[lo & 15]);
        a.append(digits[hi >> 4]);
        a.append(digits[hi & 15]);
    }
    unsigned sum = 0;
    for (int i = 1; i < a.size(); ++i) sum += static_cast<unsigned char>(a[i]);
    a.append(digits[(sum >> 4) & 15]);
    a.append(digits[sum & 15]);
    a.append(char(0x03));
    return a;
}

int notifications = 0;
int listCalls = 0;
void onNotify(int32_t, int32_t, int32_t, int32_t) {
    ++notifications;
}
void onList(QList<VarInfo>*, int32_t, int32_t) {
    ++listCalls;
}

} // namespace

int main(int argc, char** argv) {
    Dl_info where{};
    if (dladdr(reinterpret_cast<void*>(&SetComInfo), &where) && where.dli_fname) {
        std::printf("driver library: %s\n", where.dli_fname);
        if (argc > 1) {
            // Compared as real paths: /lib may be a link to /usr/lib.
            const std::string path = RealPath(where.dli_fname), dir = RealPath(argv[1]);
            check(!dir.empty() && path.compare(0, dir.size() + 1, dir + "/") == 0,
                  "the installed library is the one in use");
        }
    } else {
        check(false, "the driver library is located");
    }

    ComInfo info{};
    info.maxBlockWords = 64;
    info.defaultStation = 1;
    info.retryLimit = 2;
    info.binaryMode = 0; // ASCII framing
    info.writeMode = 0;  // SetRegisterData writes the image only
    info.hostHandle = 7;
    SetComInfo(&info);
    RegistCallBackFuncIntf(onNotify, onList);

    // One word variable of register type 8 ("h" area) at word 100, two words.
    ReadVarItem item{};
    item.regType = 8;
    item.station = 1;
    item.addressText = QStringLiteral("100");
    item.name = QStringLiteral("speed");
    item.count = 2;
    QList<ReadVarItem*> items;
    items.append(&item);
    check(ReCreatReadVarList(&items) == 0, "ReCreatReadVarList builds the single-station plan");

    RequestEntry* req = ComCommunication();
    check(req != nullptr, "ComCommunication hands out a request");
    if (!req) return 1;
    // STX r h C80000 (byte address 200) 04 (4 bytes) 79 (checksum) ETX
    const QByteArray expectedFrame("\x02rhC800000479\x03", 14);
    std::printf("request: %s\n", hex(req->frame).c_str());
    check(req->frame == expectedFrame, "the read frame is STX rhC800000479 ETX");
    check(req->frameLength == 14 && req->expectedLength == 13, "14-byte frame, 13-byte answer");

    const unsigned short words[2] = {0x1234, 0x5678};
    const QByteArray answer = deviceAnswer(words, 2);
    std::printf("answer:  %s\n", hex(answer).c_str());
    check(answer.size() == req->expectedLength, "the answer has the expected length");
    VarInfo* cur = DataCom(&answer, int(answer.size()));
    check(cur != nullptr && cur->status == 1, "DataCom reports status 1");
    check(cur != nullptr && talvek::cpu::IsGood(cur->status) &&
              std::strcmp(talvek::cpu::CodeText(cur->status), "good") == 0,
          "the installed table of codes calls status 1 good");

    const QString addr = QStringLiteral("100");
    QByteArray out;
    check(GetRegisterData(&item.name, 8, &addr, 1, &out, 2) == 1, "GetRegisterData succeeds");
    std::printf("value:   %s\n", hex(out).c_str());
    check(out == QByteArray("\x34\x12\x78\x56", 4), "words 100 and 101 read 0x1234 and 0x5678");

    QByteArray bits;
    const QString bitAddr = QStringLiteral("1004"); // word 100, bit 4: 0x1234 has bit 4 set
    GetRegisterData(&item.name, 0, &bitAddr, 1, &bits, 4);
    check(bits == QByteArray("\x01\x01\x00\x00", 4), "bits 4..7 of word 100 read 1 1 0 0");
    check(notifications == 0 && listCalls == 0, "a plan read calls no callback");

    std::printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
