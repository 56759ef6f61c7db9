// Loads the built library as a host runtime does and resolves every export by its plain name.
#include "talvek_cpu.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

#if defined(_WIN32)
using Handle = HMODULE;
Handle Open(const char* path) {
    std::string native(path);
    std::replace(native.begin(), native.end(), '/', '\\');
    return LoadLibraryA(native.c_str());
}
void* Symbol(Handle handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(handle, name));
}
std::string LoadError() {
    return "LoadLibrary error " + std::to_string(GetLastError());
}
#else
using Handle = void*;
Handle Open(const char* path) {
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
void* Symbol(Handle handle, const char* name) {
    return dlsym(handle, name);
}
std::string LoadError() {
    const char* e = dlerror();
    return e ? e : "";
}
#endif

class LibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { handle = Open(TALVEK_LIBRARY_PATH); }
    template <typename F> static F resolve(const char* name) {
        return reinterpret_cast<F>(Symbol(handle, name));
    }
    static Handle handle;
};
Handle LibraryTest::handle = nullptr;

TEST_F(LibraryTest, LoadsAndResolvesEveryExport) {
    ASSERT_NE(handle, nullptr) << LoadError();
    std::ifstream list(TALVEK_EXPORT_LIST);
    std::string name;
    int n = 0;
    while (std::getline(list, name)) {
        if (name.empty()) continue;
        EXPECT_NE(Symbol(handle, name.c_str()), nullptr) << name;
        ++n;
    }
    EXPECT_GT(n, 0);
}

TEST_F(LibraryTest, SetupCallsThroughTheExports) {
    ASSERT_NE(handle, nullptr);
    auto setComInfo = resolve<void (*)(ComInfo*)>("SetComInfo");
    auto queryFinish = resolve<int (*)()>("QueryFinishFlag");
    auto convert = resolve<int (*)(int, const QString*)>("PLCAddressChangeIntef");
    ASSERT_TRUE(setComInfo && queryFinish && convert);

    EXPECT_EQ(queryFinish(), 1);
    ComInfo info{};
    info.setupCount = 7;
    info.setupFlag = 9;
    info.retryCount = 3;
    setComInfo(&info);
    EXPECT_EQ(info.setupCount, 0);
    EXPECT_EQ(info.setupFlag, 0);
    EXPECT_EQ(info.retryCount, 3);
    EXPECT_EQ(queryFinish(), 1);

    const QString text = QStringLiteral("100A");
    EXPECT_EQ(convert(0, &text), 1610);
    const QString empty;
    EXPECT_EQ(convert(0, &empty), -1);
    setComInfo(nullptr);
}

TEST_F(LibraryTest, OneReadCycleThroughTheExports) {
    ASSERT_NE(handle, nullptr);
    auto setComInfo = resolve<void (*)(ComInfo*)>("SetComInfo");
    auto addRead = resolve<int (*)(const VarInfo*)>("AddListReadVar");
    auto replan = resolve<int (*)(const QList<ReadVarItem*>*)>("ReCreatReadVarList");
    auto next = resolve<RequestEntry* (*)()>("ComCommunication");
    auto dataCom = resolve<VarInfo* (*)(const QByteArray*, int)>("DataCom");
    ASSERT_TRUE(setComInfo && addRead && replan && next && dataCom);

    // Before the settings are registered nothing is in flight: status 1.
    EXPECT_EQ(dataCom(nullptr, 0)->status, 1);
    ComInfo info{};
    info.maxBlockWords = 64;
    info.retryLimit = 2;
    info.defaultReqKind = 3;
    setComInfo(&info);
    VarInfo var{};
    var.reqKind = 3;
    var.regType = 8;
    var.address = 100;
    var.count = 2;
    ASSERT_EQ(addRead(&var), 1);
    RequestEntry* request = next();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->frame, QByteArray("\x02rhC800000479\x03"));
    EXPECT_EQ(request->expectedLength, 13);
    // Two words 0x1234 and 0x5678; body bytes 1..9 sum to 0x2A3.
    const QByteArray answer("\x02\xff"
                            "34127856A3\x03",
                            13);
    VarInfo* current = dataCom(&answer, 13);
    EXPECT_EQ(current->status, 1);
    EXPECT_EQ(current->address, 100);
    // The source of the request sits right behind the record: the read list.
    EXPECT_EQ(*reinterpret_cast<const int32_t*>(current + 1), 0);

    const QList<ReadVarItem*> none;
    replan(&none); // leaves the library's driver without a plan
    setComInfo(nullptr);
}

} // namespace
