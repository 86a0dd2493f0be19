/*
 * Turns an armed mark record into key=value lines and back again. Writing puts pid, by, the
 * optional boot, server and id each on its own line ending in a newline. Reading splits the text
 * on newlines and each line at its first '=', so a value may itself contain '='. Only the pid is
 * checked for form; every other field is taken as it stands.
 */
#include "arming/armed_mark_text.h"

#include <charconv>

namespace vantoro {
namespace {

// A line break in a value becomes a space so the reader's split on '\n' cannot find an extra line
// there; "a\nb" is written as "a b".
void AddLine(std::string& text, std::string_view key, std::string_view value) {
    text += key;
    text += '=';
    for (const char c : value) {
        text += (c == '\n' || c == '\r') ? ' ' : c;
    }
    text += '\n';
}

// from_chars turns down empty text, a sign, a value past uint32 and trailing characters such as
// "12x"; zero is refused as well.
std::optional<std::uint32_t> PositiveNumber(std::string_view value) {
    std::uint32_t number = 0;
    const char* end = value.data() + value.size();
    const auto [stop, fault] = std::from_chars(value.data(), end, number);
    if (fault != std::errc() || stop != end || number == 0) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

std::string WriteArmedMarkText(const ArmedMarkRecord& mark) {
    std::string text;
    AddLine(text, "pid", std::to_string(mark.pid));
    AddLine(text, "by", mark.by);
    if (!mark.boot.empty()) {
        AddLine(text, "boot", mark.boot);
    }
    AddLine(text, "server", mark.server);
    AddLine(text, "id", mark.id);
    return text;
}

std::optional<ArmedMarkRecord> ReadArmedMarkText(std::string_view text) {
    ArmedMarkRecord mark;
    std::optional<std::uint32_t> pid;
    while (!text.empty()) {
        const std::size_t lineEnd = text.find('\n');
        const std::string_view line = text.substr(0, lineEnd);
        // A last line without '\n' empties the text and so ends the loop.
        text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (key == "pid") {
            // A later malformed pid line overwrites a good earlier one with nullopt, which makes
            // the whole text no mark.
            pid = PositiveNumber(value);
        } else if (key == "by") {
            mark.by = value;
        } else if (key == "boot") {
            mark.boot = value;
        } else if (key == "server") {
            mark.server = value;
        } else if (key == "id") {
            mark.id = value;
        }
    }
    if (!pid || mark.by.empty()) {
        return std::nullopt;
    }
    mark.pid = *pid;
    return mark;
}

}  // namespace vantoro
