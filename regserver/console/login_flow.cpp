// The console's login: the own-page check, the queue of password checks in the limiter's
// order, the checks themselves on the workers and their answers on the loop.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "regserver/accounts/password.h"
#include "regserver/console/console_impl.h"
#include "regserver/registrations/form.h"

namespace vantoro::regserver {

// Renders the login page with a hidden field holding the login token and sets the same token as a
// Strict cookie under /admin/, which is what FromOwnPage matches a later post against.
AdminResponse AdminConsole::Impl::LoginAnswer(unsigned status, const AdminRequest& request,
                                              std::string_view message) const {
    // The login form carries a token of its own, matched by a cookie a cross-site form
    // never sends: a stranger's page cannot log the browser in to the stranger's account.
    std::string token = CookieValue(request.cookie, kLoginCookie);
    // A cookie token is reused only when it is exactly 64 lowercase hex characters. Anything else,
    // including no cookie at all, gets a fresh RandomToken, so a browser that reloads the form
    // keeps its one token.
    if (token.size() != 64 || token.find_first_not_of("0123456789abcdef") != std::string::npos) {
        token = RandomToken();
    }
    std::string page = Operators() ? RenderOperatorLoginPage(message) : RenderLoginPage(message);
    constexpr std::string_view kForm = "id=\"login\">";
    const std::size_t form = page.find(kForm);
    // The field goes right after the first text ending in id="login">; a page without it gets no
    // field, but the cookie is still set.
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
    // Origin "null" is skipped here so that it reaches the token check; an empty Host refuses any
    // real Origin.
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
    // With Origin "null" a matching token is needed; with neither Origin nor Referer the post
    // passes even without one.
    return TokensEqual(cookie, FormField(fields, "login")) ||
           (request.origin.empty() && request.referer.empty());
}

// Refuses in order: a body that is not a form (400), a post not from the own page (403, with a
// login page), and a source the limiter holds back (429). Anything else goes on to the queue of
// checks.
void AdminConsole::Impl::Login(const AdminRequest& request,
                               std::function<void(AdminResponse)>& done) {
    // The failure delay in Answered counts from this arrival time, not from the end of the check.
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
    // With operators off the account is empty, so single-password logins share one per-account
    // record; invalid names all share "(no such name)".
    const std::string account =
        !Operators() ? std::string() : (ValidOperatorName(name) ? name : "(no such name)");
    // A login Admit lets through holds one in-flight slot for its source. The refusals in Enqueue
    // and Pump release it, and so does Checked after the check.
    if (const auto wait = limiter.Admit(request.peer, arrived)) {
        log.Write("admin login from " + EscapeForLog(request.peer) + " refused: too many attempts" +
                  (Operators() ? " (operator " + account + ")" : std::string()));
        AuditAs(account, "login refused", "from " + request.peer + ": too many attempts");
        done(LoginAnswer(
            429, request,
            "Too many login attempts; try again in " + std::to_string(wait->count()) + " s."));
        return;
    }
    // Shared because both the check's run and its refuse hold `done`. Only one of them is called,
    // since each path extracts the entry from `pending` first.
    auto shared = std::make_shared<std::function<void(AdminResponse)>>(std::move(done));
    if (Operators()) {
        OperatorLogin(arrived, request, *fields, shared);
    } else {
        PasswordLogin(arrived, request, *fields, shared);
    }
}

// Fills in who is waiting and how to refuse them, then asks the limiter for a place. A clean
// source may displace a queued login; that login is refused with 503, and its slot is released
// without counting a failure.
void AdminConsole::Impl::Enqueue(const AdminRequest& request, const std::string& account,
                                 Pending check,
                                 const std::shared_ptr<std::function<void(AdminResponse)>>& done) {
    const SteadyTime now = ports.steadyClock();
    check.source = request.peer;
    check.account = account;
    check.gone = request.gone;
    // The request is captured by value, so the page can still be rendered with the client's login
    // cookie after the caller's request is gone.
    check.refuse = [self = shared_from_this(), request, done](unsigned status,
                                                              const std::string& message) {
        AdminResponse r = self->LoginAnswer(status, request, message);
        r.headers.emplace_back("Retry-After", "5");
        (*done)(std::move(r));
    };
    // Tickets start at 1 and key `pending`, while the limiter holds only the ticket; a ticket the
    // limiter returns that is no longer in `pending` is skipped by Pump.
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
        // The last argument false means a refusal for load counts as no failure against the source
        // or the account.
        limiter.Finish(request.peer, account, false, now, false);
        log.Write("admin login from " + EscapeForLog(request.peer) +
                  " not checked: too many logins wait already");
        check.refuse(503, kBusy);
        return;
    }
    pending.emplace(ticket, std::move(check));
    Pump();
}

// Starts checks while fewer than options.checkers are running. Each ticket the limiter picks is
// taken out of `pending`, and its run is posted to the workers. When only paced accounts wait, a
// timer calls Pump again at the earliest slot.
void AdminConsole::Impl::Pump() {
    while (checking < options.checkers) {
        const SteadyTime now = ports.steadyClock();
        std::optional<SteadyTime> wakeAt;
        const std::optional<LoginLimiter::Ticket> ticket = limiter.Next(now, wakeAt);
        if (!ticket) {
            if (wakeAt) {
                // expires_after cancels any wait already set, and that handler then sees an error
                // and does nothing, so only one wake is armed at a time.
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
        // `checking` counts runs posted to the workers; Checked lowers it on the loop when a
        // result comes back.
        ++checking;
        boost::asio::post(workers, std::move(check.run));
    }
}

// Runs on the loop after each check. It frees a checker place, records the outcome in the limiter
// (counted as a success or a failure) and pumps the next waiting login.
void AdminConsole::Impl::Checked(const std::string& source, const std::string& account, bool ok) {
    if (checking > 0) {
        --checking;
    }
    limiter.Finish(source, account, ok, ports.steadyClock());
    Pump();
}

// The run copies the typed password into its closure, verifies it on a worker, and posts the
// result back to the loop. There the limiter, log, audit, session and answer are handled in that
// order.
void AdminConsole::Impl::PasswordLogin(
    const SteadyTime arrived, const AdminRequest& request,
    const std::vector<std::pair<std::string, std::string>>& fields,
    const std::shared_ptr<std::function<void(AdminResponse)>>& done) {
    Pending check;
    check.run = [self = shared_from_this(), password = FormField(fields, "password"),
                 peer = request.peer, arrived, done]() mutable {
        const bool ok = VerifyPassword(*self->passwordHash, password);
        // The closure's copy of the password is zeroed once verified; the parsed form fields are
        // not.
        std::fill(password.begin(), password.end(), '\0');
        boost::asio::post(self->loop, [self, ok, peer = std::move(peer), arrived, done] {
            self->Checked(peer, "", ok);
            self->log.Write("admin login from " + EscapeForLog(peer) +
                            (ok ? " accepted" : " refused: wrong password"));
            self->Audit(ok ? "login" : "login refused",
                        "from " + peer + (ok ? "" : ": wrong password"));
            // A session is made only on success; otherwise `session` is "" and Answered does not
            // use it.
            const std::string session = ok ? self->sessions.Create(self->ports.steadyClock()) : "";
            self->Answered(ok, "Wrong password.", arrived, session, *done);
        });
    };
    Enqueue(request, "", std::move(check), done);
}

// Works like PasswordLogin, but checkLogin judges name, password and code together and returns the
// operator's stamp, which the new session keeps for AccountUnchanged.
void AdminConsole::Impl::OperatorLogin(
    const SteadyTime arrived, const AdminRequest& request,
    const std::vector<std::pair<std::string, std::string>>& fields,
    const std::shared_ptr<std::function<void(AdminResponse)>>& done) {
    std::string name = FormField(fields, "name");
    if (name.empty()) {
        name = std::string(kFirstOperator);
    }
    // `who` is the name used for the limiter, the log and the audit; `name` as typed still goes to
    // checkLogin.
    const std::string who = ValidOperatorName(name) ? name : std::string("(no such name)");
    Pending check;
    check.run = [self = shared_from_this(), name, who, password = FormField(fields, "password"),
                 code = FormField(fields, "code"), peer = request.peer, arrived, done]() mutable {
        std::string stamp;
        // Runs on a worker, so a checkLogin that blocks does not stall the loop.
        const LoginVerdict verdict = self->ops.checkLogin(name, password, code, stamp);
        std::fill(password.begin(), password.end(), '\0');
        boost::asio::post(self->loop, [self, verdict, name = std::move(name), who,
                                       stamp = std::move(stamp), peer = std::move(peer), arrived,
                                       done] {
            const bool ok = verdict == LoginVerdict::Accepted;
            // The failure is counted under `who`, the same account Enqueue queued it under.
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
                // The operator and stamp are set right after Create, on the loop, so no request
                // can see the session without them.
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

// On success, redirects to /admin/ with the session cookie and clears the login-token cookie. On
// failure, answers 403 with a login page, held back until options.failureDelay after arrival.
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
    // An empty request carries no login cookie, so the refused page comes with a new login token.
    AdminRequest none;
    AdminResponse r = LoginAnswer(403, none, refusal);
    const SteadyTime now = ports.steadyClock();
    const auto due = arrived + options.failureDelay;
    // Example: with a 2 s delay and a check that took 0.5 s, the answer waits 1.5 s more; a check
    // slower than the delay answers at once.
    if (due <= now) {
        done(std::move(r));
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(loop, due - now);
    // The handler holds the timer, keeping it alive until it fires; the error code is ignored, so
    // even a cancelled wait still answers.
    timer->async_wait([timer, r = std::move(r), done = std::move(done)](
                          const boost::system::error_code&) mutable { done(std::move(r)); });
}

}  // namespace vantoro::regserver
