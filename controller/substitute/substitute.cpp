// A stand-in for the vendor's wake controller library, under the same file name and
// with the same seven functions. It accepts every call, reports success, supports
// soft-off, and, when VANTORO_SUBSTITUTE_LOG names a file, appends one line per call
// with its arguments (records as hex), so the tool can run without the hardware.
#include <cstdio>
#include <cstdlib>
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

void Log(const std::string& line) {
    const char* path = std::getenv("VANTORO_SUBSTITUTE_LOG");
    if (path == nullptr || *path == '\0') {
        return;
    }
    if (std::FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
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
        " client=" + Hex(static_cast<const unsigned char*>(client), 16) +
        " a=" + std::to_string(a) + " b=" + std::to_string(b) + " blob=" + Hex(blob, length) +
        " length=" + std::to_string(length));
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
    Log("VantoroSetDHCPTimeout seconds=" + std::to_string(seconds));
    return 0;
}
