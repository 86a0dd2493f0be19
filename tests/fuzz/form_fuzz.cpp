// libFuzzer target: the server's reading of a form body. Whatever the bytes, ParseForm
// returns, and what it accepts keeps the protocol's shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "regserver/registrations/form.h"

namespace {

using namespace vantoro::regserver;

// Aborting rather than returning makes libFuzzer record the input as a crash.
void Require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Every character of a pattern must be one IsPatternCharacter allows; an empty pattern passes.
void CheckPattern(const Pattern& p) {
    for (char c : p) {
        Require(vantoro::wake::IsPatternCharacter(c));
    }
}

}  // namespace

// Each of the three results is held to its shape. A Registration has a bounded, non-empty id and
// came from a body starting "ID=". A Withdrawal came from "RID=". Malformed always carries a
// reason.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const Form form = ParseForm(body);
    if (const auto* reg = std::get_if<Registration>(&form)) {
        Require(!reg->id.empty() && reg->id.size() <= vantoro::wake::kMaxIdentifierBytes);
        Require(body.substr(0, 3) == "ID=");
        CheckPattern(reg->kap);
        CheckPattern(reg->wkp);
        if (reg->akp) {
            CheckPattern(*reg->akp);
        }
        Require(reg->overwrites >= 0);
    } else if (const auto* w = std::get_if<Withdrawal>(&form)) {
        Require(!w->id.empty() && w->id.size() <= vantoro::wake::kMaxIdentifierBytes);
        Require(body.substr(0, 4) == "RID=");
    } else {
        Require(!std::get<Malformed>(form).reason.empty());
    }
    return 0;
}
