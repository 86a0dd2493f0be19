/*
 * Decides from the header alone whether a request is refused, and which route and body limit it
 * gets, then shapes answers into HTTP/1.1 responses. Judge checks in a fixed order, so a request
 * with several faults gets the status of the first one found. LoggedMethod and LoggedPath reduce
 * client-chosen text to known values for logs.
 */
#include "regserver/https/request_judge.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>

#include "regserver/registrations/form.h"

namespace vantoro::regserver {
namespace {

namespace http = boost::beast::http;

std::size_t CountField(const ParsedRequest& req, http::field f) {
    const auto range = req.equal_range(f);
    return static_cast<std::size_t>(std::distance(range.first, range.second));
}

std::string_view PathOf(std::string_view target) {
    // The query string is dropped, e.g. /wowinfo.php?x=1 gives /wowinfo.php.
    return target.substr(0, target.find('?'));
}

}  // namespace

std::string LoggedMethod(const ParsedRequest& req) {
    return req.method() == http::verb::unknown ? std::string("(other method)")
                                               : std::string(req.method_string());
}

std::string LoggedPath(const ParsedRequest& req, const std::vector<Route>& routes) {
    const std::string_view target(req.target().data(), req.target().size());
    if (PathOf(target) == kRegistrationPath) {
        return std::string(kRegistrationPath);
    }
    for (const Route& r : routes) {
        // The first matching prefix is logged, and the query is not stripped before matching.
        if (target.starts_with(r.prefix)) {
            return r.prefix + "...";
        }
    }
    // Every browser asks for its icon unprompted: by name, so the log does not look like
    // someone probing.
    if (PathOf(target) == "/favicon.ico") {
        return "/favicon.ico";
    }
    return "(other path)";
}

Verdict Judge(const ParsedRequest& req, const std::vector<Route>& routes,
              const ServerConfig& config) {
    const std::string_view target(req.target().data(), req.target().size());
    const Route* route = nullptr;
    for (const Route& r : routes) {
        if (target.starts_with(r.prefix)) {
            // This loop keeps the last matching prefix, not the first.
            route = &r;
        }
    }
    // Unknown methods are refused before the path is looked at, so a made-up method sent to a
    // missing path gets 400, not 404.
    if (req.method() == http::verb::unknown) {
        return {Answer{400, "Refused", {}}};
    }
    if (!route && PathOf(target) != kRegistrationPath) {
        return {Answer{404, "Not found", {}}};
    }
    const std::string method(req.method_string());
    if (!route && req.method() != http::verb::post) {
        return {Answer{405, "Refused: only POST", {{"Allow", "POST"}}}};
    }
    if (route &&
        std::find(route->methods.begin(), route->methods.end(), method) == route->methods.end()) {
        std::string allow;
        for (const std::string& m : route->methods) {
            // The Allow header joins the route's methods, e.g. GET and HEAD give "GET, HEAD".
            allow += (allow.empty() ? "" : ", ") + m;
        }
        return {Answer{405, "Refused: method not allowed", {{"Allow", allow}}}};
    }
    // The client never compresses nor chunks; a decoder here would only serve a bomb.
    if (CountField(req, http::field::content_encoding) > 0) {
        return {Answer{415, "Refused: no Content-Encoding is accepted", {}}};
    }
    if (CountField(req, http::field::transfer_encoding) > 0) {
        return {Answer{501, "Refused: no Transfer-Encoding is accepted", {}}};
    }
    const std::size_t lengths = CountField(req, http::field::content_length);
    if (lengths > 1) {
        return {Answer{400, "Refused: duplicate Content-Length", {}}};
    }
    // GET and HEAD may omit Content-Length; every other method needs exactly one.
    const bool bodyless = req.method() == http::verb::get || req.method() == http::verb::head;
    if (lengths == 0 && !bodyless) {
        return {Answer{411, "Refused: Content-Length required", {}}};
    }
    const std::size_t limit = route ? route->maxBody : config.maxBody;
    std::uint64_t length = 0;
    if (lengths == 1) {
        const auto text = req[http::field::content_length];
        // from_chars takes digits only, so a sign, spaces or trailing text give 400. A value too
        // large for 64 bits gives 413.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (ec != std::errc() || end != text.data() + text.size()) {
            return {Answer{ec == std::errc::result_out_of_range ? 413 : 400,
                           ec == std::errc::result_out_of_range ? "Refused: body too large"
                                                                : "Refused: bad Content-Length",
                           {}}};
        }
    }
    // A bodyless request without the header has length 0 and passes this check.
    if (length > limit) {
        return {Answer{413, "Refused: body too large", {}}};
    }
    // Only the registration path must send a form; routes set no Content-Type rule here.
    if (!route && !IsFormContentType(req[http::field::content_type])) {
        return {Answer{415, "Refused: Content-Type must be application/x-www-form-urlencoded", {}}};
    }
    // No answer: the caller reads the body up to limit, for the route or, when route is null, for
    // the registration handler.
    return {std::nullopt, route, limit};
}

http::response<http::string_body> MakeResponse(const Answer& a) {
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    res.set(http::field::content_type, a.contentType);
    for (const auto& [name, value] : a.headers) {
        res.insert(name, value);
    }
    // Keep-alive off adds Connection: close, and prepare_payload below sets Content-Length from
    // the body.
    res.keep_alive(false);
    res.body() = a.text;
    res.prepare_payload();
    return res;
}

}  // namespace vantoro::regserver
