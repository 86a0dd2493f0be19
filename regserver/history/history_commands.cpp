/*
 * Turns wake records into words and carries them across the admin socket. On the server,
 * HistoryCommands answers "history ID" with one tab-separated line per wake read from WakeHistory.
 * RunHistoryCommand sends that request, parses each line back into a WakeRecord and passes it
 * through DescribeWake, the same function HistoryRows uses for the console, so both word a wake
 * alike.
 */
#include "regserver/history/history_commands.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <vector>

#include "regserver/admin/admin_client.h"
#include "regserver/core/formats.h"

namespace vantoro::regserver {
namespace {

// The whole text must be a decimal integer: empty text, trailing characters or a value out of
// range give nullopt, which is how a "-" field reads as absent.
std::optional<std::int64_t> Number(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Tabs and newlines in free text would split a field or a line of the reply, so both become
// spaces.
std::string OneLine(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n'; }, ' ');
    return text;
}

// "12.3 s" from milliseconds.
std::string Span(std::int64_t ms) {
    // Truncates rather than rounds: 12345 ms gives "12.3 s", 999 ms gives "0.9 s".
    return std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100) + " s";
}

}  // namespace

// The first datagram is written as a full time and the later ones as offsets from it: sent at 1000
// and 3500 ms gives the first time, then ", +2.5 s".
WakeHistoryRow DescribeWake(const WakeRecord& w, std::optional<bool> back) {
    WakeHistoryRow row;
    row.asked = FormatUtcMs(w.requestedAt);
    row.by = w.by + " " + w.who;
    row.result = w.result == "sent" ? w.result : w.result + ": " + w.message;
    for (const std::int64_t t : w.sent) {
        row.datagrams += row.datagrams.empty() ? FormatUtcMs(t) : ", +" + Span(t - w.sent.front());
    }
    if (row.datagrams.empty()) {
        row.datagrams = "none";
    }
    // "after" needs both the return time and a first datagram; without either, a known return is
    // only "yes". An unknown answer reads "not yet" for a sent wake and "-" for one that was never
    // sent.
    if (back == true) {
        if (w.backAt && !w.sent.empty()) {
            row.backAfter = Span(*w.backAt - w.sent.front());
            row.back = "yes, after " + row.backAfter + " (" + w.backBy + ")";
        } else {
            row.back = "yes";
        }
    } else if (back == false) {
        row.back = "no";
    } else {
        row.back = w.result == "sent" ? "not yet" : "-";
    }
    return row;
}

// Each wake is judged with CameBack against the clock at this call.
std::vector<WakeHistoryRow> HistoryRows(WakeHistory& history, const std::string& id) {
    std::vector<WakeHistoryRow> out;
    for (const WakeRecord& w : history.Of(id)) {
        out.push_back(DescribeWake(w, history.CameBack(w)));
    }
    return out;
}

// The handler keeps a reference, so `history` must outlive it. It yields nullopt for any line that
// is not "history " followed by at least one character.
AdminCommands HistoryCommands(WakeHistory& history) {
    return [&history](const std::string& line) -> std::optional<std::string> {
        if (!line.starts_with("history ") || line.size() <= 8) {
            return std::nullopt;
        }
        std::string out;
        // An ID with no wakes gives an empty answer, not nullopt.
        for (const WakeRecord& w : history.Of(ParseShownId(line.substr(8)))) {
            std::string sent;
            for (const std::int64_t t : w.sent) {
                sent += (sent.empty() ? "" : ",") + std::to_string(t);
            }
            // The return is encoded as 1, 0 or "-"; the way it came back is written only alongside
            // a return time.
            const std::optional<bool> back = history.CameBack(w);
            out += "wake\t" + std::to_string(w.requestedAt) + "\t" + OneLine(w.by) + "\t" +
                   OneLine(w.who) + "\t" + w.result + "\t" + (sent.empty() ? "-" : sent) + "\t" +
                   (back ? (*back ? "1" : "0") : "-") + "\t" +
                   (w.backAt ? std::to_string(*w.backAt) : "-") + "\t" +
                   (w.backAt ? w.backBy : "-") + "\t" + OneLine(w.message) + "\n";
        }
        return out;
    };
}

// Returns 2 for an ID that is empty or holds a line break, which would end the request line early.
int RunHistoryCommand(const std::string& socketPath, const std::string& id) {
    std::string answer;
    std::string error;
    if (id.empty() || id.find_first_of("\n\r") != std::string::npos) {
        std::fprintf(stderr, "vantoro-regserver list: not an identifier\n");
        return 2;
    }
    if (!AskAdmin(socketPath, "history " + id, answer, error)) {
        std::fprintf(stderr, "vantoro-regserver list: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::array<std::string, 5>> rows;
    rows.push_back({"ASKED", "BY", "RESULT", "DATAGRAMS LEFT", "CAME BACK"});
    std::istringstream lines(answer);
    std::string line;
    while (std::getline(lines, line)) {
        // Any line that does not have ten fields, a leading "wake" and a numeric request time ends
        // the whole listing with 1.
        const auto f = TabFields(line, 10);
        const auto asked = f.size() == 10 ? Number(f[1]) : std::nullopt;
        if (!asked || f[0] != "wake") {
            std::fprintf(stderr, "vantoro-regserver list: unexpected answer: %s\n", line.c_str());
            return 1;
        }
        WakeRecord w;
        w.requestedAt = *asked;
        w.by = f[2];
        w.who = f[3];
        w.result = f[4];
        // "-" means no datagrams. When no comma is left, substr takes the rest, so "100,250" gives
        // 100 then 250; a piece that is not a number is skipped.
        for (std::size_t start = 0; f[5] != "-";) {
            const std::size_t comma = f[5].find(',', start);
            if (const auto t = Number(f[5].substr(start, comma - start))) {
                w.sent.push_back(*t);
            }
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        w.backAt = Number(f[7]);
        w.backBy = f[8];
        w.message = f[9];
        const WakeHistoryRow row = DescribeWake(w, f[6] == "1"   ? std::optional(true)
                                                   : f[6] == "0" ? std::optional(false)
                                                                 : std::nullopt);
        rows.push_back({row.asked, row.by, row.result, row.datagrams, row.back});
    }
    std::fputs(FormatColumns(rows).c_str(), stdout);
    return 0;
}

}  // namespace vantoro::regserver
