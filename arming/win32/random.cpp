// windows.h first: bcrypt.h uses its types.
#include <windows.h>

#include <bcrypt.h>

#include <cstdint>

#include "arming/records.h"

namespace vantoro {
namespace {

class BCryptSource final : public RandomSource {
  public:
    std::optional<int> Next15() override {
        std::uint16_t value = 0;
        const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value),
                                                sizeof value, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) {
            return std::nullopt;
        }
        // Masking off the top bit of the two random bytes leaves a value from 0 to 32767; a
        // negative NTSTATUS from the generator yields nullopt instead.
        return value & 0x7FFF;
    }
};

}  // namespace

RandomSource& SystemRandom() {
    // One generator object for the whole process, built on the first call.
    static BCryptSource source;
    return source;
}

}  // namespace vantoro
