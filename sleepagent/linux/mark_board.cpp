#include "sleepagent/linux/mark_board.h"

#include <unistd.h>

#include <cstdio>

namespace vantoro {

std::optional<std::string> FileMarkBoard::HeldByOther() {
    // A mark is fresh while the process that made it runs: the dialog keeps running
    // from its arming to its withdrawal. /run does not outlive a boot.
    const std::optional<ArmedMarkRecord> mark = ReadArmedMark();
    if (!mark || mark->pid == ::getpid() || !MarkerProcessRuns(*mark)) {
        return std::nullopt;
    }
    return mark->by + ", pid " + std::to_string(mark->pid);
}

std::optional<std::pair<std::string, std::string>> FileMarkBoard::LeftByEndedAgent() {
    const std::optional<ArmedMarkRecord> mark = ReadArmedMark();
    if (!mark || mark->by != "agent" || mark->pid == ::getpid() || MarkerProcessRuns(*mark)) {
        return std::nullopt;
    }
    return std::make_pair(mark->server, mark->id);
}

void FileMarkBoard::ClearLeftBehind() {
    if (LeftByEndedAgent()) {
        std::remove(ArmedMarkPath().c_str());
    }
}

}  // namespace vantoro
