// One request's bytes read the way the server reads them: Beast's parser held to the
// server's limits, then the checks a request must pass before its body is read, then the
// form. The fuzz target drives this with arbitrary bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantoro::fuzz {

struct RequestLimits {
    std::size_t header = 8 * 1024;
    std::size_t body = 1024;
};

struct RequestVerdict {
    int status = 0;    // 0 while the bytes are not yet a whole request
    std::string body;  // the form when status is 200
};

RequestVerdict ReadRequest(std::string_view bytes, const RequestLimits& limits = {});

}  // namespace vantoro::fuzz
