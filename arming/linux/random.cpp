#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "arming/records.h"

namespace vantoro {
namespace {

class GetrandomSource final : public RandomSource {
  public:
    std::optional<int> Next15() override {
        std::uint16_t value = 0;
        for (;;) {
            const ssize_t got = getrandom(&value, sizeof value, 0);
            if (got == static_cast<ssize_t>(sizeof value)) {
                return value & 0x7FFF;
            }
            if (got < 0 && errno != EINTR) {
                return std::nullopt;
            }
        }
    }
};

}  // namespace

RandomSource& SystemRandom() {
    static GetrandomSource source;
    return source;
}

}  // namespace vantoro
