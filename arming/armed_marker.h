// The mark a run leaves while it holds the controller armed and a registration at the
// server, so that the sleep agent does not arm or register the same sleep a second time.
#pragma once

#include <string_view>

namespace vantoro {

class ArmedMarker {
  public:
    virtual ~ArmedMarker() = default;
    // Armed and registered for `id` at `server`; the power transition comes next.
    virtual void Mark(std::u16string_view server, std::u16string_view id) = 0;
    // The registration is withdrawn (or its withdrawal was tried): nothing is held.
    virtual void Clear() = 0;
};

// The dialog's mark, which the sleep agent reads; no file on either system: on Linux a
// listening socket in the abstract namespace (arming/linux/armed_marker_socket.h), on
// Windows a named mutex (arming/win32/armed_marker.h).
ArmedMarker& SystemArmedMarker();

}  // namespace vantoro
