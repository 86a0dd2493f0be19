#include "regserver/console/console.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <charconv>
#include <exception>

#include "regserver/accounts/password.h"
#include "regserver/console/pages.h"
#include "regserver/registrations/form.h"
#include "regserver/rendezvous/machine_lists.h"

namespace vantoro::regserver {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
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

std::string AdminResponse::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

std::string CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const std::size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) {
            pair.remove_prefix(1);
        }
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            return std::string(pair.substr(eq + 1));
        }
    }
    return {};
}

std::optional<std::vector<std::pair<std::string, std::string>>> ParseUrlEncoded(
    std::string_view body) {
    const auto query = boost::urls::parse_query(body);
    if (!query) {
        return std::nullopt;
    }
    boost::urls::encoding_opts options;
    options.space_as_plus = true;
    std::vector<std::pair<std::string, std::string>> fields;
    try {
        for (const auto& param : boost::urls::params_view(*query, options)) {
            fields.emplace_back(param.key, param.value);
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return fields;
}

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
    // Password checks: one thread, so at most one Argon2id runs beside the event loop.
    boost::asio::thread_pool workers{1};
    // Machine lists and wakes: they read stores, and a wake may wait for another server.
    boost::asio::thread_pool slow{2};

    ConsoleSession* CurrentSession(const AdminRequest& request, std::string* token = nullptr) {
        const std::string value = CookieValue(request.cookie, kSessionCookie);
        ConsoleSession* session = sessions.Find(value, ports.steadyClock());
        if (session != nullptr && !OperatorStillThere(*session)) {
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
    std::string LoginPage(std::string_view message) const {
        return Operators() ? RenderOperatorLoginPage(message) : RenderLoginPage(message);
    }
    bool OperatorStillThere(const ConsoleSession& session) const {
        return session.operatorName.empty() || !ops.operatorExists ||
               ops.operatorExists(session.operatorName);
    }
    void AuditAs(const std::string& who, const std::string& action, const std::string& detail) {
        if (ops.auditAs && !who.empty()) {
            ops.auditAs(who, action, detail);
        } else {
            Audit(action, detail);
        }
    }
    void OperatorLogin(const SteadyTime arrived, const AdminRequest& request,
                       const std::vector<std::pair<std::string, std::string>>& fields,
                       std::function<void(AdminResponse)>& done);
    void Paced(SteadyTime arrived, std::function<void()> check);
    void Answered(bool ok, const std::string& refusal, SteadyTime arrived,
                  const std::string& session, std::function<void(AdminResponse)> done);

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
                                       : Answer(200, kHtml, LoginPage("")));
            return;
        }
        ShowMachines(request, path == "/admin/rows", FormField(query, "q"), pageNumber,
                     std::move(done));
        return;
    }
    if (session == nullptr) {
        done(Answer(200, kHtml, LoginPage("")));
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
        done(rowsOnly ? Answer(401, kHtml, "") : Answer(200, kHtml, LoginPage("")));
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

void AdminConsole::Impl::Login(const AdminRequest& request,
                               std::function<void(AdminResponse)>& done) {
    const SteadyTime arrived = ports.steadyClock();
    const auto fields =
        IsFormContentType(request.contentType) ? ParseUrlEncoded(request.body) : std::nullopt;
    if (!fields) {
        done(Refusal(400, "The login form was not sent as a form."));
        return;
    }
    if (const auto wait = limiter.Admit(request.peer, arrived)) {
        log.Write("admin login from " + EscapeForLog(request.peer) + " refused: too many attempts");
        Audit("login refused", "from " + request.peer + ": too many attempts");
        done(Answer(429, kHtml,
                    LoginPage("Too many login attempts; try again in " +
                              std::to_string(wait->count()) + " s.")));
        return;
    }
    if (Operators()) {
        OperatorLogin(arrived, request, *fields, done);
        return;
    }
    std::string password = FormField(*fields, "password");
    auto self = shared_from_this();
    auto check = [self, password = std::move(password), peer = request.peer, arrived,
                  done = std::move(done)]() mutable {
        const bool ok = VerifyPassword(*self->passwordHash, password);
        std::fill(password.begin(), password.end(), '\0');
        boost::asio::post(self->loop, [self, ok, peer = std::move(peer), arrived,
                                       done = std::move(done)]() mutable {
            const SteadyTime now = self->ports.steadyClock();
            self->limiter.Finish(peer, ok, now);
            self->log.Write("admin login from " + EscapeForLog(peer) +
                            (ok ? " accepted" : " refused: wrong password"));
            self->Audit(ok ? "login" : "login refused",
                        "from " + peer + (ok ? "" : ": wrong password"));
            if (ok) {
                AdminResponse r = SeeOther("/admin/");
                r.headers.emplace_back("Set-Cookie", SessionCookie(self->sessions.Create(now)));
                done(std::move(r));
                return;
            }
            AdminResponse r = Answer(403, kHtml, RenderLoginPage("Wrong password."));
            const auto due = arrived + self->options.failureDelay;
            if (due <= now) {
                done(std::move(r));
                return;
            }
            auto timer = std::make_shared<boost::asio::steady_timer>(self->loop, due - now);
            timer->async_wait([timer, r = std::move(r),
                               done = std::move(done)](const boost::system::error_code&) mutable {
                done(std::move(r));
            });
        });
    };
    // Many sources guessing together slow every check down, one after another, instead
    // of locking the operator out with them.
    const auto pace = limiter.Pace(arrived);
    if (pace <= std::chrono::milliseconds::zero()) {
        boost::asio::post(workers, std::move(check));
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(loop, pace);
    timer->async_wait(
        [self, timer, check = std::move(check)](const boost::system::error_code&) mutable {
            boost::asio::post(self->workers, std::move(check));
        });
}

void AdminConsole::Impl::OperatorLogin(
    const SteadyTime arrived, const AdminRequest& request,
    const std::vector<std::pair<std::string, std::string>>& fields,
    std::function<void(AdminResponse)>& done) {
    std::string name = FormField(fields, "name");
    if (name.empty()) {
        // Scripts written for the single password send none: that password is admin's.
        name = std::string(kFirstOperator);
    }
    std::string password = FormField(fields, "password");
    std::string code = FormField(fields, "code");
    auto self = shared_from_this();
    Paced(arrived, [self, name = std::move(name), password = std::move(password),
                    code = std::move(code), peer = request.peer, arrived,
                    done = std::move(done)]() mutable {
        const LoginVerdict verdict = self->ops.checkLogin(name, password, code);
        std::fill(password.begin(), password.end(), '\0');
        boost::asio::post(self->loop, [self, verdict, name = std::move(name),
                                       peer = std::move(peer), arrived,
                                       done = std::move(done)]() mutable {
            const bool ok = verdict == LoginVerdict::Accepted;
            const SteadyTime now = self->ports.steadyClock();
            self->limiter.Finish(peer, ok, now);
            // A name that could not be an operator's is not written out as one.
            const std::string who = ValidOperatorName(name) ? name : std::string("(no such name)");
            std::string reason;
            std::string shown;
            switch (verdict) {
                case LoginVerdict::Accepted:
                    break;
                case LoginVerdict::WrongPassword:
                    reason = "wrong password";
                    shown = "Wrong password.";
                    break;
                case LoginVerdict::WrongCode:
                    reason = "wrong or missing code";
                    shown = "Wrong or missing code.";
                    break;
                case LoginVerdict::CodeReused:
                    reason = "code used already";
                    shown = "That code was used already; wait for the next one.";
                    break;
            }
            self->log.Write("admin login from " + EscapeForLog(peer) +
                            (ok ? " accepted" : " refused: " + reason) + " (operator " + who + ")");
            self->AuditAs(who, ok ? "login" : "login refused",
                          "from " + peer + (ok ? "" : ": " + reason));
            std::string session;
            if (ok) {
                session = self->sessions.Create(now);
                if (ConsoleSession* s = self->sessions.Find(session, now)) {
                    s->operatorName = name;
                }
            }
            self->Answered(ok, shown, arrived, session, std::move(done));
        });
    });
}

void AdminConsole::Impl::Paced(SteadyTime arrived, std::function<void()> check) {
    const auto pace = limiter.Pace(arrived);
    if (pace <= std::chrono::milliseconds::zero()) {
        boost::asio::post(workers, std::move(check));
        return;
    }
    auto self = shared_from_this();
    auto timer = std::make_shared<boost::asio::steady_timer>(loop, pace);
    timer->async_wait(
        [self, timer, check = std::move(check)](const boost::system::error_code&) mutable {
            boost::asio::post(self->workers, std::move(check));
        });
}

void AdminConsole::Impl::Answered(bool ok, const std::string& refusal, SteadyTime arrived,
                                  const std::string& session,
                                  std::function<void(AdminResponse)> done) {
    if (ok) {
        AdminResponse r = SeeOther("/admin/");
        r.headers.emplace_back("Set-Cookie", SessionCookie(session));
        done(std::move(r));
        return;
    }
    AdminResponse r = Answer(403, kHtml, LoginPage(refusal));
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

void AdminConsole::Impl::Wake(const AdminRequest& request,
                              std::function<void(AdminResponse)> done) {
    ConsoleSession* session = CurrentSession(request);
    if (session == nullptr) {
        done(Refusal(403, "Refused: you are not logged in (or the session has expired)."));
        return;
    }
    const auto fields =
        IsFormContentType(request.contentType) ? ParseUrlEncoded(request.body) : std::nullopt;
    if (!fields || !SessionStore::CsrfMatches(*session, FormField(*fields, "csrf"))) {
        log.Write("admin wake from " + EscapeForLog(request.peer) +
                  " refused: missing or wrong form token");
        done(Refusal(403, "Refused: the form's token is missing or wrong; reload the page."));
        return;
    }
    const auto id = BytesOfHex(FormField(*fields, "id"));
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
    ConsoleSession* session = CurrentSession(request, &token);
    if (session == nullptr) {
        return SeeOther("/admin/");
    }
    const auto fields =
        IsFormContentType(request.contentType) ? ParseUrlEncoded(request.body) : std::nullopt;
    if (!fields || !SessionStore::CsrfMatches(*session, FormField(*fields, "csrf"))) {
        return Refusal(403, "Refused: the form's token is missing or wrong; reload the page.");
    }
    const std::string who = session->operatorName;
    sessions.Remove(token);
    AuditAs(who, "logout", "from " + request.peer);
    AdminResponse r = SeeOther("/admin/");
    r.headers.emplace_back("Set-Cookie", ClearedCookie());
    return r;
}

AdminResponse AdminConsole::Impl::ChangeSchedule(const AdminRequest& request, bool add) {
    ConsoleSession* session = CurrentSession(request);
    if (session == nullptr) {
        return Refusal(403, "Refused: you are not logged in (or the session has expired).");
    }
    const auto fields =
        IsFormContentType(request.contentType) ? ParseUrlEncoded(request.body) : std::nullopt;
    if (!fields || !SessionStore::CsrfMatches(*session, FormField(*fields, "csrf"))) {
        log.Write("admin schedule change from " + EscapeForLog(request.peer) +
                  " refused: missing or wrong form token");
        return Refusal(403, "Refused: the form's token is missing or wrong; reload the page.");
    }
    const std::string hex = FormField(*fields, "id");
    const auto id = BytesOfHex(hex);
    if (!id || id->empty()) {
        return Refusal(400, "Refused: the form does not name a machine.");
    }
    std::optional<std::string> error;
    if (add) {
        std::string days;
        for (const auto& [name, value] : *fields) {
            if (name == "day") {
                days += (days.empty() ? "" : ",") + value;
            }
        }
        error = days.empty() ? std::optional<std::string>("Pick at least one day.")
                             : ports.addSchedule(*id, days, FormField(*fields, "at"),
                                                 FormField(*fields, "zone"));
    } else {
        const std::string text = FormField(*fields, "number");
        std::int64_t number = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        error = ec != std::errc() || end != text.data() + text.size()
                    ? std::optional<std::string>("The form does not name a schedule.")
                    : ports.removeSchedule(*id, number);
    }
    session->flash =
        error ? "Not done: " + *error : (add ? "Schedule added." : "Schedule removed.");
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
