// A Windows host runtime in miniature, run from the unpacked Windows package: it loads
// Talvek_CPU.dll from its own folder with LoadLibrary, as a panel runtime loads its drivers,
// resolves the exports by name and runs polling cycles. Every request is compared with the bytes
// the protocol document gives for it (docs/protocol.md), every answer is decoded into the image
// and read back.
//
// Usage: windows_host sim            the simulator core, in process
//        windows_host tcp PORT       talvek-sim at 127.0.0.1:PORT, serving examples of the
//                                    protocol document's memory (see tests/windows/run.sh)
#include <talvek_cpu.h>
#include <talvek_cpu_codes.h>

#include "sim_core.h"

// winsock2.h before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// The package's table of codes compiles with the host's compiler and says what the driver does.
static_assert(talvek::cpu::IsGood(1) && talvek::cpu::IsGood(100) &&
                  talvek::cpu::FamilyOf(41) == talvek::cpu::Family::kNoAnswer &&
                  talvek::cpu::OwnerOf(171) == talvek::cpu::Owner::kHost,
              "the table of codes in the package");

namespace {

int checks = 0;
int failures = 0;

// Quiet checks count, and print only when they fail: the many requests of the polling passes.
bool quiet = false;

void check(bool ok, const std::string& what) {
    if (!ok || !quiet) std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    ++checks;
    if (!ok) ++failures;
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

QByteArray bytes(const char* data, int n) {
    return QByteArray(data, n);
}

std::wstring ModuleDir(HMODULE module) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring s(path, n);
    const size_t slash = s.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : s.substr(0, slash);
}

// Case-insensitive, as Windows compares file names.
bool SameDir(const std::wstring& a, const std::wstring& b) {
    return !a.empty() && CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()),
                                              TRUE) == CSTR_EQUAL;
}

struct Api {
    void (*SetComInfo)(ComInfo*);
    void (*RegistCallBackFuncIntf)(TalvekNotifyCallback, TalvekListCallback);
    int (*ReCreatReadVarList)(const QList<ReadVarItem*>*);
    RequestEntry* (*ComCommunication)();
    VarInfo* (*DataCom)(const QByteArray*, int);
    int (*GetRegisterData)(const QString*, int, const QString*, int, QByteArray*, int);
    int (*SetRegisterData)(const QString*, int, const QString*, int, const QByteArray*, int, int,
                           int);
};

template <typename F> bool Resolve(HMODULE lib, F& fn, const char* name) {
    fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
    check(fn != nullptr, std::string("GetProcAddress finds ") + name);
    return fn != nullptr;
}

// Sends a frame and returns what came back; empty when nothing came in time.
using Transport = std::function<QByteArray(const QByteArray& frame, int expected)>;

// One request through the driver: the frame it hands out must be `expectedFrame` when one is
// given; the answer must be `expectedAnswer` when one is given. Returns DataCom's status.
int Exchange(const Api& api, const Transport& link, const char* what,
             const QByteArray& expectedFrame, const QByteArray& expectedAnswer = QByteArray()) {
    RequestEntry* req = api.ComCommunication();
    check(req != nullptr, std::string(what) + ": ComCommunication hands out a request");
    if (!req) return -1;
    if (!expectedFrame.isEmpty())
        check(req->frame == expectedFrame,
              std::string(what) + ": request " + hex(req->frame) + " is " + hex(expectedFrame));
    const QByteArray answer = link(req->frame, req->expectedLength);
    if (!expectedAnswer.isEmpty())
        check(answer == expectedAnswer,
              std::string(what) + ": answer " + hex(answer) + " is " + hex(expectedAnswer));
    VarInfo* cur = api.DataCom(&answer, int(answer.size()));
    return cur ? cur->status : -1;
}

QByteArray Words(const Api& api, int regType, const char* address, int count) {
    const QString name = QStringLiteral("screen");
    const QString text = QString::fromLatin1(address);
    QByteArray out;
    api.GetRegisterData(&name, regType, &text, 1, &out, count);
    return out;
}

ReadVarItem Item(int regType, const char* address, const char* name, int count) {
    ReadVarItem item{};
    item.regType = uint8_t(regType);
    item.station = 1;
    item.addressText = QString::fromLatin1(address);
    item.name = QString::fromLatin1(name);
    item.count = count;
    return item;
}

// The document's examples as one host session: plan reads in both framings, a word write and a
// bit set, then further polling passes that must keep the values.
void RunSession(const Api& api, const Transport& link) {
    static ComInfo info{};
    info.maxBlockWords = 64;
    info.defaultStation = 1;
    info.retryLimit = 2;
    info.defaultReqKind = 3;
    info.writeMode = 2; // SetRegisterData writes to the device
    info.binaryMode = 0;
    api.SetComInfo(&info);
    api.RegistCallBackFuncIntf(nullptr, nullptr);

    // "read word 100 of area h, 2 words": STX rhC800000479 ETX; the device holds 0x1234 and
    // 0x5678 there and answers STX r3412785616 ETX.
    ReadVarItem speed = Item(8, "100", "speed", 2);
    QList<ReadVarItem*> items{&speed};
    check(api.ReCreatReadVarList(&items) == 0, "ReCreatReadVarList builds the plan");
    const QByteArray readFrame = bytes("\x02rhC800000479\x03", 14);
    const QByteArray readAnswer = bytes("\x02r3412785616\x03", 13);
    check(Exchange(api, link, "ASCII read", readFrame, readAnswer) == 1, "ASCII read: status 1");
    check(Words(api, 8, "100", 2) == bytes("\x34\x12\x78\x56", 4), "h:100..101 read 0x1234 0x5678");

    // Writes go out ahead of the next read, each answered with its command letter:
    // "write words 10 and 11 of area i with 0x1234 and 0x5678", and "set bit address 35
    // (word 2, bit 3) of area i", whose address text is the word in decimal and the bit as one
    // hex digit.
    struct Write {
        const char* what;
        int regType;
        const char* address;
        QByteArray values;
        int count;
        QByteArray frame, answer;
    };
    const QByteArray values = bytes("\x34\x12\x78\x56", 4);
    const Write writes[] = {
        {"ASCII word write", 9, "10", values, 2, bytes("\x02wi14000004341278560D\x03", 22),
         bytes("\x02w77\x03", 5)},
        {"ASCII bit set", 1, "23", bytes("\x01", 1), 1, bytes("\x02oi0400000800C4\x03", 16),
         bytes("\x02o6F\x03", 5)},
    };
    const QString writer = QStringLiteral("setpoint");
    int itemId = 0;
    for (const Write& w : writes) {
        const QString at = QString::fromLatin1(w.address);
        check(api.SetRegisterData(&writer, w.regType, &at, 1, &w.values, w.count, 5, ++itemId) != 0,
              std::string(w.what) + ": SetRegisterData queues it");
        check(Exchange(api, link, w.what, w.frame, w.answer) == 1,
              std::string(w.what) + ": status 1");
    }

    // Polling passes in ASCII: the plan's one block read again and again (with a plan,
    // ComCommunication always has a request), the value unchanged.
    quiet = true;
    for (int pass = 0; pass < 20; ++pass)
        check(Exchange(api, link, "ASCII pass", readFrame) == 1, "ASCII pass: status 1");
    quiet = false;
    check(Words(api, 8, "100", 2) == bytes("\x34\x12\x78\x56", 4),
          "20 ASCII passes keep the values");

    // "binary read, owner 0, request kind 3, station 1, register type 8, address 100, 10
    // words": 16 00 00 03 01 00 08 00 00 00 64 00 0A 00 ... 00 90, answered with 45 bytes.
    info.binaryMode = 1;
    speed.count = 10;
    check(api.ReCreatReadVarList(&items) == 0, "ReCreatReadVarList builds the binary plan");
    const QByteArray binaryRead =
        bytes("\x16\x00\x00\x03\x01\x00\x08\x00\x00\x00\x64\x00\x0A\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x90",
              22);
    // The answer: "R", the ten words' characters (0x1234, 0x5678, then zeros) and the checksum
    // F6 (52 + 1A4 + 32 x 30 = 7F6).
    const QByteArray binaryAnswer =
        bytes("\x02R34127856", 10) + QByteArray(32, '0') + bytes("F6\x03", 3);
    check(Exchange(api, link, "binary read", binaryRead, binaryAnswer) == 1,
          "binary read: status 1");
    quiet = true;
    for (int pass = 1; pass < 20; ++pass)
        check(Exchange(api, link, "binary pass", binaryRead) == 1, "binary pass: status 1");
    quiet = false;
    check(Words(api, 8, "100", 3) == bytes("\x34\x12\x78\x56\x00\x00", 6),
          "20 binary passes: h:100..102 read 0x1234 0x5678 0");

    // The written words and the set bit, read back from the device through a plan read.
    info.binaryMode = 0;
    ReadVarItem area = Item(9, "2", "area_i", 10);
    QList<ReadVarItem*> readBack{&area};
    check(api.ReCreatReadVarList(&readBack) == 0, "ReCreatReadVarList builds the read-back plan");
    check(Exchange(api, link, "read back", QByteArray()) == 1, "read back: status 1");
    check(Words(api, 9, "2", 1) == bytes("\x08\x00", 2), "i:2 holds the set bit 3 (0x0008)");
    check(Words(api, 9, "10", 2) == values, "i:10..11 hold the written 0x1234 0x5678");

    const QList<ReadVarItem*> none;
    api.ReCreatReadVarList(&none);
    api.SetComInfo(nullptr);
}

// The simulator core in process: its memory as talvek-sim --memory holds it in the TCP run.
class SimDevice {
public:
    SimDevice() : device_(talvek::sim::Options()) {
        device_.StationMemory(1).WriteWord(8, 100, 0x1234);
        device_.StationMemory(1).WriteWord(8, 101, 0x5678);
    }
    QByteArray Transact(const QByteArray& frame) {
        replies_.clear();
        device_.Feed(reinterpret_cast<const uint8_t*>(frame.constData()), size_t(frame.size()),
                     replies_);
        QByteArray out;
        for (const auto& r : replies_)
            out.append(reinterpret_cast<const char*>(r.bytes.data()), int(r.bytes.size()));
        return out;
    }

private:
    talvek::sim::Device device_;
    std::vector<talvek::sim::Reply> replies_;
};

// A TCP connection through Winsock, one request at a time.
class TcpLink {
public:
    ~TcpLink() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
    }
    bool Connect(int port) {
        s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s_ == INVALID_SOCKET) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(u_short(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const BOOL on = TRUE;
        setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        return connect(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // The whole frame out, then up to `expected` bytes in, each within 5 s.
    QByteArray Transact(const QByteArray& frame, int expected) {
        QByteArray answer;
        if (send(s_, frame.constData(), frame.size(), 0) != frame.size()) return answer;
        char buf[4096];
        while (answer.size() < expected) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(s_, &set);
            timeval tv{5, 0};
            if (select(0, &set, nullptr, nullptr, &tv) <= 0) break;
            const int want = std::min<int>(int(sizeof buf), expected - answer.size());
            const int n = recv(s_, buf, want, 0);
            if (n <= 0) break;
            answer.append(buf, n);
        }
        return answer;
    }

private:
    SOCKET s_ = INVALID_SOCKET;
};

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "sim" && !(mode == "tcp" && argc > 2)) {
        std::fprintf(stderr, "usage: windows_host sim | tcp PORT\n");
        return 2;
    }

    // The driver from the program's own folder, by full path, as a panel runtime loads it.
    const std::wstring home = ModuleDir(nullptr);
    const std::wstring dll = home + L"\\Talvek_CPU.dll";
    HMODULE lib = LoadLibraryW(dll.c_str());
    check(lib != nullptr, "LoadLibrary loads Talvek_CPU.dll from the program's folder (error " +
                              std::to_string(lib ? 0 : GetLastError()) + ")");
    if (!lib) return 1;
    check(SameDir(ModuleDir(lib), home), "the driver in use is the one beside the program");
    // Its Qt comes from the same folder: nothing else is on the search path.
    HMODULE qt = GetModuleHandleW(L"Qt5Core.dll");
    check(qt != nullptr && SameDir(ModuleDir(qt), home),
          "Qt5Core.dll is the one beside the program");

    Api api{};
    bool ok = Resolve(lib, api.SetComInfo, "SetComInfo");
    ok &= Resolve(lib, api.RegistCallBackFuncIntf, "RegistCallBackFuncIntf");
    ok &= Resolve(lib, api.ReCreatReadVarList, "ReCreatReadVarList");
    ok &= Resolve(lib, api.ComCommunication, "ComCommunication");
    ok &= Resolve(lib, api.DataCom, "DataCom");
    ok &= Resolve(lib, api.GetRegisterData, "GetRegisterData");
    ok &= Resolve(lib, api.SetRegisterData, "SetRegisterData");
    if (!ok) return 1;

    if (mode == "sim") {
        SimDevice device;
        RunSession(api, [&](const QByteArray& frame, int) { return device.Transact(frame); });
    } else {
        WSADATA wsa;
        if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
        {
            TcpLink tcp;
            const bool connected = tcp.Connect(std::atoi(argv[2]));
            check(connected, std::string("connected to talvek-sim at 127.0.0.1:") + argv[2]);
            if (connected)
                RunSession(api, [&](const QByteArray& frame, int expected) {
                    return tcp.Transact(frame, expected);
                });
        }
        WSACleanup();
    }

    FreeLibrary(lib);
    std::printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
