// The armed mark file (arming/linux/armed_marker_file.h) as the agent reads it.
#pragma once

#include "arming/linux/armed_marker_file.h"
#include "sleepagent/sleep_cycle.h"

namespace vantoro {

// The registrations this computer's agent made and has not withdrawn
// (sleepagent/registration_memory.h), beside its mark in its private folder.
std::string RegistrationsPath();

class FileMarkBoard final : public MarkBoard {
  public:
    std::optional<std::string> HeldByOther() override;
    std::optional<std::pair<std::string, std::string>> LeftByEndedAgent() override;
    void ClearLeftBehind() override;
    ArmedMarker& Own() override { return own_; }

  private:
    FileArmedMarker own_{"agent"};
};

}  // namespace vantoro
