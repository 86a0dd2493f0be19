/*
 * Checks a keep-alive's layout and returns its identifier in place.
 */
#include "regserver/rendezvous/keep_alive.h"

#include "base/wake_protocol.h"

namespace vantoro::regserver {

std::string_view KeepAliveId(const unsigned char* data, std::size_t size) {
    if (size < 2 || data[0] != wake::kIdentifierKind || data[1] == 0) {
        return {};
    }
    const std::size_t n = data[1];
    const std::size_t body = wake::kKeepAliveOverhead + n;
    // The length is rounded up to even: a 21-byte body needs 22 bytes, the last one zero.
    const std::size_t expected = body + (body % 2);
    if (size != expected || data[2 + n] != wake::kKeepAliveKind ||
        data[3 + n] != wake::kPatternLength || (expected != body && data[body] != 0)) {
        return {};
    }
    return {reinterpret_cast<const char*>(data + 2), n};
}

}  // namespace vantoro::regserver
