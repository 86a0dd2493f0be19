// A TLS handshake with the registration server and nothing more: the check that the
// server is reachable and trusted, without registering anything.
#pragma once

#include <string>
#include <string_view>

namespace vantoro {

// Connects to the host and port of `url` (https://HOST[:PORT]/...) within the usual
// resolve and connect time-outs and completes a TLS handshake with the same validation as
// an exchange; no request is sent. False with `error` saying what failed.
bool ProbeTlsHandshake(std::u16string_view url, std::string& error);

}  // namespace vantoro
