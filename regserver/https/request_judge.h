// The refusal table: everything the header of a request alone decides, before a byte of
// its body is read, and the answers the server writes.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "regserver/https/server.h"

namespace vantoro::regserver {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using ParsedRequest = RequestParser::value_type;

inline constexpr std::string_view kRegistrationPath = "/wowinfo.php";

struct Answer {
    int status = 200;
    std::string text;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string contentType = "text/plain";
};

// What the header alone decides: an answer at once, or the body to read and for whom.
struct Verdict {
    std::optional<Answer> answer;
    const Route* route = nullptr;  // null: the registration path
    std::size_t bodyLimit = 0;
};

// Every refusal that needs no body is made here.
Verdict Judge(const ParsedRequest& req, const std::vector<Route>& routes,
              const ServerConfig& config);

// The method as logged: only names of HTTP's own, nothing a client made up.
std::string LoggedMethod(const ParsedRequest& req);
// The path as logged: the registration path, a route's prefix, the browser icon's path, or
// "(other path)".
std::string LoggedPath(const ParsedRequest& req, const std::vector<Route>& routes);

// The whole response for an answer; every connection closes after one.
boost::beast::http::response<boost::beast::http::string_body> MakeResponse(const Answer& a);

}  // namespace vantoro::regserver
