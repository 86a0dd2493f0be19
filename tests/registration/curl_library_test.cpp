// libcurl is opened at the first exchange, not at start-up, and a library that cannot serve
// says why instead of failing quietly.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "registration/linux/curl_library.h"
#include "registration/linux/https_client.h"
#include "registration/registration.h"

namespace vantoro {
namespace {

bool CurlMapped() {
    void* handle = dlopen(kCurlLibraryName, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

struct Unusable {
    const char* name;
    const char* reason;
};

TEST(CurlLibrary, AnUnusableLibraryIsRefusedWithItsReason) {
    const Unusable cases[] = {
        {"libvantoro-no-such-library.so.9", "libvantoro-no-such-library.so.9 could not be loaded"},
        // A real library, but not libcurl: the first call it lacks is named.
        {"libz.so.1", "libz.so.1 has no curl_global_init"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(CurlLibrary::Open(c.name, error), nullptr) << c.name;
        EXPECT_NE(error.find("HTTPS is unavailable"), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(CurlLibrary, TheSystemLibraryHasEveryCall) {
    std::string error;
    const auto library = CurlLibrary::Open(kCurlLibraryName, error);
    ASSERT_NE(library, nullptr) << error;
    const CurlApi& api = library->Api();
    const void* calls[] = {
        reinterpret_cast<const void*>(api.global_init),
        reinterpret_cast<const void*>(api.global_cleanup),
        reinterpret_cast<const void*>(api.easy_init),
        reinterpret_cast<const void*>(api.easy_cleanup),
        reinterpret_cast<const void*>(api.easy_reset),
        reinterpret_cast<const void*>(api.easy_setopt),
        reinterpret_cast<const void*>(api.easy_perform),
        reinterpret_cast<const void*>(api.easy_getinfo),
        reinterpret_cast<const void*>(api.easy_strerror),
        reinterpret_cast<const void*>(api.slist_append),
        reinterpret_cast<const void*>(api.slist_free_all),
    };
    for (std::size_t k = 0; k < std::size(calls); ++k) EXPECT_NE(calls[k], nullptr) << k;
    EXPECT_STREQ(api.easy_strerror(CURLE_OK), "No error");

    std::string again;
    const CurlLibrary* first = SystemCurl(again);
    ASSERT_NE(first, nullptr) << again;
    EXPECT_EQ(SystemCurl(again), first);
    EXPECT_TRUE(LoadHttpsClient(again)) << again;
}

// In a fresh process (the death test re-runs this program): nothing maps libcurl until an
// exchange is asked for, and that exchange then uses it.
TEST(CurlLibrary, LoadedAtTheFirstExchangeOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (CurlMapped()) {
                std::fputs("libcurl mapped before any exchange\n", stderr);
                std::exit(1);
            }
            const std::string body = "RID=PC-1";
            // Port 1 on loopback refuses the connection: the exchange fails as a send.
            const ExchangeResult result = SystemTransport().Exchange(
                u"https://127.0.0.1:1/wowinfo.php",
                std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
            if (result.status != ExchangeResult::Status::SendFailed) {
                std::fprintf(stderr, "exchange status %d: %s\n", static_cast<int>(result.status),
                             result.error.c_str());
                std::exit(2);
            }
            if (!CurlMapped()) {
                std::fputs("libcurl not mapped after an exchange\n", stderr);
                std::exit(3);
            }
            std::fputs("libcurl loaded at the first exchange\n", stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "libcurl loaded at the first exchange");
}

}  // namespace
}  // namespace vantoro
