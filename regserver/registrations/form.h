// The registration server's reading of one request body, exactly as the client writes it:
// "ID=<id>&KAP=<16>&WKP=<16>[&AKP=<16>][&OW=1]..." registers, "RID=<id>" withdraws.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/wake_protocol.h"

namespace vantoro::regserver {

// A pattern's length and alphabet and the identifier's room are the wake protocol's
// (base/wake_protocol.h), shared with the client that writes them.
using Pattern = std::array<char, wake::kPatternLength>;

struct Registration {
    std::string id;  // raw bytes, never percent-decoded
    Pattern kap{};
    Pattern wkp{};
    std::optional<Pattern> akp;
    int overwrites = 0;  // how many "&OW=1" the client appended
    // Not from the form: the address the request came from, filled in by the server so
    // the store keeps it with the row. Empty when unknown.
    std::string source;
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

// Whether a Content-Type header names a form body ("application/x-www-form-urlencoded",
// any case, parameters after ";" ignored): the registration path and the web console's
// forms ask the same question.
bool IsFormContentType(std::string_view value);

}  // namespace vantoro::regserver
