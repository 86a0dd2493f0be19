/*
 * Reads a registration body from its right end, where its layout is fixed, and a withdrawal as
 * "RID=" plus the identifier. Trailing overwrites are counted and stripped, then AKP (optional),
 * WKP and KAP are cut off in turn, and what remains must pass the identifier checks. For example,
 * "ID=pc&KAP=<16>&WKP=<16>&OW=1" leaves overwrites 1, no AKP, and the identifier "pc".
 */
#include "regserver/registrations/form.h"

#include <algorithm>
#include <cctype>

namespace vantoro::regserver {
namespace {

constexpr std::string_view kOverwrite = "&OW=1";
constexpr std::string_view kKeys[] = {"ID", "RID", "KAP", "WKP", "AKP", "OW"};

bool IsHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

enum class Take { Taken, Missing, Misplaced, BadPattern };

// Takes "<key><16 pattern characters>" from the end of `rest`.
Take TakeLast(std::string_view& rest, std::string_view key, Pattern& out) {
    // The last occurrence is taken, so key text inside the identifier further left is not mistaken
    // for the field.
    const std::size_t pos = rest.rfind(key);
    if (pos == std::string_view::npos) {
        return Take::Missing;
    }
    const std::string_view value = rest.substr(pos + key.size());
    // An "&" after the key means another field follows, so this field is out of its place.
    if (value.find('&') != std::string_view::npos) {
        return Take::Misplaced;
    }
    if (value.size() != wake::kPatternLength ||
        !std::all_of(value.begin(), value.end(), wake::IsPatternCharacter)) {
        return Take::BadPattern;
    }
    std::copy(value.begin(), value.end(), out.begin());
    // The rest shrinks to what stands before the key, so the next field is sought only there.
    rest = rest.substr(0, pos);
    return Take::Taken;
}

std::optional<std::string> IdProblem(std::string_view id) {
    if (id.empty()) {
        return "Refused: empty ID";
    }
    if (id.size() > wake::kMaxIdentifierBytes) {
        return "Refused: ID longer than 28 bytes";
    }
    // For example, an identifier "a&KAP=b" is refused here, whichever way it came.
    for (const std::string_view key : kKeys) {
        const std::string field = "&" + std::string(key) + "=";
        if (id.find(field) != std::string_view::npos) {
            return "Refused: duplicate key " + std::string(key);
        }
    }
    // The bound needs two characters after "%", so a "%4" at the very end is not an escape.
    for (std::size_t i = 0; i + 2 < id.size(); ++i) {
        if (id[i] == '%' && IsHex(id[i + 1]) && IsHex(id[i + 2])) {
            return "Refused: percent-escapes are not accepted";
        }
    }
    return std::nullopt;
}

std::string FieldProblem(Take result, std::string_view name) {
    switch (result) {
        case Take::Missing:
            return "Refused: missing " + std::string(name);
        case Take::Misplaced:
            return "Refused: unknown or misplaced field after " + std::string(name);
        case Take::BadPattern:
            return "Refused: " + std::string(name) + " must be 16 characters of 0-9 A-Z a-y";
        case Take::Taken:
            break;
    }
    // Taken gives an empty string; callers pass only a failed take.
    return {};
}

}  // namespace

bool IsFormContentType(std::string_view value) {
    constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    // Only trailing spaces before ";" are trimmed; a leading space makes the type no match.
    std::string_view type = value.substr(0, value.find(';'));
    while (!type.empty() && type.back() == ' ') {
        type.remove_suffix(1);
    }
    return type.size() == kForm.size() &&
           std::equal(type.begin(), type.end(), kForm.begin(), [](char a, char b) {
               // Only the header side is lowered, which works because kForm is all lowercase.
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

Form ParseForm(std::string_view body) {
    // The whole remainder is the identifier, so "RID=x&KAP=..." falls to the duplicate-key check.
    if (body.starts_with("RID=")) {
        const std::string_view id = body.substr(4);
        if (auto problem = IdProblem(id)) {
            return Malformed{*problem};
        }
        return Withdrawal{std::string(id)};
    }
    if (!body.starts_with("ID=")) {
        return Malformed{"Refused: the body must begin with ID= or RID="};
    }
    std::string_view rest = body.substr(3);
    Registration reg;
    while (rest.ends_with(kOverwrite)) {
        rest.remove_suffix(kOverwrite.size());
        ++reg.overwrites;
    }
    Pattern akp{};
    // AKP is optional: a missing or misplaced AKP leaves it unset and the rest unchanged, and any
    // "&AKP=" left in it is then refused by IdProblem.
    const Take akpResult = TakeLast(rest, "&AKP=", akp);
    if (akpResult == Take::BadPattern) {
        return Malformed{FieldProblem(akpResult, "AKP")};
    }
    if (akpResult == Take::Taken) {
        reg.akp = akp;
    }
    // WKP, then KAP, must each be taken; any other result refuses the body.
    if (const Take r = TakeLast(rest, "&WKP=", reg.wkp); r != Take::Taken) {
        return Malformed{FieldProblem(r, "WKP")};
    }
    if (const Take r = TakeLast(rest, "&KAP=", reg.kap); r != Take::Taken) {
        return Malformed{FieldProblem(r, "KAP")};
    }
    if (auto problem = IdProblem(rest)) {
        return Malformed{*problem};
    }
    reg.id = std::string(rest);
    return reg;
}

}  // namespace vantoro::regserver
