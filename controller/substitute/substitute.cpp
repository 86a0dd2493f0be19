// A stand-in for the vendor's wake controller library, under the same file name and
// with the same seven functions. It accepts every call, reports success, supports
// soft-off, and, when VANTORO_SUBSTITUTE_LOG names a file, appends one line per call
// with its arguments (records as hex), so the tool can run without the hardware.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "base/wake_protocol.h"

#if defined(_WIN32)
#define VANTORO_EXPORT extern "C" __declspec(dllexport)
#else
#define VANTORO_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

std::string Hex(const unsigned char* bytes, int count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    if (bytes == nullptr || count <= 0) {
        return text;
    }
    text.reserve(static_cast<std::size_t>(count) * 2);
    for (int i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// Not std::to_string: its digit table is a unique symbol, which would keep the library
// loaded after its last handle closes, and with it a log file that may since be gone.
std::string Decimal(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return text;
}

// The log file, opened at the first call that has somewhere to write and kept open while
// the library is loaded: a sleep makes five calls, and reopening for each was most of
// their cost. It is opened again only when the variable names another file (a test may
// point it elsewhere between calls). Every line is flushed at once, so whoever reads the
// file sees it whole.
class CallLog {
  public:
    void Append(const std::string& line) {
        const std::lock_guard<std::mutex> hold(mutex_);
        const char* path = std::getenv("VANTORO_SUBSTITUTE_LOG");
        if (path == nullptr || *path == '\0') {
            return;
        }
        if (file_ == nullptr || path_ != path) {
            file_.reset(std::fopen(path, "a"));
            path_ = path;
        }
        if (file_ != nullptr) {
            std::fprintf(file_.get(), "%s\n", line.c_str());
            std::fflush(file_.get());
        }
    }

  private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::mutex mutex_;
    std::string path_;
    std::unique_ptr<std::FILE, Closer> file_;
};

void Log(const std::string& line) {
    static CallLog log;
    log.Append(line);
}

}  // namespace

VANTORO_EXPORT int VantoroInitSp(unsigned char* mac) {
    Log("VantoroInitSp mac=" + Hex(mac, 6));
    return 0;
}

VANTORO_EXPORT int VantoroSupportS5(void) {
    Log("VantoroSupportS5");
    return 1;
}

VANTORO_EXPORT int GetVantoroWakeupCode(void) {
    Log("GetVantoroWakeupCode");
    return 0;
}

// The two records are sockaddr_in: 16 bytes each.
VANTORO_EXPORT int VantoroKAP(const void* server, const void* client, int a, int b,
                              const unsigned char* blob, int length) {
    Log("VantoroKAP server=" + Hex(static_cast<const unsigned char*>(server), 16) +
        " client=" + Hex(static_cast<const unsigned char*>(client), 16) + " a=" + Decimal(a) +
        " b=" + Decimal(b) + " blob=" + Hex(blob, length) + " length=" + Decimal(length));
    return 0;
}

VANTORO_EXPORT int VantoroAckPkt(const unsigned char* record) {
    Log("VantoroAckPkt record=" + Hex(record, static_cast<int>(vantoro::wake::kAckRecordSize)));
    return 0;
}

#ifndef VANTORO_SUBSTITUTE_WITHOUT_WP
VANTORO_EXPORT int VantoroWP(const unsigned char* record) {
    Log("VantoroWP record=" + Hex(record, static_cast<int>(vantoro::wake::kWakeRecordSize)));
    return 0;
}
#endif

VANTORO_EXPORT int VantoroSetDHCPTimeout(int seconds) {
    Log("VantoroSetDHCPTimeout seconds=" + Decimal(seconds));
    return 0;
}
