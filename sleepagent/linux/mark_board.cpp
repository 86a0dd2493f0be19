#include "sleepagent/linux/mark_board.h"

#include <unistd.h>

#include <cstdio>

#include "arming/linux/armed_marker_socket.h"

namespace vantoro {

std::string RegistrationsPath() {
    return AgentStateFolder() + "/registrations";
}

std::optional<std::string> FileMarkBoard::HeldByOther() {
    if (const std::optional<pid_t> dialog = DialogArmedMarkHolder()) {
        return *dialog > 0 ? "dialog, pid " + std::to_string(*dialog) : std::string("dialog");
    }
    // Another agent of this boot that still runs (started by hand beside the service).
    const std::optional<ArmedMarkRecord> mark = ReadArmedMark();
    if (!mark || mark->pid == static_cast<std::uint32_t>(::getpid()) || !MarkerProcessRuns(*mark)) {
        return std::nullopt;
    }
    return mark->by + ", pid " + std::to_string(mark->pid);
}

std::optional<std::pair<std::string, std::string>> FileMarkBoard::LeftByEndedAgent() {
    const std::optional<ArmedMarkRecord> mark = ReadArmedMark();
    // Its process has ended, or it was made in an earlier boot.
    if (!mark || mark->by != "agent" || MarkerProcessRuns(*mark)) {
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
