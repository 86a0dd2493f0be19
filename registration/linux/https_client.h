// The system's exchange under a shorter overall limit, for a caller with a deadline of its
// own (the sleep agent, which may hold a sleep only so long).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "registration/registration.h"

namespace vantoro {

// As SystemTransport().Exchange, but the whole exchange (connection included) ends after
// `limit`, or after the usual time-outs when those come first.
ExchangeResult ExchangeWithin(std::u16string_view url, std::span<const std::uint8_t> body,
                              std::chrono::milliseconds limit);

// Loads the HTTPS client now instead of at the first exchange, for a caller whose first
// exchange runs against a deadline. False, with the reason in `error`, when it cannot.
bool LoadHttpsClient(std::string& error);

// While one of these lives, the system's exchanges keep one client handle between them
// (made now, while idle): what libcurl keeps per handle (its CA store cache, where its
// build allows one: not with a CA directory set) outlives each exchange. Each exchange still
// resolves the name, connects and shakes hands afresh, with no TLS session resumed: the bytes on
// the wire are those of a new handle.
class KeptHttpsClient {
  public:
    KeptHttpsClient();
    ~KeptHttpsClient();
    KeptHttpsClient(const KeptHttpsClient&) = delete;
    KeptHttpsClient& operator=(const KeptHttpsClient&) = delete;
};

}  // namespace vantoro
