/*
 * Feeds one in-memory request through a Beast parser in two phases. The header alone is parsed and
 * judged first. The body is then fed under the verdict's limit, and the form goes to HandleForm
 * directly. Incomplete input returns an empty string, meaning no answer.
 */
#include "regserver/https/raw_request.h"

#include <algorithm>
#include <boost/beast/http.hpp>
#include <climits>
#include <cstdint>
#include <sstream>

#include "regserver/https/request_judge.h"
#include "regserver/registrations/registration_handler.h"

namespace vantoro::regserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string AnswerRawRequest(std::string_view request, MachineStore& store, Log& log,
                             const ServerConfig& config) {
    RequestParser parser;
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(config.maxConnectionBytes, UINT32_MAX)));
    // With eager off, put stops after the header; no body limit is set yet, because the judge
    // decides it.
    parser.eager(false);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    std::size_t used = parser.put(asio::buffer(request.data(), request.size()), ec);
    const auto render = [](const Answer& a) {
        std::ostringstream out;
        out << MakeResponse(a);
        return out.str();
    };
    if (ec == http::error::header_limit) {
        return {};  // cut off without an answer
    }
    if (ec || !parser.is_header_done()) {
        // need_more means the header was cut short, which gets no answer, like a dropped
        // connection.
        return ec && ec != http::error::need_more ? render(Answer{400, "Refused", {}})
                                                  : std::string();
    }
    // Routes are empty here, so only the registration path can be accepted.
    const Verdict verdict = Judge(parser.get(), {}, config);
    if (verdict.answer) {
        return render(*verdict.answer);
    }
    parser.body_limit(verdict.bodyLimit);
    parser.eager(true);
    request.remove_prefix(used);
    while (!parser.is_done()) {
        if (request.empty()) {
            return {};  // cut short: nothing is acted on
        }
        used = parser.put(asio::buffer(request.data(), request.size()), ec);
        if (ec == http::error::body_limit) {
            return render(Answer{413, "Refused: body too large", {}});
        }
        if (ec && ec != http::error::need_more) {
            return render(Answer{400, "Refused", {}});
        }
        // A put that consumed nothing without finishing would loop forever, so it ends with no
        // answer.
        if (used == 0 && !parser.is_done()) {
            return {};
        }
        request.remove_prefix(used);
    }
    return render(HandleForm(parser.get().body(), "(raw)", store, log));
}

}  // namespace vantoro::regserver
