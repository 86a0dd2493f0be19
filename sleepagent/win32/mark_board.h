// The armed marks as the agent on Windows reads them: the dialog's named mutex
// (arming/win32/armed_marker.h), and the agent's own mark, a file in its data folder that
// outlives the agent, so that a registration left by an agent that stopped is withdrawn.
#pragma once

#include <string>

#include "sleepagent/sleep_cycle.h"

namespace vantoro {

class AgentMarkFile final : public ArmedMarker {
  public:
    explicit AgentMarkFile(std::wstring path) : path_(std::move(path)) {}
    void Mark(std::u16string_view server, std::u16string_view id) override;
    void Clear() override;
    const std::wstring& Path() const { return path_; }

  private:
    std::wstring path_;
};

class WinMarkBoard final : public MarkBoard {
  public:
    // `folder`: the agent's data folder, which only LocalSystem and Administrators may write.
    explicit WinMarkBoard(const std::wstring& folder) : own_(folder + L"\\sleep-agent.armed") {}
    std::optional<std::string> HeldByOther() override;
    std::optional<std::pair<std::string, std::string>> LeftByEndedAgent() override;
    void ClearLeftBehind() override;
    ArmedMarker& Own() override { return own_; }

  private:
    AgentMarkFile own_;
};

}  // namespace vantoro
