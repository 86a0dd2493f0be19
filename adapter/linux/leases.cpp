/*
 * Parses the text of ISC dhclient lease files into lease records, and reads colon-separated
 * hardware addresses. A Tokenizer cuts the text into words, quoted texts and the marks { } ;,
 * skipping # comments. ParseDhclientLeases gathers tokens into statements ended by ';' or a brace,
 * and keeps only the interface, hardware and expire statements at the top level of each lease
 * block. Expiry is read either as epoch seconds or as a UTC calendar date through timegm. Tokens
 * are views into the input text, so it must outlive the tokenizer.
 */
#include "adapter/linux/leases.h"

#include <charconv>
#include <ctime>

namespace vantoro {
namespace {

// End marks a ';' that closes a statement, not the end of the text, which Next reports as
// std::nullopt.
enum class TokenKind { Word, Text, Open, Close, End };

struct Token {
    TokenKind kind;
    std::string_view text;
};

// Words, quoted texts and the three punctuation marks; comments run from # to line end.
class Tokenizer {
  public:
    explicit Tokenizer(std::string_view text) : text_(text) {}

    // Skips blanks and whole # comments first, then returns one token; std::nullopt once only
    // blanks and comments remain.
    std::optional<Token> Next() {
        for (;;) {
            while (pos_ < text_.size() && IsSpace(text_[pos_])) {
                ++pos_;
            }
            if (pos_ >= text_.size()) {
                return std::nullopt;
            }
            if (text_[pos_] != '#') {
                break;
            }
            while (pos_ < text_.size() && text_[pos_] != '\n') {
                ++pos_;
            }
        }
        const char c = text_[pos_];
        if (c == '{' || c == '}' || c == ';') {
            ++pos_;
            const TokenKind kind =
                c == '{' ? TokenKind::Open : (c == '}' ? TokenKind::Close : TokenKind::End);
            return Token{kind, text_.substr(pos_ - 1, 1)};
        }
        // A quoted text comes back without its quotes and with escapes left as written; a
        // backslash steps over the next character, so \" does not end it, and an unclosed quote
        // runs to the end of the text.
        if (c == '"') {
            const std::size_t start = ++pos_;
            while (pos_ < text_.size() && text_[pos_] != '"') {
                pos_ += (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ? 2 : 1;
            }
            const std::string_view inside = text_.substr(start, pos_ - start);
            if (pos_ < text_.size()) {
                ++pos_;
            }
            return Token{TokenKind::Text, inside};
        }
        // A word stops at a blank, a mark, a quote or '#', so `epoch;` yields the word epoch and
        // then End.
        const std::size_t start = pos_;
        while (pos_ < text_.size() && !IsSpace(text_[pos_]) && text_[pos_] != '{' &&
               text_[pos_] != '}' && text_[pos_] != ';' && text_[pos_] != '"' &&
               text_[pos_] != '#') {
            ++pos_;
        }
        return Token{TokenKind::Word, text_.substr(start, pos_ - start)};
    }

  private:
    static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Accepts only text that is wholly a number of T: "12" gives 12, while "12a" or "" give
// std::nullopt.
template <typename T>
std::optional<T> Number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// "YYYY/MM/DD" and "HH:MM:SS", in UTC.
std::optional<std::int64_t> CalendarSeconds(std::string_view date, std::string_view clock) {
    // Fixed positions: "2026/12/15" and "04:00:00" give year 2026, month 12, day 15, hour 4.
    if (date.size() != 10 || date[4] != '/' || date[7] != '/' || clock.size() != 8 ||
        clock[2] != ':' || clock[5] != ':') {
        return std::nullopt;
    }
    const auto year = Number<int>(date.substr(0, 4));
    const auto month = Number<int>(date.substr(5, 2));
    const auto day = Number<int>(date.substr(8, 2));
    const auto hour = Number<int>(clock.substr(0, 2));
    const auto minute = Number<int>(clock.substr(3, 2));
    const auto second = Number<int>(clock.substr(6, 2));
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
        *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    // timegm reads the fields as UTC, where mktime would apply the local time zone.
    std::tm parts{};
    parts.tm_year = *year - 1900;
    parts.tm_mon = *month - 1;
    parts.tm_mday = *day;
    parts.tm_hour = *hour;
    parts.tm_min = *minute;
    parts.tm_sec = *second;
    return static_cast<std::int64_t>(::timegm(&parts));
}

// "expire epoch 1797300000" yields 1797300000; "expire 2 2026/12/15 04:00:00" only checks that the
// weekday is a number, then reads date and time; "expire never" fits neither shape and gives
// std::nullopt.
std::optional<std::int64_t> ExpirySeconds(const std::vector<std::string_view>& words) {
    // words[0] is "expire".
    if (words.size() == 3 && words[1] == "epoch") {
        return Number<std::int64_t>(words[2]);
    }
    if (words.size() == 4 && Number<int>(words[1])) {
        return CalendarSeconds(words[2], words[3]);
    }
    return std::nullopt;
}

}  // namespace

// Each of the six octets is one or two hex digits, so "0:1:a:b:c:d" is accepted; a group like
// "123" stops after two digits and then fails on the missing ':'.
std::optional<MacAddress> ParseMacAddress(std::string_view text) {
    MacAddress address{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != ':') {
                return std::nullopt;
            }
            ++pos;
        }
        std::size_t digits = 0;
        while (pos + digits < text.size() && digits < 2 && text[pos + digits] != ':') {
            ++digits;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        std::uint8_t octet = 0;
        const auto [end, error] =
            std::from_chars(text.data() + pos, text.data() + pos + digits, octet, 16);
        if (error != std::errc() || end != text.data() + pos + digits) {
            return std::nullopt;
        }
        address[i] = octet;
        pos += digits;
    }
    // Text after the sixth octet, such as a seventh group, rejects the whole address.
    if (pos != text.size()) {
        return std::nullopt;
    }
    return address;
}

std::vector<DhclientLease> ParseDhclientLeases(std::string_view text) {
    std::vector<DhclientLease> leases;
    Tokenizer tokens(text);
    // The words and texts read since the last ';' or brace.
    std::vector<std::string_view> statement;
    bool inLease = false;
    int depth = 0;  // braces nested inside a lease block
    DhclientLease lease;
    bool expireKnown = false;
    while (const auto token = tokens.Next()) {
        switch (token->kind) {
            case TokenKind::Word:
            case TokenKind::Text:
                statement.push_back(token->text);
                break;
            case TokenKind::Open:
                // Only `lease {` outside a lease opens one; every other '{' counts as a nested
                // block whose statements are ignored until its matching '}'.
                if (!inLease && statement.size() == 1 && statement[0] == "lease") {
                    inLease = true;
                    // Reset so nothing from the previous block carries over.
                    lease = DhclientLease{};
                    expireKnown = false;
                } else {
                    ++depth;
                }
                statement.clear();
                break;
            case TokenKind::End:
                if (inLease && depth == 0 && !statement.empty()) {
                    if (statement[0] == "interface" && statement.size() == 2) {
                        lease.interfaceName = std::string(statement[1]);
                    } else if (statement[0] == "hardware" && statement.size() == 3 &&
                               statement[1] == "ethernet") {
                        lease.hardware = ParseMacAddress(statement[2]);
                    } else if (statement[0] == "expire") {
                        // A later expire statement replaces an earlier one, and an unreadable one
                        // clears expireKnown again.
                        const auto seconds = ExpirySeconds(statement);
                        expireKnown = seconds.has_value();
                        lease.expire = seconds.value_or(0);
                    }
                }
                statement.clear();
                break;
            case TokenKind::Close:
                if (depth > 0) {
                    --depth;
                } else if (inLease) {
                    // A statement without its ';' before the brace makes the block unreliable.
                    if (expireKnown && statement.empty()) {
                        // A block whose text ends before its closing brace never reaches this
                        // point, so it is left out.
                        leases.push_back(lease);
                    }
                    inLease = false;
                }
                statement.clear();
                break;
        }
    }
    return leases;
}

}  // namespace vantoro
