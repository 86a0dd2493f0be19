/*
 * Answers the admin socket's "token" lines and runs the command-line token commands that send
 * those lines and print the replies. The handler returns nullopt for any line not starting with
 * "token", so another handler can take it; a "token" line it cannot parse gets an "error" refusal
 * instead. Add and revoke change the Tokens table first, then write a log line and, when an audit
 * log was given, an audit record. The client side checks what it can before connecting, sends one
 * line through AskAdmin and reads the tab-separated answer.
 */
#include "regserver/api/token_commands.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "regserver/admin/admin_client.h"
#include "regserver/core/formats.h"

namespace vantoro::regserver {
namespace {

// The reply to a refused request; its first field is "error", never the word a client expects, so
// the client-side parsers below reject it as an unexpected answer.
std::string Refusal(const std::string& why) {
    return "error\t" + why + "\n";
}

// An empty list means every machine, as TokenScope::Covers reads it, and is shown as "*";
// otherwise the IDs in ShownId form with one space between them, e.g. two IDs give "A B".
std::string ScopeText(const TokenScope& scope) {
    if (scope.machines.empty()) {
        return "*";
    }
    std::string out;
    for (const std::string& id : scope.machines) {
        out += (out.empty() ? "" : " ") + ShownId(id);
    }
    return out;
}

}  // namespace

AdminCommands TokenCommands(Tokens& tokens, Log& log, AuditLog* audit) {
    // `tokens` and `log` are captured by reference, so both must outlive the returned commands;
    // `audit` may be null.
    return [&tokens, &log, audit](const std::string& line) -> std::optional<std::string> {
        const std::vector<std::string> words = Words(line);
        if (words.empty() || words[0] != "token") {
            return std::nullopt;
        }
        std::string error;
        // A fourth word other than "rw" or "ro" falls through to the final refusal; every word
        // after it is a machine ID in shown form.
        if (words.size() >= 4 && words[1] == "add" && (words[3] == "rw" || words[3] == "ro")) {
            TokenScope scope;
            scope.readOnly = words[3] == "ro";
            for (std::size_t i = 4; i < words.size(); ++i) {
                scope.machines.push_back(ParseShownId(words[i]));
            }
            // Taken before the scope is moved into Add, so it shows the IDs as given, before Add
            // sorts them and drops duplicates.
            const std::string shownScope = ScopeText(scope);
            const auto secret = tokens.Add(words[2], std::move(scope), error);
            if (!secret) {
                return Refusal(error);
            }
            const std::string what = std::string(words[3] == "ro" ? "read-only" : "may wake") +
                                     ", machines " + shownScope;
            log.Write("api token " + words[2] + " added (" + EscapeForLog(what, 200) + ")");
            if (audit) {
                audit->Record("command line", "token added", words[2] + " (" + what + ")");
            }
            // The secret leaves the server only in this reply; Tokens keeps its hash alone.
            return "token\t" + *secret + "\n";
        }
        // One row per token, in List's name order; times are seconds since 1970, and "-" marks a
        // token never used.
        if (words.size() == 2 && words[1] == "list") {
            std::string out;
            for (const TokenInfo& t : tokens.List()) {
                out += "token\t" + t.name + "\t" + (t.scope.readOnly ? "ro" : "rw") + "\t" +
                       ScopeText(t.scope) + "\t" + std::to_string(t.createdAt) + "\t" +
                       (t.lastUsed ? std::to_string(*t.lastUsed) : "-") + "\n";
            }
            return out;
        }
        if (words.size() == 3 && words[1] == "revoke") {
            if (!tokens.Revoke(words[2], error)) {
                return Refusal(error);
            }
            log.Write("api token " + EscapeForLog(words[2]) + " revoked");
            if (audit) {
                audit->Record("command line", "token revoked", words[2]);
            }
            return "revoked\t" + words[2] + "\n";
        }
        return Refusal(
            "unknown token request; expected \"token add NAME rw|ro [ID...]\", \"token list\" or "
            "\"token revoke NAME\"");
    };
}

int RunTokenAddCommand(const std::string& socketPath, const std::string& name, bool readOnly,
                       const std::vector<std::string>& machines) {
    // Checked here with the same rule Tokens::Add applies, so a bad name is refused without
    // reaching the server.
    if (!ValidTokenName(name)) {
        std::fprintf(stderr,
                     "vantoro-regserver token add: a name is 1 to 64 letters, digits, '.', '_' "
                     "or '-'\n");
        return 1;
    }
    std::string request = "token add " + name + (readOnly ? " ro" : " rw");
    for (const std::string& id : machines) {
        // Either form is taken: as `list` shows it, or the raw bytes.
        const std::string raw = ParseShownId(id);
        if (raw.empty()) {
            std::fprintf(stderr, "vantoro-regserver token add: an empty machine ID\n");
            return 1;
        }
        // Each ID is sent in ShownId form whichever form it came in, so the server's ParseShownId
        // reads it back as the same raw bytes.
        request += " " + ShownId(raw);
    }
    std::string answer;
    std::string error;
    if (!AskAdmin(socketPath, request, answer, error)) {
        std::fprintf(stderr, "vantoro-regserver token add: %s\n", error.c_str());
        return 1;
    }
    // Only the first line counts, and it must be exactly "token" and the secret; a refusal such as
    // "error" and a reason fails this test.
    const auto fields = TabFields(answer.substr(0, answer.find('\n')));
    if (fields.size() != 2 || fields[0] != "token") {
        std::fprintf(stderr, "vantoro-regserver token add: unexpected answer from the server\n");
        return 1;
    }
    // The secret alone goes to stdout and is flushed before the notice goes to stderr, so a script
    // capturing stdout gets just the secret.
    std::printf("%s\n", fields[1].c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "This is the only time the token %s is shown: only its hash is kept.\n",
                 name.c_str());
    return 0;
}

int RunTokenListCommand(const std::string& socketPath) {
    std::string answer;
    std::string error;
    if (!AskAdmin(socketPath, "token list", answer, error)) {
        std::fprintf(stderr, "vantoro-regserver token list: %s\n", error.c_str());
        return 1;
    }
    // The heading row comes first; FormatColumns lines every row up under it.
    std::vector<std::array<std::string, 5>> rows;
    rows.push_back({"NAME", "MAY", "MACHINES", "CREATED", "LAST USE"});
    std::istringstream lines(answer);
    std::string line;
    while (std::getline(lines, line)) {
        const auto f = TabFields(line);
        if (f.size() != 6 || f[0] != "token") {
            std::fprintf(stderr, "vantoro-regserver token list: unexpected answer: %s\n",
                         line.c_str());
            return 1;
        }
        // A field that is not an integer in full prints "never": "-" makes from_chars fail, while
        // "1700" is formatted by FormatUtc.
        const auto time = [](const std::string& t) {
            std::int64_t value = 0;
            const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
            return ec == std::errc() && end == t.data() + t.size() ? FormatUtc(value)
                                                                   : std::string("never");
        };
        // "ro" shows as "read" and anything else as "read, wake"; a "*" scope shows as "all".
        rows.push_back({f[1], f[2] == "ro" ? "read" : "read, wake", f[3] == "*" ? "all" : f[3],
                        time(f[4]), time(f[5])});
    }
    std::fputs(FormatColumns(rows).c_str(), stdout);
    return 0;
}

int RunTokenRevokeCommand(const std::string& socketPath, const std::string& name) {
    std::string answer;
    std::string error;
    // A name that could never be valid cannot name a token, so it is reported as absent without
    // asking the server.
    if (!ValidTokenName(name)) {
        std::fprintf(stderr, "vantoro-regserver token revoke: no token named %s\n", name.c_str());
        return 1;
    }
    if (!AskAdmin(socketPath, "token revoke " + name, answer, error)) {
        std::fprintf(stderr, "vantoro-regserver token revoke: %s\n", error.c_str());
        return 1;
    }
    std::printf("token %s revoked\n", name.c_str());
    return 0;
}

}  // namespace vantoro::regserver
