// The HTTPS client (libcurl) made ready ahead of a caller whose exchanges run against a
// deadline (the sleep agent's ExchangeWithin, registration/exchange_within.h).
#pragma once

#include <string>

namespace vantoro {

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
