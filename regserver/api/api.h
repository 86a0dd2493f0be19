// The JSON API under /api/v1/ on the HTTPS listener, for scripts and home automation:
//   GET  /api/v1/machines              the machines the token covers
//   POST /api/v1/machines/{id}/wake    202 sent, 404 unknown, 409 not reachable, 403 not allowed
//   GET  /api/v1/machines/{id}/wakes   the machine's wake history
// {id} is the identifier as the API lists it, percent-encoded. Every request carries
// "Authorization: Bearer TOKEN" (tokens.h); nothing rides on cookies, so there is no
// cross-site request to forge. Requests per client address are rate limited.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "regserver/api/tokens.h"
#include "regserver/core/log.h"
#include "regserver/history/wake_history.h"
#include "regserver/https/rate_limiter.h"
#include "regserver/https/server.h"
#include "regserver/rendezvous/machine_lists.h"
#include "regserver/rendezvous/rendezvous.h"

namespace vantoro::regserver {

inline constexpr std::string_view kApiPrefix = "/api/";

// What the API needs of the rest of the server; each may be called from any thread.
struct ApiPorts {
    // The machines, a page at a time (the list is sent as it is read, and refused with 503
    // while the bound on lists at once is reached).
    std::shared_ptr<MachineLists> lists;
    // Wakes `id` for the token named `token`.
    std::function<WakeOutcome(const std::string& id, const std::string& token)> wake;
    WakeHistory* history = nullptr;  // none: /wakes answers 404
    // Where requests are answered: the token check, a list's pages and a wake (which may
    // wait for another server) read stores and must not hold the event loop. Empty: on the
    // connection's strand.
    boost::asio::any_io_executor workers;
};

struct ApiOptions {
    // Requests per client address: a bucket of `rateBurst` refilled by one every
    // `rateEvery`, spent before the token is even looked at.
    double rateBurst = 30;
    std::chrono::milliseconds rateEvery{1000};
};

// "%HH" decoded; nullopt for a broken escape.
std::optional<std::string> PercentDecode(std::string_view text);

class ApiSite {
  public:
    ApiSite(Tokens& tokens, Log& log, ApiPorts ports, ApiOptions options = {});
    // false when the server would not take the route (already serving, prefix taken).
    bool Mount(RegServer& server);
    // One request whose target starts with kApiPrefix, answered at once; a list's answer
    // carries its first piece, the rest follow through HttpResponse::more.
    HttpResponse Answer(const HttpRequest& request);

    struct State;  // internal

  private:
    std::shared_ptr<State> state_;
};

}  // namespace vantoro::regserver
