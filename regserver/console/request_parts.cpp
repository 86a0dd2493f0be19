// The parts of a console request read the same way by every handler: a response's header,
// a cookie's value, the fields of a form body.
#include "regserver/console/console.h"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <exception>

namespace vantoro::regserver {

// Returns the value of the first header whose name equals `name` exactly (case matters); with none
// it returns an empty string, so an absent header and an empty one read the same.
std::string AdminResponse::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

// Each ';'-separated pair has leading blanks and tabs trimmed, its name is compared exactly, and
// the first match wins with its value taken as is: for "a=1; sid=xyz" and "sid", "a=1" is passed
// over and "xyz" returned; pairs without '=' are skipped.
std::string CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const std::size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        // After the last pair, `header` becomes empty so the loop ends.
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) {
            pair.remove_prefix(1);
        }
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            return std::string(pair.substr(eq + 1));
        }
    }
    return {};
}

std::optional<std::vector<std::pair<std::string, std::string>>> ParseUrlEncoded(
    std::string_view body) {
    const auto query = boost::urls::parse_query(body);
    // A body that is not a valid query string gives nullopt, not an empty field list.
    if (!query) {
        return std::nullopt;
    }
    boost::urls::encoding_opts options;
    // '+' reads as a space, as HTML forms encode spaces.
    options.space_as_plus = true;
    std::vector<std::pair<std::string, std::string>> fields;
    // Any exception while decoding the fields makes the whole body nullopt rather than a partial
    // list.
    try {
        for (const auto& param : boost::urls::params_view(*query, options)) {
            fields.emplace_back(param.key, param.value);
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return fields;
}

}  // namespace vantoro::regserver
