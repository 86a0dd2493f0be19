// The dialog's armed mark on Linux: a Unix socket in the abstract namespace, listening from
// the registration to the withdrawal. Like the named mutex on Windows it is no file: the
// kernel drops it with the socket, so a dialog that ends, however it ends, leaves no mark.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "arming/armed_marker.h"
#include "base/linux/unique_fd.h"

namespace vantoro {

// "/run/vantoro/armed" behind VANTORO_SYSROOT, taken as a name in the abstract namespace
// (no file is made), so that tests with their own root have marks of their own.
std::string DialogArmedMarkName();

// The process holding the dialog's mark now, or nullopt when nobody holds it. A holder
// whose process id cannot be learned counts as pid 0.
std::optional<pid_t> DialogArmedMarkHolder();

class SocketArmedMarker final : public ArmedMarker {
  public:
    void Mark(std::u16string_view server, std::u16string_view id) override;
    void Clear() override { held_.Reset(); }
    bool Held() const { return static_cast<bool>(held_); }

  private:
    UniqueFd held_;
};

}  // namespace vantoro
