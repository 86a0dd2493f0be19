// The console's private parts, shared by its files: the Impl behind AdminConsole and the
// answers every handler builds.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <unordered_map>

#include "regserver/console/console.h"
#include "regserver/console/pages.h"

namespace vantoro::regserver {

inline constexpr std::string_view kHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kLoginCookie = "vantoro_login";
inline constexpr const char* kBusy =
    "The server is checking many logins at once; try again in a few seconds.";
inline constexpr std::string_view kWrongLogin =
    "Wrong name, password or code (a code serves only once).";

// Every answer carries the console's security headers.
AdminResponse Answer(unsigned status, std::string_view contentType, std::string body);
AdminResponse SeeOther(std::string_view location);
AdminResponse Refusal(unsigned status, std::string_view message);
std::string SessionCookie(const std::string& token);
std::string ClearedCookie();
std::string FormField(const std::vector<std::pair<std::string, std::string>>& fields,
                      std::string_view name);

struct AdminConsole::Impl : std::enable_shared_from_this<AdminConsole::Impl> {
    Impl(boost::asio::any_io_executor l, std::optional<std::string> hash, Log& lg, AdminPorts p,
         AdminOptions o)
        : loop(std::move(l)),
          passwordHash(std::move(hash)),
          log(lg),
          ports(std::move(p)),
          options(o),
          sessions(o.sessions),
          limiter(o.login) {}

    boost::asio::any_io_executor loop;
    std::optional<std::string> passwordHash;
    Log& log;
    AdminPorts ports;
    OperatorPorts ops;
    AdminOptions options;
    SessionStore sessions;
    LoginLimiter limiter;
    // Password checks run here, as many at once as options.checkers, in the limiter's order.
    boost::asio::thread_pool workers{options.checkers};

    // A login waiting for its check: `run` is the check (on a worker), `refuse` answers it
    // unchecked (on the loop).
    struct Pending {
        std::string source;
        std::string account;
        std::function<bool()> gone;
        std::function<void()> run;
        std::function<void(unsigned status, const std::string& message)> refuse;
    };
    std::unordered_map<LoginLimiter::Ticket, Pending> pending;
    LoginLimiter::Ticket lastTicket = 0;
    std::size_t checking = 0;
    boost::asio::steady_timer pumpTimer{loop};
    // Machine lists and wakes: they read stores, and a wake may wait for another server.
    boost::asio::thread_pool slow{2};
    // Operators' accounts as read off the loop before each request is routed (the store
    // may be a database that stalls): whether there is any operator, and the stamp of each
    // session's operator (nullopt: gone). Reads are numbered; an older one never replaces
    // a newer one, so a request is judged by a read made after it arrived, or a later one.
    struct AccountRead {
        std::uint64_t order = 0;
        std::optional<std::string> stamp;
    };
    std::unordered_map<std::string, AccountRead> accounts;
    std::uint64_t accountReads = 0;
    std::uint64_t anyOperatorOrder = 0;
    bool anyOperator = false;  // first read by UseOperators, before serving
    bool anyOperatorReading = false;
    boost::asio::thread_pool accountReader{1};

    ConsoleSession* CurrentSession(const AdminRequest& request, std::string* token = nullptr) {
        const std::string value = CookieValue(request.cookie, kSessionCookie);
        ConsoleSession* session = sessions.Find(value, ports.steadyClock());
        if (session != nullptr && !AccountUnchanged(*session)) {
            sessions.Remove(value);
            session = nullptr;
        }
        if (session != nullptr && token != nullptr) {
            *token = value;
        }
        return session;
    }

    void Audit(const std::string& action, const std::string& detail) {
        if (ports.audit) {
            ports.audit(action, detail);
        }
    }

    // Operators: the login form, and whoever the session belongs to.
    bool Operators() const { return static_cast<bool>(ops.checkLogin); }
    AdminResponse LoginAnswer(unsigned status, const AdminRequest& request,
                              std::string_view message) const;
    bool FromOwnPage(const AdminRequest& request,
                     const std::vector<std::pair<std::string, std::string>>& fields) const;
    // The session's operator is still there, under the stamp the session was made with,
    // as the latest read says (ReadAccountsThenRoute).
    bool AccountUnchanged(const ConsoleSession& session) const {
        if (session.operatorName.empty()) {
            return true;
        }
        const auto read = accounts.find(session.operatorName);
        return read != accounts.end() && read->second.stamp &&
               (!ops.operatorStamp || *read->second.stamp == session.stamp);
    }
    // On `accountReader`: the operator's stamp, or "" when the ports keep none but say the
    // operator is there; nullopt when gone.
    std::optional<std::string> ReadStamp(const std::string& name) const {
        if (ops.operatorStamp) {
            return ops.operatorStamp(name);
        }
        return !ops.operatorExists || ops.operatorExists(name) ? std::optional<std::string>("")
                                                               : std::nullopt;
    }
    void RereadAnyOperator();
    void LearnAnyOperator(std::uint64_t order, bool any) {
        if (order > anyOperatorOrder) {
            anyOperatorOrder = order;
            anyOperator = any;
        }
    }
    void ReadAccountsThenRoute(const AdminRequest& request,
                               std::function<void(AdminResponse)> done);
    void RouteCaught(const AdminRequest& request, std::function<void(AdminResponse)>& done);
    void AuditAs(const std::string& who, const std::string& action, const std::string& detail) {
        if (ops.auditAs && !who.empty()) {
            ops.auditAs(who, action, detail);
        } else {
            Audit(action, detail);
        }
    }
    void Enqueue(const AdminRequest& request, const std::string& account, Pending check,
                 const std::shared_ptr<std::function<void(AdminResponse)>>& done);
    void Pump();
    void Checked(const std::string& source, const std::string& account, bool ok);
    void OperatorLogin(SteadyTime arrived, const AdminRequest& request,
                       const std::vector<std::pair<std::string, std::string>>& fields,
                       const std::shared_ptr<std::function<void(AdminResponse)>>& done);
    void PasswordLogin(SteadyTime arrived, const AdminRequest& request,
                       const std::vector<std::pair<std::string, std::string>>& fields,
                       const std::shared_ptr<std::function<void(AdminResponse)>>& done);
    void Answered(bool ok, const std::string& refusal, SteadyTime arrived,
                  const std::string& session, std::function<void(AdminResponse)> done);

    // A form posted from a logged-in page: its session and fields once the form's token
    // matches the session's, else the refusal to send (`session` null: not logged in).
    struct PostedForm {
        ConsoleSession* session = nullptr;
        std::vector<std::pair<std::string, std::string>> fields;
        std::optional<AdminResponse> refusal;
    };
    // `logAs` names the action in the log line of a wrong token; empty: not logged.
    PostedForm CheckPostedForm(const AdminRequest& request, std::string_view logAs,
                               std::string* token = nullptr);

    void Route(const AdminRequest& request, std::function<void(AdminResponse)>& done);
    void Login(const AdminRequest& request, std::function<void(AdminResponse)>& done);
    void Wake(const AdminRequest& request, std::function<void(AdminResponse)> done);
    void ShowMachines(const AdminRequest& request, bool rowsOnly, std::string prefix,
                      std::size_t page, std::function<void(AdminResponse)> done);
    void ShowMachinesNow(const AdminRequest& request, bool rowsOnly,
                         const std::optional<MachinePage>& machines,
                         std::function<void(AdminResponse)>& done);
    void ShowHistory(const AdminRequest& request, std::string id,
                     std::function<void(AdminResponse)> done);
    AdminResponse Logout(const AdminRequest& request);
    void ChangeSchedule(const AdminRequest& request, bool add,
                        std::function<void(AdminResponse)> done);
    std::string ChangeScheduleNow(bool add, const std::string& id, const std::string& actor,
                                  const std::string& days, const std::string& at,
                                  const std::string& zone, const std::string& numberText);
};

}  // namespace vantoro::regserver
