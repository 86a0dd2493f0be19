// libFuzzer target: raw request bytes through the server's own request handling
// (AnswerRawRequest: the same checks and answers as a connection, without sockets or
// TLS), over an in-memory store. The answer is nothing (cut off) or one HTTP response,
// and a body the server was told is encoded is never accepted.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "regserver/core/log.h"
#include "regserver/https/raw_request.h"
#include "regserver/store/registration_store.h"

namespace {

using namespace vantoro::regserver;

void Require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

RegistrationStore& Store() {
    static RegistrationStore store = [] {
        std::string error;
        auto s = RegistrationStore::Open(":memory:", error);
        Require(s.has_value());
        return std::move(*s);
    }();
    return store;
}

Log& QuietLog() {
    static Log log;
    static const bool opened = [] {
        std::string error;
        return log.OpenFile("/dev/null", error);
    }();
    Require(opened);
    return log;
}

// Whether the header block (up to the first blank line) names `field` at a line start.
bool HeaderNames(std::string_view request, std::string_view field) {
    const std::size_t end = request.find("\r\n\r\n");
    std::string head(request.substr(0, end == std::string_view::npos ? request.size() : end));
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return head.find("\r\n" + std::string(field) + ":") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    const std::string answer = AnswerRawRequest(request, Store(), QuietLog());
    if (answer.empty()) {
        return 0;
    }
    Require(answer.rfind("HTTP/1.1 ", 0) == 0);
    const bool ok = answer.compare(9, 3, "200") == 0;
    if (ok) {
        Require(request.find("\r\n\r\n") != std::string_view::npos);
        Require(!HeaderNames(request, "content-encoding"));
        Require(!HeaderNames(request, "transfer-encoding"));
    }
    return 0;
}
