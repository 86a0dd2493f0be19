// The sleep agent's own armed mark, a file in its private folder
// (/var/lib/vantoro-sleep-agent/armed behind VANTORO_SYSROOT, 0600 in a 0700 folder: it
// names the computer): who armed, in which boot, for which identifier at which server. It
// outlives the agent and the boot, so that a registration an agent left is withdrawn by
// the next; one whose process has ended, or that an earlier boot made, is a leftover.
#pragma once

#include <optional>
#include <string>

#include "arming/armed_mark_text.h"
#include "arming/armed_marker.h"

namespace vantoro {

// The agent's private folder and its mark in it.
std::string AgentStateFolder();
std::string ArmedMarkPath();

// Makes the agent's folder if need be and leaves it 0700; false with `error` when it
// cannot, or when it is not a folder the running user owns.
bool MakePrivateFolder(const std::string& folder, std::string& error);

// The mark (arming/armed_mark_text.h), or nullopt when there is none or it cannot be read
// as one; its pid is a pid_t.
std::optional<ArmedMarkRecord> ReadArmedMark();

// Whether the process that made the mark still runs, in this boot.
bool MarkerProcessRuns(const ArmedMarkRecord& record);

// Writes (0600, atomically by rename) and removes the mark in the name of `by`.
class FileArmedMarker final : public ArmedMarker {
  public:
    explicit FileArmedMarker(std::string by) : by_(std::move(by)) {}
    void Mark(std::u16string_view server, std::u16string_view id) override;
    void Clear() override;

  private:
    std::string by_;
};

}  // namespace vantoro
