// The text of the sleep agent's armed mark file, on every system: one `key=value` line per
// field, in UTF-8. The file itself (where it lives, who may read it, how it is replaced) is
// each system's: arming/linux/armed_marker_file.h, sleepagent/win32/mark_board.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantoro {

struct ArmedMarkRecord {
    std::uint32_t pid = 0;  // the process that made the mark
    std::string by;         // "agent"
    std::string boot;       // the kernel's boot id on Linux; empty, and not written, on Windows
    std::string server;     // UTF-8, as typed
    std::string id;         // UTF-8, as typed
};

// The mark's text. A line break inside a value would end its line early: each becomes a space.
std::string WriteArmedMarkText(const ArmedMarkRecord& mark);

// The fields of a mark's text; lines without `=` and unknown keys are passed over, and of a
// key given twice the last counts. Nullopt when the pid is not a positive decimal number or
// no `by` is named: such a text is not a mark.
std::optional<ArmedMarkRecord> ReadArmedMarkText(std::string_view text);

}  // namespace vantoro
