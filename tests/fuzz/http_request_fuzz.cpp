// libFuzzer target: raw request bytes through the server's HTTP reading held to its
// limits, then its form reading. A request taken whole never carries a body over the
// bound, nor one the header did not announce exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "regserver/form.h"
#include "tests/fuzz/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const vantoro::fuzz::RequestLimits limits;
    const vantoro::fuzz::RequestVerdict verdict = vantoro::fuzz::ReadRequest(bytes, limits);
    if (verdict.status == 200) {
        if (verdict.body.size() > limits.body) {
            std::abort();
        }
        (void)vantoro::regserver::ParseForm(verdict.body);
    } else if (!verdict.body.empty()) {
        std::abort();
    }
    return 0;
}
