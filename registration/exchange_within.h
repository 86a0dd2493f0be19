// The system's exchange under a shorter overall limit, for a caller with a deadline of its
// own (the sleep agent, which may hold a sleep only so long: on Windows about two seconds
// before a suspend). One declaration; each system's transport defines it
// (registration/linux/curl_transport.cpp, registration/win32/winhttp_transport.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "registration/registration.h"

namespace vantoro {

// As SystemTransport().Exchange, but the exchange (connection included) ends about `limit`
// after it starts, or sooner when the usual time-outs come first. libcurl cuts the whole
// transfer at `limit`; WinHTTP cuts each phase's time-out to what is left of it.
ExchangeResult ExchangeWithin(std::u16string_view url, std::span<const std::uint8_t> body,
                              std::chrono::milliseconds limit);

}  // namespace vantoro
