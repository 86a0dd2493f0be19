// When a schedule runs: days of the week, a time of day and an IANA time zone. Zone rules
// come from ICU, so the server never touches the process's TZ (other threads read it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantoro::regserver {

struct ScheduleRule {
    unsigned days = 0;  // bit 0 Monday ... bit 6 Sunday
    int minute = 0;     // minutes after local midnight
    std::string zone;   // "Europe/Berlin"
};

// "mon,tue,fri", "weekdays", "weekend" or "daily"; nullopt with `error` filled otherwise.
std::optional<unsigned> ParseDays(std::string_view text, std::string& error);
// "mon,tue,wed,thu,fri", the form ParseDays reads back.
std::string DaysText(unsigned days);
// "07:30" -> 450; nullopt with `error` filled when it is not HH:MM.
std::optional<int> ParseClock(std::string_view text, std::string& error);
std::string ClockText(int minute);
// false with `error` saying so when ICU does not know the zone.
bool ValidZone(const std::string& zone, std::string& error);

// The first run strictly after `after` (seconds since 1970). A time that a clock change
// skips runs at the first minute after the change; a time that happens twice runs at the
// first. nullopt with `error` filled for an invalid rule.
std::optional<std::int64_t> NextRun(const ScheduleRule& rule, std::int64_t after,
                                    std::string& error);

// "2027-03-29 07:30 (UTC+02:00)": `at` as the zone's clocks show it.
std::string FormatInZone(std::int64_t at, const std::string& zone);

}  // namespace vantoro::regserver
