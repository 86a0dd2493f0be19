// Every platform supplies, for the proxy controller library, where its settings file
// lives and one request/reply exchange over UDP.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "base/proxy/wire.h"

namespace vantoro::proxy {

// Linux: ${VANTORO_SYSROOT}/etc/vantoro/wakeproxy.conf. Windows: wakeproxy.conf beside the DLL.
std::filesystem::path SettingsPath();

// Sends `request` to `to` and waits up to `timeoutMs` for a datagram from `to` that
// `accept` takes; other datagrams are dropped. false on time-out or socket failure.
bool ExchangeDatagram(const Ipv4Endpoint& to, std::span<const std::uint8_t> request, int timeoutMs,
                      const std::function<bool(std::span<const std::uint8_t>)>& accept);

}  // namespace vantoro::proxy
