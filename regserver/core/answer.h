// The answer any part of the server gives to one request: a status, its text and headers.
// The refusal table, the registration path and its caps all answer in it; the HTTPS front
// end writes it out (MakeResponse).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vantoro::regserver {

struct Answer {
    int status = 200;
    std::string text;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string contentType = "text/plain";
};

}  // namespace vantoro::regserver
