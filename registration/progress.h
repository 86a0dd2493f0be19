// The lines a run leaves where people and logs see them: one per run step and one per
// failed attempt, with the transport's own reason.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vantoro {

// Receives one line at a time, without its line end.
using ProgressFn = std::function<void(std::string_view line)>;

// Every platform supplies the system's sink: standard output, and on Windows the
// debugger output as well, since a GUI process there has no console.
void SystemProgress(std::string_view line);

// Sends `line` to `progress`, or to the system's sink when none is given.
void ReportProgress(const ProgressFn& progress, std::string_view line);

// The parts one after the other, as one line.
std::string JoinLine(std::initializer_list<std::string_view> parts);

// UTF-16 to UTF-8, for the lines and for the transports that speak UTF-8; an unpaired
// surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);

}  // namespace vantoro
