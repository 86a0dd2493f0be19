// The web console under /admin/ on the HTTPS listener: login with the operator's password,
// the table of machines, a Wake button per reachable one. It is HTTP-library-free: the
// server hands it a request and gets an answer back through a callback, on its event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "regserver/accounts/accounts.h"
#include "regserver/console/login_limiter.h"
#include "regserver/console/pages.h"
#include "regserver/console/sessions.h"
#include "regserver/core/log.h"
#include "regserver/rendezvous/rendezvous.h"
#include "regserver/store/operator_store.h"

namespace vantoro::regserver {

inline constexpr std::string_view kAdminPrefix = "/admin";
inline constexpr std::string_view kSessionCookie = "vantoro_session";

struct AdminRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query, as sent
    std::string cookie;  // the Cookie header, "" when absent
    std::string contentType;
    std::string body;
    std::string peer;  // the client's address, for the rate limit and the log
    // The Host, Origin and Referer headers, "" when absent: a login must come from the
    // console's own page.
    std::string host = {};
    std::string origin = {};
    std::string referer = {};
    // True once the client has gone (closed its side): its login is then never checked.
    // Empty: never known to have gone.
    std::function<bool()> gone = {};
};

struct AdminResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // security headers included
    std::string body;
    std::string Header(std::string_view name) const;  // "" when absent
};

// What the console needs of the rest of the server; each runs on the event loop.
struct AdminPorts {
    // One page of the machine list (SelectMachines): slow, it reads the store, so the
    // console calls it on a worker of its own. nullopt: too many lists run at once.
    std::function<std::optional<MachinePage>(const std::string& prefix, std::size_t page)> machines;
    std::function<WakeOutcome(const std::string& id)> wake;
    std::function<std::int64_t()> wallClock;  // seconds since 1970
    std::function<SteadyTime()> steadyClock;
    // A machine's wakes, newest first; empty: the console has no history pages.
    std::function<std::vector<WakeHistoryRow>(const std::string& id)> history;
    // Logins and logouts go to `audit` (action, detail); `auditLog` gives the latest
    // entries for the console's Audit page. Empty: neither.
    std::function<void(const std::string& action, const std::string& detail)> audit;
    std::function<std::vector<AuditEntry>()> auditLog;
    // A machine's schedules, and adding (days "mon,tue", at "HH:MM", an IANA zone) or
    // removing one for `actor` (the audit log's "operator NAME"): the error, or nullopt when
    // done. Empty: no Schedules section.
    std::function<std::vector<ScheduleRow>(const std::string& id)> schedules = {};
    std::function<std::optional<std::string>(const std::string& id, const std::string& days,
                                             const std::string& at, const std::string& zone,
                                             const std::string& actor)>
        addSchedule = {};
    std::function<std::optional<std::string>(const std::string& id, std::int64_t number,
                                             const std::string& actor)>
        removeSchedule = {};
    // Whether a machine of `id` is registered now: a schedule added for one that is not
    // says so. Empty: never said.
    std::function<bool(const std::string& id)> registered = {};
    // A machine's strips (SVG), the last 24 hours and the last 7 days; and the small strip
    // of each machine of a list page, in its order. Slow (they read the stores): called on
    // the console's worker. Empty: no strips.
    std::function<std::vector<std::string>(const std::string& id)> dayStrips = {};
    std::function<std::vector<std::string>(const std::vector<MachineStatus>& rows)> smallStrips =
        {};
};

// Named operators (AdminConsole::UseOperators): when `checkLogin` is set, the login form asks
// for a name and a TOTP code besides the password, `checkLogin` judges them on the worker (it
// may cost an Argon2id), filling `stamp` with the account's stamp on success, and the password
// hash given to the console is not used. `operatorExists("")` says whether there is any
// operator. A session lasts while `operatorStamp` of its operator (nullopt: gone) still reads
// the stamp it was made under: a new password, second factor or removal ends it, whichever
// process made the change. `wakeAs` and `auditAs` record the logged-in operator by name.
struct OperatorPorts {
    std::function<LoginVerdict(const std::string& name, const std::string& password,
                               const std::string& code, std::string& stamp)>
        checkLogin;
    std::function<bool(const std::string& name)> operatorExists;
    std::function<std::optional<std::string>(const std::string& name)> operatorStamp = {};
    std::function<WakeOutcome(const std::string& id, const std::string& operatorName)> wakeAs;
    std::function<void(const std::string& operatorName, const std::string& action,
                       const std::string& detail)>
        auditAs;
};

struct AdminOptions {
    SessionLimits sessions;
    LoginLimits login;
    // Password checks that may run at once (each costs tens of MiB).
    std::size_t checkers = 1;
    // A failed login answers no sooner than this after it arrived, so a wrong guess costs
    // the guesser time whatever the hash costs.
    std::chrono::milliseconds failureDelay{1000};
};

class AdminConsole {
  public:
    // `passwordHash` empty: no password was set, and the console says so instead of
    // offering a login. `loop` is the executor Handle() is called on and answers on.
    AdminConsole(boost::asio::any_io_executor loop, std::optional<std::string> passwordHash,
                 Log& log, AdminPorts ports, AdminOptions options = {});
    ~AdminConsole();
    AdminConsole(const AdminConsole&) = delete;
    AdminConsole& operator=(const AdminConsole&) = delete;

    // Answers one request whose path starts with /admin. `done` is called exactly once, on
    // the loop, possibly later (the password check runs on a worker thread).
    void Handle(const AdminRequest& request, std::function<void(AdminResponse)> done);

    // Logins by named operators instead of the one password; call before the first Handle(),
    // off the loop: it reads whether there is any operator. Later each request's accounts
    // are read on a worker of the console's own.
    void UseOperators(OperatorPorts ports);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The value of cookie `name` in a Cookie header, "" when absent.
std::string CookieValue(std::string_view header, std::string_view name);

// Decoded "name=value" pairs of an application/x-www-form-urlencoded body; std::nullopt
// when it is not well formed.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseUrlEncoded(
    std::string_view body);

}  // namespace vantoro::regserver
