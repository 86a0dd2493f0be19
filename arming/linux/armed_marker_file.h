// The armed mark as a file, /run/vantoro/armed (behind VANTORO_SYSROOT): who armed, for
// which identifier at which server. /run is emptied at boot, so a mark never outlives
// the boot it was made in; one whose process has ended is a leftover.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "arming/armed_marker.h"

namespace vantoro {

struct ArmedMarkRecord {
    pid_t pid = 0;
    std::string by;      // "dialog" or "agent"
    std::string server;  // UTF-8, as typed
    std::string id;      // UTF-8, as typed
};

std::string ArmedMarkPath();

// The mark, or nullopt when there is none or it cannot be read as one.
std::optional<ArmedMarkRecord> ReadArmedMark();

// Whether the process that made the mark still runs.
bool MarkerProcessRuns(const ArmedMarkRecord& record);

// Writes (atomically, by rename) and removes the mark in the name of `by`.
class FileArmedMarker final : public ArmedMarker {
  public:
    explicit FileArmedMarker(std::string by) : by_(std::move(by)) {}
    void Mark(std::u16string_view server, std::u16string_view id) override;
    void Clear() override;

  private:
    std::string by_;
};

}  // namespace vantoro
