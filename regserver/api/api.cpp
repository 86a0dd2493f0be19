/*
 * Serves the HTTP JSON API mounted under kApiPrefix. Each request is rate-limited by peer address,
 * authenticated by a bearer token checked against Tokens, and then routed below "/api/v1/" to a
 * streamed machine list, a wake, or a machine's wake history. ApiSite is a handle around a shared
 * State, so the route handler, its worker tasks and every MachineStream keep the tokens, logs,
 * limiter and ports alive. Answers and list pages run on ports.workers when that executor is set,
 * otherwise inline on the caller. Refusals a client can repeat go to a budgeted log, and other
 * events go to the plain log.
 */
#include "regserver/api/api.h"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <charconv>

#include "regserver/admin/admin_socket.h"
#include "regserver/console/https_mount.h"
#include "regserver/core/formats.h"
#include "regserver/core/line_budget.h"

namespace vantoro::regserver {
namespace {

namespace json = boost::json;

constexpr std::string_view kVersionPrefix = "/api/v1/";
// Sent in WWW-Authenticate on 401; a token that was given but refused also gets
// error="invalid_token" appended.
constexpr char kRealm[] = "Bearer realm=\"vantoro-regserver\"";
// Refusals a client can repeat by the thousand (a wrong token, a wake of a machine that is
// not registered) are written one by one at most this often.
constexpr int kRefusalLinesPerWindow = 10;
constexpr std::chrono::minutes kRefusalWindow{1};

// ASCII case-insensitive comparison for header names and the "Bearer" scheme. The cast to unsigned
// char keeps tolower defined for bytes above 127.
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The first header whose name matches wins; later duplicates are ignored.
std::optional<std::string> HeaderOf(const HttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (SameName(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

HttpResponse Json(int status, const json::value& body) {
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json";
    // Every JSON answer carries no-store, so caches keep no copy of answers that depend on a
    // token.
    r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    r.body = json::serialize(body) + "\n";
    return r;
}

// The reason field appears only when non-empty, so Error(404, "not found") serializes as
// {"error":"not found"}.
HttpResponse Error(int status, std::string_view error, std::string_view reason = {}) {
    json::object body{{"error", error}};
    if (!reason.empty()) {
        body["reason"] = reason;
    }
    return Json(status, body);
}

json::value Machine(const MachineStatus& m) {
    json::object o;
    o["id"] = ShownId(m.id);
    o["registered"] = m.registeredAt;
    o["ack"] = m.ack;
    // An absent endpoint or keep-alive becomes JSON null rather than a missing key.
    o["endpoint"] = m.endpoint ? json::value(EndpointText(*m.endpoint)) : json::value(nullptr);
    o["last_keepalive"] = m.lastKeepAlive ? json::value(*m.lastKeepAlive) : json::value(nullptr);
    o["reachable"] = m.reachable;
    return o;
}

// Times to the second as everywhere in the API, and the datagrams' to the millisecond (as
// integers: a fraction would be written with an exponent).
json::value WakeJson(const WakeRecord& w, std::optional<bool> back) {
    json::object o;
    // requestedAt and backAt are in milliseconds and are shown here in seconds. back_after_ms is
    // measured from the first datagram, so a first send at 1000 and a return at 4500 give 3500.
    o["requested"] = w.requestedAt / 1000;
    o["by"] = w.by;
    o["who"] = w.who;
    o["result"] = w.result;
    o["message"] = w.message;
    json::array sent;
    for (const std::int64_t t : w.sent) {
        sent.push_back(t);
    }
    o["datagrams_ms"] = std::move(sent);
    o["back"] = back ? json::value(*back) : json::value(nullptr);
    o["back_at"] = w.backAt ? json::value(*w.backAt / 1000) : json::value(nullptr);
    o["back_after_ms"] = w.backAt && !w.sent.empty() ? json::value(*w.backAt - w.sent.front())
                                                     : json::value(nullptr);
    o["back_by"] = w.backAt ? json::value(w.backBy) : json::value(nullptr);
    return o;
}

// The token of "Authorization: Bearer TOKEN"; nullopt when there is none.
std::optional<std::string> BearerToken(const HttpRequest& request) {
    const auto header = HeaderOf(request, "Authorization");
    // The header needs at least the seven characters of "bearer ", matched in any case; "Bearer"
    // alone or "Basic ..." gives nullopt.
    if (!header || header->size() < 7 ||
        !SameName(std::string_view(*header).substr(0, 7), "bearer ")) {
        return std::nullopt;
    }
    std::string_view token = std::string_view(*header).substr(7);
    // Spaces around the token are dropped, so "Bearer " followed only by spaces counts as no
    // token.
    while (!token.empty() && token.front() == ' ') {
        token.remove_prefix(1);
    }
    while (!token.empty() && token.back() == ' ') {
        token.remove_suffix(1);
    }
    if (token.empty()) {
        return std::nullopt;
    }
    return std::string(token);
}

HttpResponse MethodNotAllowed(std::string_view allowed) {
    HttpResponse r = Error(405, "method not allowed");
    r.headers.emplace_back("Allow", std::string(allowed));
    return r;
}

}  // namespace

struct ApiSite::State {
    // refusals writes to the same Log, limited to kRefusalLinesPerWindow lines per kRefusalWindow.
    State(Tokens& t, Log& l, ApiPorts p, ApiOptions o)
        : tokens(t),
          log(l),
          refusals(l, kRefusalLinesPerWindow, kRefusalWindow,
                   "more refused api requests were not logged"),
          ports(std::move(p)),
          limiter(o.rateBurst, o.rateEvery) {}
    Tokens& tokens;
    Log& log;
    BudgetedLog refusals;
    ApiPorts ports;
    RateLimiter limiter;
};

namespace {

// One list being sent: the pages read one after another, each once the one before is
// written; the same bytes as one JSON document of every machine the token covers.
struct MachineStream {
    std::shared_ptr<ApiSite::State> state;
    // Holding the Turn for the stream's whole life keeps this list counted against the bound on
    // lists at once until the stream is freed.
    MachineLists::Turn turn;
    TokenScope scope;
    // Starts as the empty key, which reads the first page, and becomes nullopt once the last page
    // has been read.
    std::optional<std::string> from = std::string();
    // Carried across pages, so a comma goes before every machine but the first, even when earlier
    // pages held none the token covers.
    bool any = false;
    bool closed = false;

    // Each call gives one piece of the body: a page's machines, then "]}\n" once, then nullopt to
    // end the body. A page with no covered machines gives an empty string, which is still a piece
    // and not the end.
    std::optional<std::string> Next() {
        if (!from) {
            if (closed) {
                return std::nullopt;
            }
            closed = true;
            return "]}\n";
        }
        ListPage page = state->ports.lists->Read(*from);
        std::string text;
        for (const MachineStatus& m : page.machines) {
            if (scope.Covers(m.id)) {
                text += any ? "," : "";
                text += json::serialize(Machine(m));
                any = true;
            }
        }
        from = std::move(page.next);
        return text;
    }
};

HttpResponse ListMachines(const std::shared_ptr<ApiSite::State>& state, const TokenScope& scope) {
    // The Turn is taken before any body is produced, so a busy server answers 503 with Retry-After
    // instead of starting a partial list.
    MachineLists::Turn turn = state->ports.lists->Begin();
    if (!turn) {
        HttpResponse r = Error(503, "busy", kListsBusy);
        r.headers.emplace_back("Retry-After", "1");
        return r;
    }
    // Json supplies the status, content type and headers. The body is then replaced by the opening
    // of the document, and the rest comes from more.
    HttpResponse r = Json(200, json::object{});
    r.body = "{\"machines\":[";
    auto stream = std::make_shared<MachineStream>(MachineStream{state, std::move(turn), scope});
    // Called once per piece. The page read is posted to the workers when they are set, so the
    // store is not read on the caller's thread.
    r.more = [stream](std::function<void(std::optional<std::string>)> give) {
        const boost::asio::any_io_executor& workers = stream->state->ports.workers;
        if (!workers) {
            give(stream->Next());
            return;
        }
        boost::asio::post(workers, [stream, give = std::move(give)] { give(stream->Next()); });
    };
    return r;
}

}  // namespace

// Stricter than ParseShownId: a '%' without two hex digits after it, as in "%4" or "%zz", makes
// the whole text invalid. "%41" gives "A".
std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned value = 0;
        // With '%' at i, the two digits sit at i+1 and i+2, so i+2 must be inside the text.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (ec != std::errc() || end != text.data() + i + 3) {
            return std::nullopt;
        }
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

ApiSite::ApiSite(Tokens& tokens, Log& log, ApiPorts ports, ApiOptions options)
    : state_(std::make_shared<State>(tokens, log, std::move(ports), options)) {}

bool ApiSite::Mount(RegServer& server) {
    Route route;
    route.prefix = std::string(kApiPrefix);
    route.methods = {"GET", "POST"};
    route.maxBody = 1024;
    // The handler holds a copy of this ApiSite, so the shared State lives as long as the route
    // does.
    route.handler = [self = *this](HttpRequest request,
                                   std::function<void(HttpResponse)> respond) mutable {
        if (!self.state_->ports.workers) {
            respond(self.Answer(request));
            return;
        }
        boost::asio::post(self.state_->ports.workers, [self, request = std::move(request),
                                                       respond = std::move(respond)]() mutable {
            respond(self.Answer(request));
        });
    };
    return server.AddRoute(std::move(route));
}

HttpResponse ApiSite::Answer(const HttpRequest& request) {
    State& s = *state_;
    const std::string peer = PeerAddress(request.peer);
    // The rate limit comes before the token check, so requests with wrong tokens are limited like
    // any others.
    if (!s.limiter.Allow(peer)) {
        HttpResponse r = Error(429, "too many requests");
        r.headers.emplace_back("Retry-After", "1");
        return r;
    }
    // The token itself is never written anywhere: only the name it turns out to have.
    const std::optional<std::string> secret = BearerToken(request);
    std::string unreadable;
    const std::optional<TokenInfo> token =
        secret ? s.tokens.Check(*secret, &unreadable) : std::nullopt;
    // A filled unreadable means the tokens could not be read at all, which is kept apart from a
    // token that is simply unknown.
    if (!token && !unreadable.empty()) {
        // The token may well be valid: say the service is out, not that the token is.
        s.log.Write("api request from " + EscapeForLog(peer) +
                    " not served: the API tokens cannot be read from the database (" +
                    EscapeForLog(unreadable, 200) + ")");
        HttpResponse r = Error(503, "service unavailable",
                               "the database is out of reach, so no token can be checked; "
                               "try again shortly");
        r.headers.emplace_back("Retry-After", "5");
        return r;
    }
    // A missing header and a refused token both give 401, but only a refused token gets a reason
    // and error="invalid_token".
    if (!token) {
        s.refusals.Write("api request from " + EscapeForLog(peer) +
                         " refused: " + (secret ? "unknown or revoked token" : "no bearer token"));
        HttpResponse r = Error(401, "unauthorized", secret ? "the token is not valid" : "");
        r.headers.emplace_back(
            "WWW-Authenticate",
            secret ? std::string(kRealm) + ", error=\"invalid_token\"" : std::string(kRealm));
        return r;
    }

    const std::string_view target = request.target;
    // The query string plays no part in routing.
    const std::string_view path = target.substr(0, target.find('?'));
    if (!path.starts_with(kVersionPrefix)) {
        return Error(404, "not found");
    }
    const std::string_view rest = path.substr(kVersionPrefix.size());
    if (rest == "machines") {
        if (request.method != "GET") {
            return MethodNotAllowed("GET");
        }
        return ListMachines(state_, token->scope);
    }
    constexpr std::string_view kMachines = "machines/";
    // Looks for the slash after the identifier. "machines/abc/wake" has it at 12, giving action
    // "wake" and identifier "abc". "machines/abc" has no action, and "machines/a/b/wake" gives
    // action "b/wake"; both end in 404.
    const std::size_t slash = rest.find('/', kMachines.size());
    const std::string_view action =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!rest.starts_with(kMachines) || (action != "wake" && action != "wakes") ||
        (action == "wakes" && !s.ports.history)) {
        return Error(404, "not found");
    }
    const std::string_view method = action == "wake" ? "POST" : "GET";
    if (request.method != method) {
        return MethodNotAllowed(method);
    }
    // Percent-decoded once to the identifier as listed, then from that form (ShownId) to
    // its bytes, as the command line takes it.
    const auto shown = PercentDecode(rest.substr(kMachines.size(), slash - kMachines.size()));
    if (!shown || shown->empty()) {
        return Error(400, "bad request", "the machine's identifier is not well encoded");
    }
    // A URL segment "%2541" decodes to "%41" above and then to the byte 'A' here.
    const std::string id = ParseShownId(*shown);
    if (action == "wakes") {
        // Reading the history needs only coverage, so read-only tokens may read it.
        if (!token->scope.Covers(id)) {
            return Error(403, "forbidden", "this token does not cover this machine");
        }
        json::array wakes;
        for (const WakeRecord& w : s.ports.history->Of(id)) {
            wakes.push_back(WakeJson(w, s.ports.history->CameBack(w)));
        }
        return Json(200, json::object{{"id", ShownId(id)}, {"wakes", std::move(wakes)}});
    }
    // Read-only is checked first, so such a token gets this reason even for machines it does not
    // cover.
    if (token->scope.readOnly) {
        return Error(403, "forbidden", "this token may not wake machines");
    }
    if (!token->scope.Covers(id)) {
        return Error(403, "forbidden", "this token may not wake this machine");
    }
    // Only the token's name goes with the wake, as who asked for it.
    const WakeOutcome outcome = s.ports.wake(id, token->name);
    const std::string line = "api wake by token " + token->name + " from " + EscapeForLog(peer) +
                             ": " + EscapeForLog(outcome.message, 200);
    // Wakes of unknown machines can be repeated cheaply, so their lines go through the refusal
    // budget; every other outcome is logged in full.
    if (outcome.result == WakeOutcome::Result::UnknownId) {
        s.refusals.Write(line);
    } else {
        s.log.Write(line);
    }
    // Sent gives 202 with the endpoint the datagram went to, or null. UnknownId gives 404,
    // NotReachable gives 409 with seconds_silent, and SendFailed falls through to the 503 below.
    switch (outcome.result) {
        case WakeOutcome::Result::Sent: {
            json::object body{{"id", ShownId(id)}, {"message", outcome.message}};
            body["endpoint"] = outcome.to ? json::value(EndpointText(*outcome.to)) : nullptr;
            return Json(202, body);
        }
        case WakeOutcome::Result::UnknownId: {
            json::object body{{"error", "unknown machine"}, {"id", ShownId(id)}};
            return Json(404, body);
        }
        case WakeOutcome::Result::NotReachable: {
            json::object body{{"error", "unreachable"}, {"reason", outcome.message}};
            body["seconds_silent"] =
                outcome.secondsSilent ? json::value(*outcome.secondsSilent) : nullptr;
            return Json(409, body);
        }
        case WakeOutcome::Result::SendFailed:
            break;
    }
    return Error(503, "send failed", outcome.message);
}

}  // namespace vantoro::regserver
