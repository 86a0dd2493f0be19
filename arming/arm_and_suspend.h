// The power command behind the three buttons.
#pragma once

namespace vantoro {

// Target power states, as the buttons pass them.
inline constexpr int kTargetSleep = 3;
inline constexpr int kTargetHibernate = 4;
inline constexpr int kTargetSoftOff = 5;

}  // namespace vantoro
