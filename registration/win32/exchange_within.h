// The system's exchange under a shorter overall limit, for a caller with a deadline of its
// own (the sleep agent, which Windows gives about two seconds before a suspend).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "registration/registration.h"

namespace vantoro {

// As SystemTransport().Exchange, but every phase's time-out is cut to what is left of
// `limit`, so the exchange ends about `limit` after it starts, or sooner.
ExchangeResult ExchangeWithin(std::u16string_view url, std::span<const std::uint8_t> body,
                              std::chrono::milliseconds limit);

}  // namespace vantoro
