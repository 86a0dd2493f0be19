#include "arming/armed_marker.h"

namespace vantoro {
namespace {

// Windows has no sleep agent yet: nobody reads a mark, so none is made.
class NoMarker final : public ArmedMarker {
  public:
    void Mark(std::u16string_view, std::u16string_view) override {}
    void Clear() override {}
};

}  // namespace

ArmedMarker& SystemArmedMarker() {
    static NoMarker marker;
    return marker;
}

}  // namespace vantoro
