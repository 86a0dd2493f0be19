/*
 * Both ends of the schedule admin commands live here. The server-side handler parses "schedule
 * ..." lines, drives the Scheduler and answers in tab-separated lines. The three Run...Command
 * functions check their arguments locally, send one request through AskAdmin, and turn the answer
 * into printed text and an exit status. A refusal travels as "error\t<why>", which WhyRefused
 * pulls out on the client side.
 */
#include "regserver/schedule/schedule_commands.h"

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

// Accepts only a whole positive decimal: "0", "-3", "12x", "-" and empty text all give nullopt. A
// next-run field of "-" therefore prints as "-".
std::optional<std::int64_t> Number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0) {
        return std::nullopt;
    }
    return value;
}

std::string Refusal(const std::string& why) {
    return "error\t" + why + "\n";
}

// The server's refusal, or "unexpected answer".
std::string WhyRefused(const std::string& answer) {
    // Only the answer's first line is considered, and it must be exactly "error" plus one reason.
    const auto f = TabFields(answer.substr(0, answer.find('\n')));
    return f.size() == 2 && f[0] == "error" ? f[1] : "unexpected answer from the server";
}

}  // namespace

// Lines not starting with "schedule" get nullopt, leaving them to other handlers. Every "schedule"
// line gets an answer, even if it is only a refusal.
AdminCommands ScheduleCommands(Scheduler& scheduler) {
    return [&scheduler](const std::string& line) -> std::optional<std::string> {
        const std::vector<std::string> words = Words(line);
        if (words.empty() || words[0] != "schedule") {
            return std::nullopt;
        }
        std::string error;
        if (words.size() == 6 && words[1] == "add") {
            const auto days = ParseDays(words[3], error);
            // ParseClock runs only once the days parsed, so `error` keeps the first problem found.
            const auto minute = days ? ParseClock(words[4], error) : std::nullopt;
            if (!minute) {
                return Refusal(error);
            }
            // The ID arrives in its shown form and is decoded to raw bytes before it is stored.
            const std::string id = ParseShownId(words[2]);
            const auto number =
                scheduler.Add(id, ScheduleRule{*days, *minute, words[5]}, "command line", error);
            if (!number) {
                return Refusal(error);
            }
            // The next run is found again through List. It stays "-" when no listed view has this
            // number with a next run.
            std::string next = "-";
            for (const ScheduleView& v : scheduler.List(id)) {
                if (v.stored.number == *number && v.next) {
                    next = std::to_string(*v.next);
                }
            }
            return "schedule\t" + std::to_string(*number) + "\t" + next + "\n";
        }
        // Without an ID every schedule is listed. Each schedule becomes one seven-field line, and
        // no schedules gives an empty answer.
        if ((words.size() == 2 || words.size() == 3) && words[1] == "list") {
            const auto machine =
                words.size() == 3 ? std::optional(ParseShownId(words[2])) : std::nullopt;
            std::string out;
            for (const ScheduleView& v : scheduler.List(machine)) {
                out += "schedule\t" + std::to_string(v.stored.number) + "\t" +
                       ShownId(v.stored.machine) + "\t" + DaysText(v.stored.days) + "\t" +
                       ClockText(v.stored.minute) + "\t" + v.stored.zone + "\t" +
                       (v.next ? std::to_string(*v.next) : "-") + "\n";
            }
            return out;
        }
        if (words.size() == 3 && words[1] == "remove") {
            const auto number = Number(words[2]);
            if (!number) {
                return Refusal("a schedule is named by its number, as schedule list shows it");
            }
            if (!scheduler.Remove(*number, "command line", error)) {
                return Refusal(error);
            }
            return "removed\t" + std::to_string(*number) + "\n";
        }
        return Refusal(
            "unknown schedule request; expected \"schedule add ID DAYS HH:MM ZONE\", \"schedule "
            "list [ID]\" or \"schedule remove NUMBER\"");
    };
}

// Checks everything the server would, then sends the request with the ID re-encoded and the days
// in canonical form; "weekdays", for example, goes out as "mon,tue,wed,thu,fri".
int RunScheduleAddCommand(const std::string& socketPath, const std::string& id,
                          const std::string& days, const std::string& at, const std::string& zone) {
    std::string error;
    const std::string raw = ParseShownId(id);
    // An ID that decodes to nothing, or that holds whitespace, cannot travel as one word of the
    // request.
    if (raw.empty() || id.find_first_of(" \t\r\n") != std::string::npos) {
        std::fprintf(stderr, "vantoro-regserver schedule add: not a machine ID: %s\n", id.c_str());
        return 1;
    }
    const auto parsedDays = ParseDays(days, error);
    // The || chain stops at the first failure, so `error` holds that check's message. The `at`
    // text is sent as typed once it parses.
    if (!parsedDays || !ParseClock(at, error) || !ValidZone(zone, error)) {
        std::fprintf(stderr, "vantoro-regserver schedule add: %s\n", error.c_str());
        return 1;
    }
    std::string answer;
    if (!AskAdmin(
            socketPath,
            "schedule add " + ShownId(raw) + " " + DaysText(*parsedDays) + " " + at + " " + zone,
            answer, error)) {
        std::fprintf(stderr, "vantoro-regserver schedule add: %s\n", error.c_str());
        return 1;
    }
    // A success's first line has exactly three fields: "schedule", the number and the next run.
    const auto f = TabFields(answer.substr(0, answer.find('\n')));
    if (f.size() != 3 || f[0] != "schedule") {
        std::fprintf(stderr, "vantoro-regserver schedule add: %s\n", WhyRefused(answer).c_str());
        return 1;
    }
    const auto next = Number(f[2]);
    std::printf("schedule %s: %s at %s %s; next run %s, %s\n", f[1].c_str(),
                DaysText(*parsedDays).c_str(), at.c_str(), zone.c_str(),
                next ? FormatInZone(*next, zone).c_str() : "-",
                next ? FormatUtc(*next).c_str() : "-");
    return 0;
}

int RunScheduleListCommand(const std::string& socketPath, const std::string& id) {
    std::string answer;
    std::string error;
    if (id.find_first_of(" \t\r\n") != std::string::npos) {
        std::fprintf(stderr, "vantoro-regserver schedule list: not a machine ID: %s\n", id.c_str());
        return 1;
    }
    // Decoding and then re-encoding brings the ID into the form the server writes.
    const std::string request =
        id.empty() ? std::string("schedule list") : "schedule list " + ShownId(ParseShownId(id));
    if (!AskAdmin(socketPath, request, answer, error)) {
        std::fprintf(stderr, "vantoro-regserver schedule list: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::array<std::string, 6>> rows;
    rows.push_back({"NUMBER", "MACHINE", "DAYS", "AT", "ZONE", "NEXT RUN"});
    std::istringstream lines(answer);
    std::string line;
    while (std::getline(lines, line)) {
        const auto f = TabFields(line);
        // Any line that is not a seven-field schedule row, an error line for instance, aborts the
        // whole listing with status 1.
        if (f.size() != 7 || f[0] != "schedule") {
            std::fprintf(stderr, "vantoro-regserver schedule list: %s\n", WhyRefused(line).c_str());
            return 1;
        }
        const auto next = Number(f[6]);
        rows.push_back(
            {f[1], f[2], f[3], f[4], f[5],
             next ? FormatInZone(*next, f[5]) + ", " + FormatUtc(*next) : std::string("-")});
    }
    std::fputs(FormatColumns(rows).c_str(), stdout);
    return 0;
}

int RunScheduleRemoveCommand(const std::string& socketPath, const std::string& number) {
    // The number is checked locally before the server is asked.
    if (!Number(number)) {
        std::fprintf(stderr,
                     "vantoro-regserver schedule remove: a schedule is named by its number, as "
                     "schedule list shows it\n");
        return 1;
    }
    std::string answer;
    std::string error;
    if (!AskAdmin(socketPath, "schedule remove " + number, answer, error)) {
        std::fprintf(stderr, "vantoro-regserver schedule remove: %s\n", error.c_str());
        return 1;
    }
    // Success is judged by the answer's prefix alone.
    if (!answer.starts_with("removed\t")) {
        std::fprintf(stderr, "vantoro-regserver schedule remove: %s\n", WhyRefused(answer).c_str());
        return 1;
    }
    std::printf("schedule %s removed\n", number.c_str());
    return 0;
}

}  // namespace vantoro::regserver
