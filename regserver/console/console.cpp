#include "regserver/console/console.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <exception>
#include <unordered_map>

#include "regserver/accounts/password.h"
#include "regserver/console/pages.h"
#include "regserver/registrations/form.h"
#include "regserver/rendezvous/machine_lists.h"

namespace vantoro::regserver {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kLoginCookie = "vantoro_login";
constexpr const char* kBusy =
    "The server is checking many logins at once; try again in a few seconds.";
constexpr std::string_view kWrongLogin = "Wrong name, password or code (a code serves only once).";
AdminResponse Answer(unsigned status, std::string_view contentType, std::string body) {
    AdminResponse r;
    r.status = status;
    r.headers = {
        {"Content-Type", std::string(contentType)},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
         "img-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
    };
    r.body = std::move(body);
    return r;
}

AdminResponse SeeOther(std::string_view location) {
    AdminResponse r = Answer(303, "text/plain; charset=utf-8", "");
    r.headers.emplace_back("Location", std::string(location));
    return r;
}

AdminResponse Refusal(unsigned status, std::string_view message) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>vantoro-regserver</title><link rel=\"stylesheet\" href=\"/admin/app.css\">"
        "</head><body><main><h1>vantoro-regserver</h1><p class=\"outcome\" id=\"outcome\">" +
        EscapeHtml(message) + "</p><p><a href=\"/admin/\">Back</a></p></main></body></html>\n";
    return Answer(status, kHtml, std::move(page));
}

std::string SessionCookie(const std::string& token) {
    return std::string(kSessionCookie) + "=" + token +
           "; Secure; HttpOnly; SameSite=Strict; Path=/admin/";
}

std::string ClearedCookie() {
    return std::string(kSessionCookie) +
           "=; Max-Age=0; Secure; HttpOnly; SameSite=Strict; Path=/admin/";
}

std::string FormField(const std::vector<std::pair<std::string, std::string>>& fields,
                      std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

}  // namespace

namespace {

// The schedule forms' targets, when the console has schedules at all.
bool SchedulePath(std::string_view path, const AdminPorts& ports) {
    return ports.schedules && ports.addSchedule && ports.removeSchedule &&
           (path == "/admin/schedule/add" || path == "/admin/schedule/remove");
}

}  // namespace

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
    // The session's operator is still there, under the stamp the session was made with.
    bool AccountUnchanged(const ConsoleSession& session) const {
        if (session.operatorName.empty()) {
            return true;
        }
        if (ops.operatorStamp) {
            const std::optional<std::string> stamp = ops.operatorStamp(session.operatorName);
            return stamp && *stamp == session.stamp;
        }
        return !ops.operatorExists || ops.operatorExists(session.operatorName);
    }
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
    AdminResponse Logout(const AdminRequest& request);
    AdminResponse ChangeSchedule(const AdminRequest& request, bool add);
};

void AdminConsole::Impl::Route(const AdminRequest& request,
                               std::function<void(AdminResponse)>& done) {
    const std::string_view target = request.target;
    const std::string_view path = target.substr(0, target.find('?'));
    const bool get = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";
    if (path == kAdminPrefix) {
        done(SeeOther("/admin/"));
        return;
    }
    if (path == "/admin/app.js" && get) {
        done(Answer(200, "text/javascript; charset=utf-8", std::string(AdminScript())));
        return;
    }
    if (path == "/admin/app.css" && get) {
        done(Answer(200, "text/css; charset=utf-8", std::string(AdminStyle())));
        return;
    }
    if (path != "/admin/" && path != "/admin/rows" && path != "/admin/login" &&
        path != "/admin/wake" && path != "/admin/logout" &&
        (path != "/admin/history" || !ports.history) &&
        (path != "/admin/audit" || !ports.auditLog) && !SchedulePath(path, ports)) {
        done(Refusal(404, "No such page."));
        return;
    }
    const bool wantsPost = path == "/admin/login" || path == "/admin/wake" ||
                           path == "/admin/logout" || SchedulePath(path, ports);
    if ((wantsPost && !post) || (!wantsPost && !get)) {
        AdminResponse r = Refusal(405, "Method not allowed.");
        r.headers.emplace_back("Allow", wantsPost ? "POST" : "GET, HEAD");
        done(std::move(r));
        return;
    }
    if (Operators() && !(ops.operatorExists && ops.operatorExists(""))) {
        done(Refusal(503,
                     "The web console has no operator yet; add one with: vantoro-regserver "
                     "operator add NAME"));
        return;
    }
    if (!Operators() && !passwordHash) {
        done(Refusal(503,
                     "The web console has no password yet; set one with: vantoro-regserver "
                     "passwd, then restart the server."));
        return;
    }
    if (path == "/admin/login") {
        Login(request, done);
        return;
    }
    if (path == "/admin/wake") {
        Wake(request, std::move(done));
        return;
    }
    if (path == "/admin/logout") {
        done(Logout(request));
        return;
    }
    if (SchedulePath(path, ports)) {
        done(ChangeSchedule(request, path == "/admin/schedule/add"));
        return;
    }
    ConsoleSession* session = CurrentSession(request);
    // A long list is shown a page at a time, or filtered by the start of the ID.
    const auto query = target.find('?') == std::string_view::npos
                           ? std::vector<std::pair<std::string, std::string>>()
                           : ParseUrlEncoded(target.substr(target.find('?') + 1))
                                 .value_or(std::vector<std::pair<std::string, std::string>>());
    const std::string pageText = FormField(query, "page");
    std::size_t pageNumber = 1;
    std::from_chars(pageText.data(), pageText.data() + pageText.size(), pageNumber);
    if (path == "/admin/rows" || path == "/admin/") {
        if (session == nullptr) {
            done(path == "/admin/rows" ? Answer(401, kHtml, "")
                                       : LoginAnswer(200, request, ""));
            return;
        }
        ShowMachines(request, path == "/admin/rows", FormField(query, "q"), pageNumber,
                     std::move(done));
        return;
    }
    if (session == nullptr) {
        done(LoginAnswer(200, request, ""));
        return;
    }
    if (path == "/admin/history") {
        const auto id = BytesOfHex(FormField(query, "id"));
        if (!id || id->empty()) {
            done(Refusal(400, "The link does not name a machine."));
            return;
        }
        std::string page = RenderHistoryPage(*id, ports.history(*id));
        if (ports.schedules) {
            const std::size_t end = page.rfind("</main>");
            if (end != std::string::npos) {
                page.insert(end, RenderSchedulesSection(*id, ports.schedules(*id), session->csrf,
                                                        std::exchange(session->flash, {})));
            }
        }
        done(Answer(200, kHtml, std::move(page)));
        return;
    }
    if (path == "/admin/audit") {
        done(Answer(200, kHtml, RenderAuditPage(ports.auditLog())));
        return;
    }
    done(Refusal(404, "No such page."));
}

// The list is read on a worker, a page of the store at a time (a million machines take a
// while), and shown on the loop, for the session as it is by then.
void AdminConsole::Impl::ShowMachines(const AdminRequest& request, bool rowsOnly,
                                      std::string prefix, std::size_t page,
                                      std::function<void(AdminResponse)> done) {
    auto self = shared_from_this();
    boost::asio::post(slow, [self, request, rowsOnly, prefix = std::move(prefix), page,
                             done = std::move(done)]() mutable {
        std::optional<MachinePage> machines = self->ports.machines(prefix, page);
        boost::asio::post(self->loop,
                          [self, request = std::move(request), rowsOnly,
                           machines = std::move(machines), done = std::move(done)]() mutable {
                              self->ShowMachinesNow(request, rowsOnly, machines, done);
                          });
    });
}

void AdminConsole::Impl::ShowMachinesNow(const AdminRequest& request, bool rowsOnly,
                                         const std::optional<MachinePage>& machines,
                                         std::function<void(AdminResponse)>& done) {
    ConsoleSession* session = CurrentSession(request);
    if (session == nullptr) {
        done(rowsOnly ? Answer(401, kHtml, "") : LoginAnswer(200, request, ""));
        return;
    }
    if (!machines) {
        done(Refusal(503, std::string("The list cannot be shown now: ") + kListsBusy + "."));
        return;
    }
    const bool historyLinks = static_cast<bool>(ports.history);
    if (rowsOnly) {
        done(Answer(
            200, kHtml,
            RenderMachineRows(machines->rows, session->csrf, ports.wallClock(), historyLinks)));
        return;
    }
    const std::string outcome = std::exchange(session->flash, std::string());
    std::string whole =
        RenderConsolePage(*machines, session->csrf, outcome, ports.wallClock(), historyLinks);
    if (ports.auditLog) {
        constexpr std::string_view kTitle = "<h1>vantoro-regserver</h1>";
        const std::size_t title = whole.find(kTitle);
        if (title != std::string::npos) {
            whole.insert(title + kTitle.size(),
                         "<p><a href=\"/admin/audit\" id=\"audit-link\">Audit log</a></p>");
        }
    }
    done(Answer(200, kHtml, std::move(whole)));
}

AdminResponse AdminConsole::Impl::LoginAnswer(unsigned status, const AdminRequest& request,
                                              std::string_view message) const {
    // The login form carries a token of its own, matched by a cookie a cross-site form
    // never sends: a stranger's page cannot log the browser in to the stranger's account.
    std::string token = CookieValue(request.cookie, kLoginCookie);
    if (token.size() != 64 || token.find_first_not_of("0123456789abcdef") != std::string::npos) {
        token = RandomToken();
    }
    std::string page = Operators() ? RenderOperatorLoginPage(message) : RenderLoginPage(message);
    constexpr std::string_view kForm = "id=\"login\">";
    const std::size_t form = page.find(kForm);
    if (form != std::string::npos) {
        page.insert(form + kForm.size(),
                    "<input type=\"hidden\" name=\"login\" value=\"" + token + "\">");
    }
    AdminResponse r = Answer(status, kHtml, std::move(page));
    r.headers.emplace_back("Set-Cookie", std::string(kLoginCookie) + "=" + token +
                                             "; Secure; HttpOnly; SameSite=Strict; Path=/admin/");
    return r;
}

bool AdminConsole::Impl::FromOwnPage(
    const AdminRequest& request,
    const std::vector<std::pair<std::string, std::string>>& fields) const {
    const std::string own = "https://" + request.host;
    if (!request.origin.empty() && request.origin != "null") {
        return !request.host.empty() && request.origin == own;
    }
    if (request.origin.empty() && !request.referer.empty()) {
        return !request.host.empty() &&
               (request.referer == own || request.referer.starts_with(own + "/"));
    }
    // Our pages send no referrer, so a browser's post of our own form says "Origin: null":
    // it must carry the form's token. A post with neither header is no browser's form (they
    // all send Origin with a POST), so no one else's page can have made it.
    const std::string cookie = CookieValue(request.cookie, kLoginCookie);
    return TokensEqual(cookie, FormField(fields, "login")) ||
           (request.origin.empty() && request.referer.empty());
}

void AdminConsole::Impl::Login(const AdminRequest& request,
                               std::function<void(AdminResponse)>& done) {
    const SteadyTime arrived = ports.steadyClock();
    const auto fields =
        IsFormContentType(request.contentType) ? ParseUrlEncoded(request.body) : std::nullopt;
    if (!fields) {
        done(Refusal(400, "The login form was not sent as a form."));
        return;
    }
    if (!FromOwnPage(request, *fields)) {
        log.Write("admin login from " + EscapeForLog(request.peer) +
                  " refused: not sent from the console's own page");
        done(LoginAnswer(403, request,
                         "Refused: this login was not sent from the console's own page; log in "
                         "here."));
        return;
    }
    // Whose account is tried, for the audit log and the per-account pace; a name that could
    // not be an operator's is not written out as one.
    std::string name = Operators() ? FormField(*fields, "name") : std::string();
    if (Operators() && name.empty()) {
        // Scripts written for the single password send none: that password is admin's.
        name = std::string(kFirstOperator);
    }
    const std::string account =
        !Operators() ? std::string() : (ValidOperatorName(name) ? name : "(no such name)");
    if (const auto wait = limiter.Admit(request.peer, arrived)) {
        log.Write("admin login from " + EscapeForLog(request.peer) + " refused: too many attempts" +
                  (Operators() ? " (operator " + account + ")" : std::string()));
        AuditAs(account, "login refused", "from " + request.peer + ": too many attempts");
        done(LoginAnswer(
            429, request,
            "Too many login attempts; try again in " + std::to_string(wait->count()) + " s."));
        return;
    }
    auto shared = std::make_shared<std::function<void(AdminResponse)>>(std::move(done));
    if (Operators()) {
        OperatorLogin(arrived, request, *fields, shared);
    } else {
        PasswordLogin(arrived, request, *fields, shared);
    }
}

void AdminConsole::Impl::Enqueue(const AdminRequest& request, const std::string& account,
                                 Pending check,
                                 const std::shared_ptr<std::function<void(AdminResponse)>>& done) {
    const SteadyTime now = ports.steadyClock();
    check.source = request.peer;
    check.account = account;
    check.gone = request.gone;
    check.refuse = [self = shared_from_this(), request, done](unsigned status,
                                                              const std::string& message) {
        AdminResponse r = self->LoginAnswer(status, request, message);
        r.headers.emplace_back("Retry-After", "5");
        (*done)(std::move(r));
    };
    const LoginLimiter::Ticket ticket = ++lastTicket;
    const LoginLimiter::Queued queued = limiter.Queue(ticket, request.peer, account, now);
    if (queued.displaced) {
        if (auto node = pending.extract(*queued.displaced)) {
            Pending& other = node.mapped();
            limiter.Finish(other.source, other.account, false, now, false);
            log.Write("admin login from " + EscapeForLog(other.source) +
                      " not checked: its place went to an address without failures");
            other.refuse(503, kBusy);
        }
    }
    if (!queued.accepted) {
        limiter.Finish(request.peer, account, false, now, false);
        log.Write("admin login from " + EscapeForLog(request.peer) +
                  " not checked: too many logins wait already");
        check.refuse(503, kBusy);
        return;
    }
    pending.emplace(ticket, std::move(check));
    Pump();
}

void AdminConsole::Impl::Pump() {
    while (checking < options.checkers) {
        const SteadyTime now = ports.steadyClock();
        std::optional<SteadyTime> wakeAt;
        const std::optional<LoginLimiter::Ticket> ticket = limiter.Next(now, wakeAt);
        if (!ticket) {
            if (wakeAt) {
                pumpTimer.expires_after(*wakeAt - now);
                pumpTimer.async_wait(
                    [weak = weak_from_this()](const boost::system::error_code& ec) {
                        if (const auto self = weak.lock(); self && !ec) {
                            self->Pump();
                        }
                    });
            }
            return;
        }
        auto node = pending.extract(*ticket);
        if (!node) {
            continue;
        }
        Pending& check = node.mapped();
        if (check.gone && check.gone()) {
            // Nobody waits for the answer: the check's time goes to the next one.
            limiter.Finish(check.source, check.account, false, now, false);
            log.Write("admin login from " + EscapeForLog(check.source) +
                      " not checked: the client left before its turn");
            check.refuse(503, kBusy);
            continue;
        }
        ++checking;
        boost::asio::post(workers, std::move(check.run));
    }
}

void AdminConsole::Impl::Checked(const std::string& source, const std::string& account, bool ok) {
    if (checking > 0) {
        --checking;
    }
    limiter.Finish(source, account, ok, ports.steadyClock());
    Pump();
}

void AdminConsole::Impl::PasswordLogin(
    const SteadyTime arrived, const AdminRequest& request,
    const std::vector<std::pair<std::string, std::string>>& fields,
    const std::shared_ptr<std::function<void(AdminResponse)>>& done) {
    Pending check;
    check.run = [self = shared_from_this(), password = FormField(fields, "password"),
                 peer = request.peer, arrived, done]() mutable {
        const bool ok = VerifyPassword(*self->passwordHash, password);
        std::fill(password.begin(), password.end(), '\0');
        boost::asio::post(self->loop, [self, ok, peer = std::move(peer), arrived, done] {
            self->Checked(peer, "", ok);
            self->log.Write("admin login from " + EscapeForLog(peer) +
                            (ok ? " accepted" : " refused: wrong password"));
            self->Audit(ok ? "login" : "login refused",
                        "from " + peer + (ok ? "" : ": wrong password"));
            const std::string session = ok ? self->sessions.Create(self->ports.steadyClock()) : "";
            self->Answered(ok, "Wrong password.", arrived, session, *done);
        });
    };
    Enqueue(request, "", std::move(check), done);
}

void AdminConsole::Impl::OperatorLogin(
    const SteadyTime arrived, const AdminRequest& request,
    const std::vector<std::pair<std::string, std::string>>& fields,
    const std::shared_ptr<std::function<void(AdminResponse)>>& done) {
    std::string name = FormField(fields, "name");
    if (name.empty()) {
        name = std::string(kFirstOperator);
    }
    const std::string who = ValidOperatorName(name) ? name : std::string("(no such name)");
    Pending check;
    check.run = [self = shared_from_this(), name, who, password = FormField(fields, "password"),
                 code = FormField(fields, "code"), peer = request.peer, arrived, done]() mutable {
        std::string stamp;
        const LoginVerdict verdict = self->ops.checkLogin(name, password, code, stamp);
        std::fill(password.begin(), password.end(), '\0');
        boost::asio::post(self->loop, [self, verdict, name = std::move(name), who,
                                       stamp = std::move(stamp), peer = std::move(peer), arrived,
                                       done] {
            const bool ok = verdict == LoginVerdict::Accepted;
            self->Checked(peer, who, ok);
            std::string reason;
            switch (verdict) {
                case LoginVerdict::Accepted:
                    break;
                case LoginVerdict::WrongPassword:
                    reason = "wrong password";
                    break;
                case LoginVerdict::WrongCode:
                    reason = "wrong or missing code";
                    break;
                case LoginVerdict::CodeReused:
                    reason = "code used already";
                    break;
            }
            self->log.Write("admin login from " + EscapeForLog(peer) +
                            (ok ? " accepted" : " refused: " + reason) + " (operator " + who + ")");
            self->AuditAs(who, ok ? "login" : "login refused",
                          "from " + peer + (ok ? "" : ": " + reason));
            std::string session;
            if (ok) {
                const SteadyTime now = self->ports.steadyClock();
                session = self->sessions.Create(now);
                if (ConsoleSession* s = self->sessions.Find(session, now)) {
                    s->operatorName = name;
                    s->stamp = stamp;
                }
            }
            // One answer whichever part was wrong, so a guesser never learns that the
            // password was right.
            self->Answered(ok, std::string(kWrongLogin), arrived, session, *done);
        });
    };
    Enqueue(request, who, std::move(check), done);
}

void AdminConsole::Impl::Answered(bool ok, const std::string& refusal, SteadyTime arrived,
                                  const std::string& session,
                                  std::function<void(AdminResponse)> done) {
    if (ok) {
        AdminResponse r = SeeOther("/admin/");
        r.headers.emplace_back("Set-Cookie", SessionCookie(session));
        // The login form's token has served.
        r.headers.emplace_back("Set-Cookie", std::string(kLoginCookie) +
                                                 "=; Max-Age=0; Secure; HttpOnly; "
                                                 "SameSite=Strict; Path=/admin/");
        done(std::move(r));
        return;
    }
    AdminRequest none;
    AdminResponse r = LoginAnswer(403, none, refusal);
    const SteadyTime now = ports.steadyClock();
    const auto due = arrived + options.failureDelay;
    if (due <= now) {
        done(std::move(r));
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(loop, due - now);
    timer->async_wait([timer, r = std::move(r), done = std::move(done)](
                          const boost::system::error_code&) mutable { done(std::move(r)); });
}

AdminConsole::Impl::PostedForm AdminConsole::Impl::CheckPostedForm(const AdminRequest& request,
                                                                   std::string_view logAs,
                                                                   std::string* token) {
    PostedForm form;
    form.session = CurrentSession(request, token);
    if (form.session == nullptr) {
        form.refusal = Refusal(403, "Refused: you are not logged in (or the session has expired).");
        return form;
    }
    auto fields =
        IsFormContentType(request.contentType) ? ParseUrlEncoded(request.body) : std::nullopt;
    if (!fields || !SessionStore::CsrfMatches(*form.session, FormField(*fields, "csrf"))) {
        if (!logAs.empty()) {
            log.Write("admin " + std::string(logAs) + " from " + EscapeForLog(request.peer) +
                      " refused: missing or wrong form token");
        }
        form.refusal =
            Refusal(403, "Refused: the form's token is missing or wrong; reload the page.");
        return form;
    }
    form.fields = std::move(*fields);
    return form;
}

void AdminConsole::Impl::Wake(const AdminRequest& request,
                              std::function<void(AdminResponse)> done) {
    PostedForm form = CheckPostedForm(request, "wake");
    if (form.refusal) {
        done(std::move(*form.refusal));
        return;
    }
    ConsoleSession* session = form.session;
    const auto& fields = form.fields;
    const auto id = BytesOfHex(FormField(fields, "id"));
    if (!id || id->empty()) {
        done(Refusal(400, "Refused: the form does not name a machine."));
        return;
    }
    // On a worker: a wake routed to another server waits for it.
    auto self = shared_from_this();
    boost::asio::post(slow, [self, request, id = *id, name = session->operatorName,
                             done = std::move(done)]() mutable {
        const WakeOutcome outcome =
            self->ops.wakeAs && !name.empty() ? self->ops.wakeAs(id, name) : self->ports.wake(id);
        self->log.Write("admin wake from " + EscapeForLog(request.peer) + ": " +
                        EscapeForLog(outcome.message, 200));
        boost::asio::post(self->loop, [self, request = std::move(request), outcome,
                                       done = std::move(done)]() mutable {
            if (ConsoleSession* now = self->CurrentSession(request)) {
                now->flash = outcome.message;
            }
            done(SeeOther("/admin/"));
        });
    });
}

AdminResponse AdminConsole::Impl::Logout(const AdminRequest& request) {
    std::string token;
    PostedForm form = CheckPostedForm(request, {}, &token);
    if (form.session == nullptr) {
        return SeeOther("/admin/");
    }
    if (form.refusal) {
        return *form.refusal;
    }
    ConsoleSession* session = form.session;
    const std::string who = session->operatorName;
    sessions.Remove(token);
    AuditAs(who, "logout", "from " + request.peer);
    AdminResponse r = SeeOther("/admin/");
    r.headers.emplace_back("Set-Cookie", ClearedCookie());
    return r;
}

AdminResponse AdminConsole::Impl::ChangeSchedule(const AdminRequest& request, bool add) {
    PostedForm form = CheckPostedForm(request, "schedule change");
    if (form.refusal) {
        return *form.refusal;
    }
    ConsoleSession* session = form.session;
    const auto& fields = form.fields;
    const std::string hex = FormField(fields, "id");
    const auto id = BytesOfHex(hex);
    if (!id || id->empty()) {
        return Refusal(400, "Refused: the form does not name a machine.");
    }
    // The audit log names whoever's session asked; the single password is admin's.
    const std::string actor =
        "operator " +
        (session->operatorName.empty() ? std::string(kFirstOperator) : session->operatorName);
    std::optional<std::string> error;
    if (add) {
        std::string days;
        for (const auto& [name, value] : fields) {
            if (name == "day") {
                days += (days.empty() ? "" : ",") + value;
            }
        }
        error = days.empty() ? std::optional<std::string>("Pick at least one day.")
                             : ports.addSchedule(*id, days, FormField(fields, "at"),
                                                 FormField(fields, "zone"), actor);
    } else {
        const std::string text = FormField(fields, "number");
        std::int64_t number = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        error = ec != std::errc() || end != text.data() + text.size()
                    ? std::optional<std::string>("The form does not name a schedule.")
                    : ports.removeSchedule(*id, number, actor);
    }
    session->flash =
        error ? "Not done: " + *error : (add ? "Schedule added." : "Schedule removed.");
    if (add && !error && ports.registered && !ports.registered(*id)) {
        session->flash += " No machine of this ID is registered now: it runs only once one is.";
    }
    return SeeOther("/admin/history?id=" + HexOf(*id) + "#schedules");
}

AdminConsole::AdminConsole(boost::asio::any_io_executor loop,
                           std::optional<std::string> passwordHash, Log& log, AdminPorts ports,
                           AdminOptions options)
    : impl_(std::make_shared<Impl>(std::move(loop), std::move(passwordHash), log, std::move(ports),
                                   options)) {}

AdminConsole::~AdminConsole() {
    // A check still running finishes; its answer is posted to the loop, which holds Impl.
    impl_->workers.join();
    impl_->slow.join();
}

void AdminConsole::UseOperators(OperatorPorts ports) {
    impl_->ops = std::move(ports);
}

void AdminConsole::Handle(const AdminRequest& request, std::function<void(AdminResponse)> done) {
    if (request.method == "HEAD") {
        // The same status and headers as GET, never a body.
        done = [done = std::move(done)](AdminResponse r) {
            r.body.clear();
            done(std::move(r));
        };
    }
    try {
        impl_->Route(request, done);
    } catch (const std::exception& e) {
        impl_->log.Write(std::string("admin request failed: ") + e.what());
        if (done) {
            done(Refusal(500, "The server failed to answer."));
        }
    }
}

}  // namespace vantoro::regserver
