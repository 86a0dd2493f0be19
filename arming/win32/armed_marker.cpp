#include "arming/win32/armed_marker.h"

#include <cstdio>

#include "arming/armed_marker.h"
#include "base/win32/unique_handle.h"

namespace vantoro {
namespace {

// The mark is the object's existence: the sleep agent only asks whether the name is there.
class MutexMarker final : public ArmedMarker {
  public:
    void Mark(std::u16string_view, std::u16string_view) override {
        held_ = UniqueHandle(::CreateMutexW(nullptr, FALSE, kDialogArmedMutexName));
        if (!held_) {
            std::fprintf(stderr, "armed mark: cannot make it (%lu)\n", ::GetLastError());
        }
    }
    void Clear() override { held_.Reset(); }

  private:
    UniqueHandle held_;
};

}  // namespace

bool DialogArmedMarkHeld() {
    const UniqueHandle mark(::OpenMutexW(SYNCHRONIZE, FALSE, kDialogArmedMutexName));
    return mark || ::GetLastError() == ERROR_ACCESS_DENIED;
}

ArmedMarker& SystemArmedMarker() {
    static MutexMarker marker;
    return marker;
}

}  // namespace vantoro
