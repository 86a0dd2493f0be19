/*
 * Parses and prints the parts of a schedule rule: a weekday bitmask, minutes after local midnight
 * and a zone name. It also works out, through ICU zone rules, the instant a rule next fires.
 * NextRun turns `after` into a local day number, walks the days around it, and asks RunOn for each
 * allowed day's instant. RunOn resolves clock changes, picking the earlier instant of a doubled
 * time and the change itself for a skipped one. FormatInZone goes the other way, from an instant
 * to local wall-clock text.
 */
#include "regserver/schedule/schedule_rule.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>

namespace vantoro::regserver {
namespace {

// Index i is the weekday number, so bit i of a days mask means kDayNames[i].
constexpr std::array<std::string_view, 7> kDayNames = {"mon", "tue", "wed", "thu",
                                                       "fri", "sat", "sun"};
// Bits 0-4 are Monday to Friday; kWeekend holds bits 5-6, Saturday and Sunday.
constexpr unsigned kWeekdays = 0x1f;
constexpr unsigned kWeekend = 0x60;
constexpr std::int64_t kDay = 86400;

// Returns nullptr unless ICU knows the name as a system zone. The empty name and "Etc/Unknown" are
// refused outright.
std::unique_ptr<icu::TimeZone> ZoneFor(const std::string& name) {
    const icu::UnicodeString id = icu::UnicodeString::fromUTF8(name);
    icu::UnicodeString canonical;
    UBool system = false;
    UErrorCode status = U_ZERO_ERROR;
    icu::TimeZone::getCanonicalID(id, canonical, system, status);
    if (U_FAILURE(status) || !system || name.empty() || name == "Etc/Unknown") {
        return nullptr;
    }
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(id));
}

// Seconds east of UTC at `at`.
std::int64_t OffsetAt(const icu::TimeZone& zone, std::int64_t at) {
    std::int32_t raw = 0;
    std::int32_t dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // ICU takes milliseconds as a double. `false` means `at` is read as UTC, and raw plus DST
    // milliseconds become seconds. A failure counts as offset 0.
    zone.getOffset(static_cast<UDate>(at) * 1000.0, false, raw, dst, status);
    return U_FAILURE(status) ? 0 : (static_cast<std::int64_t>(raw) + dst) / 1000;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    // Rounds toward negative infinity, unlike C++'s truncating /. FloorDiv(-1, 86400) is -1, so
    // one second before 1970 falls on day -1.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Monday 0 ... Sunday 6 for a day counted from 1970-01-01 (a Thursday).
unsigned WeekdayOf(std::int64_t day) {
    // Adding 7 keeps negative remainders in range, and +3 shifts because day 0 is a Thursday. Day
    // 0 gives 3; day 4, a Monday, gives 0.
    return static_cast<unsigned>(((day % 7) + 7 + 3) % 7);
}

// The one instant a rule fires on local day `day`.
std::int64_t RunOn(const icu::TimeZone& zone, std::int64_t day, int minute) {
    // The wall-clock time counted as if it were UTC; subtracting the offset in force gives the
    // instant.
    const std::int64_t local = day * kDay + std::int64_t{minute} * 60;
    // Zones change their offset at most once within a day either side.
    const std::int64_t before = OffsetAt(zone, local - kDay);
    const std::int64_t after = OffsetAt(zone, local + kDay);
    std::optional<std::int64_t> best;
    // A candidate counts only if the zone really has that offset at the resulting instant. When
    // both fit, the earlier instant is kept: local 02:30 with offsets +2h and +1h gives 00:30 and
    // 01:30 UTC, and 00:30 wins.
    for (const std::int64_t offset : {before, after}) {
        const std::int64_t at = local - offset;
        if (OffsetAt(zone, at) == offset && (!best || at < *best)) {
            best = at;  // the earlier of a repeated hour
        }
    }
    if (best) {
        return *best;
    }
    // Skipped: the change itself is the first valid minute after it.
    std::int64_t low = std::min(local - before, local - after);
    std::int64_t high = std::max(local - before, local - after);
    const std::int64_t lowOffset = OffsetAt(zone, low);
    for (int step = 0; step < 64 && high - low > 1; ++step) {
        const std::int64_t middle = low + (high - low) / 2;
        (OffsetAt(zone, middle) == lowOffset ? low : high) = middle;
    }
    // Rounds up to a whole minute: a change at exactly 01:00:00 stays put, while one at 01:00:30
    // becomes 01:01:00.
    return FloorDiv(high + 59, 60) * 60;
}

}  // namespace

std::optional<unsigned> ParseDays(std::string_view text, std::string& error) {
    if (text == "weekdays") {
        return kWeekdays;
    }
    if (text == "weekend") {
        return kWeekend;
    }
    if (text == "daily") {
        return kWeekdays | kWeekend;
    }
    unsigned days = 0;
    // `<=` lets the segment after the last comma be read. An empty segment, as in "" or
    // "mon,,tue", is an unknown day, and a repeated day only sets its bit again.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view name = text.substr(start, comma - start);
        unsigned bit = 0;
        for (std::size_t i = 0; i < kDayNames.size(); ++i) {
            if (name == kDayNames[i]) {
                bit = 1U << i;
            }
        }
        if (bit == 0) {
            error = "unknown day \"" + std::string(name) +
                    "\"; days are mon,tue,wed,thu,fri,sat,sun, weekdays, weekend or daily";
            return std::nullopt;
        }
        days |= bit;
        start = comma + 1;
    }
    return days;
}

std::string DaysText(unsigned days) {
    std::string out;
    for (std::size_t i = 0; i < kDayNames.size(); ++i) {
        if ((days & (1U << i)) != 0) {
            // Always Monday first, whatever the input order: "fri,mon" prints as "mon,fri".
            out += (out.empty() ? "" : ",") + std::string(kDayNames[i]);
        }
    }
    return out;
}

std::optional<int> ParseClock(std::string_view text, std::string& error) {
    const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    // Exactly two digits, a colon and two digits. "7:30" and "24:00" are refused, and "07:30"
    // gives 7*60+30 = 450.
    if (text.size() == 5 && digit(0) && digit(1) && text[2] == ':' && digit(3) && digit(4)) {
        const int hours = (text[0] - '0') * 10 + (text[1] - '0');
        const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
        if (hours < 24 && minutes < 60) {
            return hours * 60 + minutes;
        }
    }
    error = "the time \"" + std::string(text) + "\" is not HH:MM (00:00 to 23:59)";
    return std::nullopt;
}

std::string ClockText(int minute) {
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "%02d:%02d", (minute / 60) % 100, minute % 60);
    return text.data();
}

bool ValidZone(const std::string& zone, std::string& error) {
    if (ZoneFor(zone)) {
        return true;
    }
    error = "unknown time zone \"" + zone + "\" (an IANA name such as Europe/Berlin)";
    return false;
}

std::optional<std::int64_t> NextRun(const ScheduleRule& rule, std::int64_t after,
                                    std::string& error) {
    const auto zone = ZoneFor(rule.zone);
    if (!zone) {
        ValidZone(rule.zone, error);
        return std::nullopt;
    }
    // Only bits 0-6 count, and a mask with none of them set could never fire.
    if ((rule.days & 0x7f) == 0 || rule.minute < 0 || rule.minute >= 24 * 60) {
        error = "a schedule needs at least one day and a time from 00:00 to 23:59";
        return std::nullopt;
    }
    // From the local day before `after` (a run late that day may still come after it)
    // through a whole week beyond.
    const std::int64_t today = FloorDiv(after + OffsetAt(*zone, after), kDay);
    // Ten days are scanned, today-1 through today+8. The first allowed day whose run lies strictly
    // after `after` wins.
    for (std::int64_t day = today - 1; day <= today + 8; ++day) {
        if ((rule.days & (1U << WeekdayOf(day))) == 0) {
            continue;
        }
        const std::int64_t at = RunOn(*zone, day, rule.minute);
        if (at > after) {
            return at;
        }
    }
    error = "no run within a week";
    return std::nullopt;
}

std::string FormatInZone(std::int64_t at, const std::string& zone) {
    const auto tz = ZoneFor(zone);
    // An unknown zone is formatted as UTC with the suffix +00:00.
    const std::int64_t offset = tz ? OffsetAt(*tz, at) : 0;
    const std::int64_t local = at + offset;
    const std::int64_t day = FloorDiv(local, kDay);
    const std::int64_t second = local - day * kDay;
    const std::chrono::year_month_day date{
        std::chrono::sys_days{std::chrono::days{static_cast<int>(day)}}};
    // The offset's magnitude fills the suffix, with the sign printed separately: -5400 prints as
    // UTC-01:30.
    const std::int64_t east = offset < 0 ? -offset : offset;
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02u-%02u %02d:%02d (UTC%c%02d:%02d)",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(second / 3600),
                  static_cast<int>(second % 3600 / 60), offset < 0 ? '-' : '+',
                  static_cast<int>(east / 3600), static_cast<int>(east % 3600 / 60));
    return text.data();
}

}  // namespace vantoro::regserver
