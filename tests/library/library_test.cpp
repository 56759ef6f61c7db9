// Loads the built library as a host runtime does and resolves every export by its plain name.
#include "talvek_cpu.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

class LibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { handle = dlopen(TALVEK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL); }
    template <typename F> static F resolve(const char* name) {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    static void* handle;
};
void* LibraryTest::handle = nullptr;

TEST_F(LibraryTest, LoadsAndResolvesEveryExport) {
    ASSERT_NE(handle, nullptr) << dlerror();
    std::ifstream list(TALVEK_EXPORT_LIST);
    std::string name;
    int n = 0;
    while (std::getline(list, name)) {
        if (name.empty()) continue;
        EXPECT_NE(dlsym(handle, name.c_str()), nullptr) << name;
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

} // namespace
