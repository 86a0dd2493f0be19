// How a wake's result and an identifier are written for people and for the admin socket
// (declared in rendezvous.h, beside the outcome they name).
#include <string>
#include <string_view>

#include "regserver/rendezvous/rendezvous.h"

namespace vantoro::regserver {

// SendFailed, and any value outside the listed enumerators, falls through to "failed".
const char* WakeResultWord(WakeOutcome::Result result) {
    switch (result) {
        case WakeOutcome::Result::Sent:
            return "sent";
        case WakeOutcome::Result::UnknownId:
            return "unknown";
        case WakeOutcome::Result::NotReachable:
            return "unreachable";
        case WakeOutcome::Result::SendFailed:
            break;
    }
    return "failed";
}

// Only the three named words map back to their results. Any other text, "failed" included, reads
// as SendFailed.
WakeOutcome::Result WakeResultOf(std::string_view word) {
    for (const WakeOutcome::Result result :
         {WakeOutcome::Result::Sent, WakeOutcome::Result::UnknownId,
          WakeOutcome::Result::NotReachable}) {
        if (word == WakeResultWord(result)) {
            return result;
        }
    }
    return WakeOutcome::Result::SendFailed;
}

// Printable ASCII other than space and '%' passes through unchanged. Every other byte becomes %XX
// in uppercase hex, so a space is %20 and '%' itself is %25, leaving no whitespace to split the
// word.
std::string ShownId(std::string_view id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7F && byte != '%') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

}  // namespace vantoro::regserver
