// The registration server's reading of one request body, exactly as the client writes it:
// "ID=<id>&KAP=<16>&WKP=<16>[&AKP=<16>][&OW=1]..." registers, "RID=<id>" withdraws.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantoro::regserver {

inline constexpr std::size_t kPatternLength = 16;
inline constexpr std::size_t kMaxIdLength = 28;

using Pattern = std::array<char, kPatternLength>;

struct Registration {
    std::string id;  // raw bytes, never percent-decoded
    Pattern kap{};
    Pattern wkp{};
    std::optional<Pattern> akp;
    int overwrites = 0;  // how many "&OW=1" the client appended
};

struct Withdrawal {
    std::string id;
};

// A body the server refuses; `reason` is the whole answer the client will show.
struct Malformed {
    std::string reason;
};

using Form = std::variant<Registration, Withdrawal, Malformed>;

// The client copies the identifier unescaped, so "&" and "=" may stand in it: the fields
// are found from the right, where their layout is fixed. Refused: missing or misplaced
// fields, a pattern not exactly 16 characters of 0-9 A-Z a-y, an empty identifier or
// one over 28 bytes, an identifier holding "&<key>=" for a key of the protocol (a
// duplicate key), or a percent-escape "%HH" (it would read differently to a form decoder).
Form ParseForm(std::string_view body);

// True for the 61 characters a pattern is drawn from.
bool IsPatternChar(char c);

}  // namespace vantoro::regserver
