/*
 * Reads one raw HTTP request the way the server does and returns its status, or 0 while the bytes
 * are not yet a whole request. Beast's request parser first reads only the header, under the given
 * header and body limits. The header must then pass the encoding, Content-Length, size, method and
 * target checks, in that order, each with its own status. Only after all of them pass does the
 * parser turn eager and read the body, which comes back with status 200.
 */
#include "tests/fuzz/http_request.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vantoro::fuzz {

namespace http = boost::beast::http;

RequestVerdict ReadRequest(std::string_view bytes, const RequestLimits& limits) {
    RequestVerdict verdict;
    // Only the header first: what it says decides whether the body is read at all.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header));
    parser.body_limit(limits.body);
    // With eager off, put stops once the header is parsed and leaves the body bytes unread.
    parser.eager(false);
    boost::beast::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    // need_more leaves status 0, because the bytes do not yet hold a whole header.
    if (ec == http::error::need_more) {
        return verdict;
    }
    if (ec == http::error::header_limit) {
        verdict.status = 431;
        return verdict;
    }
    if (ec) {
        verdict.status = 400;
        return verdict;
    }
    if (!parser.is_header_done()) {
        return verdict;
    }
    const auto& header = parser.get();
    // The order of the checks decides which status wins. For example, a GET with no Content-Length
    // gets 411, not 405.
    if (header.count(http::field::content_encoding) > 0 ||
        header.count(http::field::transfer_encoding) > 0 || parser.chunked()) {
        verdict.status = 415;
        return verdict;
    }
    if (header.count(http::field::content_length) != 1) {
        verdict.status = 411;
        return verdict;
    }
    const auto length = parser.content_length();
    if (!length || *length > limits.body) {
        verdict.status = 413;
        return verdict;
    }
    if (header.method() != http::verb::post) {
        verdict.status = 405;
        return verdict;
    }
    if (header.target() != "/wowinfo.php") {
        verdict.status = 404;
        return verdict;
    }
    // Only now may put read into the body, continuing from the offset the header parse reached.
    parser.eager(true);
    while (!parser.is_done() && used < bytes.size()) {
        const std::size_t n =
            parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        if (ec == http::error::need_more) {
            return verdict;
        }
        if (ec) {
            verdict.status = ec == http::error::body_limit ? 413 : 400;
            return verdict;
        }
        // A put that consumes nothing makes no progress; breaking keeps the loop from spinning.
        if (n == 0) {
            break;
        }
        used += n;
    }
    if (!parser.is_done()) {
        // For a declared length of 0, put_eof is tried so that the empty body can end the message.
        // Any other unfinished body leaves status 0.
        if (*length == 0) {
            parser.put_eof(ec);
        }
        if (!parser.is_done()) {
            return verdict;
        }
    }
    verdict.status = 200;
    verdict.body = parser.get().body();
    return verdict;
}

}  // namespace vantoro::fuzz
