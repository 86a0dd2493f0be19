/*
 * Dispatches each console request and gets its answer back to the event loop. Handle strips the
 * body from HEAD answers. With operators, ReadAccountsThenRoute first reads the account state on
 * the `accountReader` executor and returns to `loop`. RouteCaught then runs Route, which turns any
 * exception into a 500. Route serves the embedded files without a session, answers unknown paths
 * with 404 and wrong methods with 405, then hands off to login, wake, logout, schedule changes or
 * a page. Slow work runs on `slow` and posts its answer back to `loop`, where the session is
 * looked up again from the request. Every queued lambda holds shared_from_this(), and the
 * destructor joins all three pools.
 */
#include "regserver/console/console.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <exception>

#include "regserver/console/assets.h"
#include "regserver/console/console_impl.h"
#include "regserver/registrations/form.h"
#include "regserver/rendezvous/machine_lists.h"

namespace vantoro::regserver {
namespace {

// The schedule forms' targets, when the console has schedules at all.
bool SchedulePath(std::string_view path, const AdminPorts& ports) {
    // All three schedule ports must be set. If any is empty, both schedule paths fall through to
    // the 404 below.
    return ports.schedules && ports.addSchedule && ports.removeSchedule &&
           (path == "/admin/schedule/add" || path == "/admin/schedule/remove");
}

}  // namespace
void AdminConsole::Impl::Route(const AdminRequest& request,
                               std::function<void(AdminResponse)>& done) {
    const std::string_view target = request.target;
    // The path without the query: "/admin/history?id=ab" gives "/admin/history". With no '?', find
    // returns npos and substr keeps the whole target.
    const std::string_view path = target.substr(0, target.find('?'));
    const bool get = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";
    // Only the bare "/admin" (kAdminPrefix) comes here; it is sent on to "/admin/".
    if (path == kAdminPrefix) {
        done(SeeOther("/admin/"));
        return;
    }
    // The script, style, manifest and icons need no session: a browser fetches the
    // manifest and icons without cookies.
    if (const std::optional<ConsoleAsset> asset = FindConsoleAsset(path); asset && get) {
        AdminResponse r = Answer(200, asset->contentType, std::string(asset->body));
        // Overwrites whatever Cache-Control Answer put in with the value AssetCaching picks from
        // the full target, query included. If Answer put none, none is added.
        for (auto& [name, value] : r.headers) {
            if (name == "Cache-Control") {
                value = AssetCaching(target);
            }
        }
        done(std::move(r));
        return;
    }
    // The list of known pages. History and wake-state exist only with ports.history, audit only
    // with ports.auditLog, and the schedule forms only through SchedulePath. Anything else gets
    // 404 before the method, setup or session is looked at.
    if (path != "/admin/" && path != "/admin/rows" && path != "/admin/login" &&
        path != "/admin/wake" && path != "/admin/logout" &&
        ((path != "/admin/history" && path != "/admin/wake-state") || !ports.history) &&
        (path != "/admin/audit" || !ports.auditLog) && !SchedulePath(path, ports)) {
        done(Refusal(404, "No such page."));
        return;
    }
    // Form actions accept only POST and every other page only GET or HEAD. A 405 names the allowed
    // methods in Allow.
    const bool wantsPost = path == "/admin/login" || path == "/admin/wake" ||
                           path == "/admin/logout" || SchedulePath(path, ports);
    if ((wantsPost && !post) || (!wantsPost && !get)) {
        AdminResponse r = Refusal(405, "Method not allowed.");
        r.headers.emplace_back("Allow", wantsPost ? "POST" : "GET, HEAD");
        done(std::move(r));
        return;
    }
    // These setup checks come after the 404 and 405 answers, so those still answer on a server
    // with no operator or no password.
    if (Operators() && !anyOperator) {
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
    // Each of these four handlers checks the session itself: wake, logout and the schedule forms
    // do it through CheckPostedForm.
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
        ChangeSchedule(request, path == "/admin/schedule/add", std::move(done));
        return;
    }
    ConsoleSession* session = CurrentSession(request);
    // A long list is shown a page at a time, or filtered by the start of the ID.
    const auto query = target.find('?') == std::string_view::npos
                           ? std::vector<std::pair<std::string, std::string>>()
                           : ParseUrlEncoded(target.substr(target.find('?') + 1))
                                 .value_or(std::vector<std::pair<std::string, std::string>>());
    // pageNumber stays 1 when "page" is absent, empty or not a number. "3x" reads as 3, "0" passes
    // as 0, and "-1" fails and keeps 1. A query that does not parse gives no fields, so "page" and
    // "q" are empty.
    const std::string pageText = FormField(query, "page");
    std::size_t pageNumber = 1;
    std::from_chars(pageText.data(), pageText.data() + pageText.size(), pageNumber);
    if (path == "/admin/rows" || path == "/admin/") {
        // Without a session, the rows request gets a bare 401 with no body, and the console page
        // shows the login form with 200.
        if (session == nullptr) {
            done(path == "/admin/rows" ? Answer(401, kHtml, "") : LoginAnswer(200, request, ""));
            return;
        }
        ShowMachines(request, path == "/admin/rows", FormField(query, "q"), pageNumber,
                     std::move(done));
        return;
    }
    if (session == nullptr) {
        done(path == "/admin/wake-state" ? Answer(401, kHtml, "") : LoginAnswer(200, request, ""));
        return;
    }
    if (path == "/admin/history" || path == "/admin/wake-state") {
        // The id must be non-empty hex. A missing id or "id=zz" gets 400.
        const auto id = BytesOfHex(FormField(query, "id"));
        if (!id || id->empty()) {
            done(Refusal(400, "The link does not name a machine."));
            return;
        }
        if (path == "/admin/history") {
            ShowHistory(request, *id, std::move(done));
            return;
        }
        // How the machine's latest wake is doing, for the page that sent it; read on the
        // worker, as the history page is.
        auto self = shared_from_this();
        // The history is read on `slow`. Posting the result to `loop` keeps Handle's promise that
        // `done` runs on the loop, and `self` keeps Impl alive until then.
        boost::asio::post(slow, [self, id = *id, done = std::move(done)]() mutable {
            std::string state = LatestWakeState(self->ports.history(id));
            boost::asio::post(self->loop,
                              [state = std::move(state), done = std::move(done)]() mutable {
                                  done(Answer(200, "text/plain; charset=utf-8", std::move(state)));
                              });
        });
        return;
    }
    if (path == "/admin/audit") {
        // Read on the worker: the audit table is in the operator store, which may be slow or
        // out of reach.
        auto self = shared_from_this();
        boost::asio::post(slow, [self, done = std::move(done)]() mutable {
            std::string page = RenderAuditPage(self->ports.auditLog());
            boost::asio::post(self->loop,
                              [page = std::move(page), done = std::move(done)]() mutable {
                                  done(Answer(200, kHtml, std::move(page)));
                              });
        });
        return;
    }
    done(Refusal(404, "No such page."));
}

// Checks the session first, then the form's CSRF token. A failed token leaves `session` set as
// well as `refusal`, which Logout relies on. `token` is filled by CurrentSession. An empty `logAs`
// writes no log line.
AdminConsole::Impl::PostedForm AdminConsole::Impl::CheckPostedForm(const AdminRequest& request,
                                                                   std::string_view logAs,
                                                                   std::string* token) {
    PostedForm form;
    form.session = CurrentSession(request, token);
    if (form.session == nullptr) {
        form.refusal = Refusal(403, "Refused: you are not logged in (or the session has expired).");
        return form;
    }
    // A body that is not form-encoded, or that does not parse, is treated like a missing token.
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
    const bool live = FormField(fields, "live") == "1";
    auto self = shared_from_this();
    // Only values are carried to the worker: the request, the id and the operator's name. The
    // session pointer is not, and it is looked up again on the loop.
    boost::asio::post(slow, [self, request, id = *id, name = session->operatorName, live,
                             done = std::move(done)]() mutable {
        // A session with no operator name, as with the single password, or an empty `wakeAs`, goes
        // through ports.wake instead.
        const WakeOutcome outcome =
            self->ops.wakeAs && !name.empty() ? self->ops.wakeAs(id, name) : self->ports.wake(id);
        self->log.Write("admin wake from " + EscapeForLog(request.peer) + ": " +
                        EscapeForLog(outcome.message, 200));
        boost::asio::post(self->loop, [self, request = std::move(request), outcome, live,
                                       done = std::move(done)]() mutable {
            if (live) {
                // The page's script shows it in place: "sent" or "not sent", then the line.
                const bool sent = outcome.result == WakeOutcome::Result::Sent;
                done(Answer(200, "text/plain; charset=utf-8",
                            (sent ? "sent\n" : "not sent\n") + outcome.message));
                return;
            }
            // The session may have ended while the wake ran. The flash is then dropped, but the
            // redirect is still sent.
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
    // Without a session there is nothing to end, so the answer is a plain redirect rather than a
    // 403. A session with a wrong token is still refused below.
    if (form.session == nullptr) {
        return SeeOther("/admin/");
    }
    if (form.refusal) {
        return *form.refusal;
    }
    ConsoleSession* session = form.session;
    // The name is copied before Remove, because `session` points into the store that Remove
    // changes.
    const std::string who = session->operatorName;
    sessions.Remove(token);
    AuditAs(who, "logout", "from " + request.peer);
    AdminResponse r = SeeOther("/admin/");
    r.headers.emplace_back("Set-Cookie", ClearedCookie());
    return r;
}

void AdminConsole::Impl::ChangeSchedule(const AdminRequest& request, bool add,
                                        std::function<void(AdminResponse)> done) {
    PostedForm form = CheckPostedForm(request, "schedule change");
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
    // The audit log names whoever's session asked; the single password is admin's.
    const std::string actor =
        "operator " +
        (session->operatorName.empty() ? std::string(kFirstOperator) : session->operatorName);
    std::string days;
    // Every "day" field is joined in body order with commas: "day=mon&day=wed" gives "mon,wed".
    for (const auto& [name, value] : fields) {
        if (name == "day") {
            days += (days.empty() ? "" : ",") + value;
        }
    }
    // On a worker: the change writes the store.
    auto self = shared_from_this();
    // The form's fields are copied into the lambda. `fields` belongs to `form`, which ends when
    // this function returns.
    boost::asio::post(
        slow, [self, request, add, id = *id, actor, days = std::move(days),
               at = FormField(fields, "at"), zone = FormField(fields, "zone"),
               number = FormField(fields, "number"), done = std::move(done)]() mutable {
            std::string flash = self->ChangeScheduleNow(add, id, actor, days, at, zone, number);
            boost::asio::post(self->loop, [self, request = std::move(request), id = std::move(id),
                                           flash = std::move(flash), done = std::move(done)] {
                if (ConsoleSession* now = self->CurrentSession(request)) {
                    now->flash = flash;
                }
                // Goes back to the machine's history page at its schedules anchor, whether or not
                // the change worked.
                done(SeeOther("/admin/history?id=" + HexOf(id) + "#schedules"));
            });
        });
}

// The change itself, and what the page then says of it.
std::string AdminConsole::Impl::ChangeScheduleNow(bool add, const std::string& id,
                                                  const std::string& actor, const std::string& days,
                                                  const std::string& at, const std::string& zone,
                                                  const std::string& numberText) {
    std::optional<std::string> error;
    if (add) {
        error = days.empty() ? std::optional<std::string>("Pick at least one day.")
                             : ports.addSchedule(id, days, at, zone, actor);
    } else {
        // Runs on `slow`. The number must use all of its text: "12" passes, while "12a" and ""
        // give "does not name a schedule" without calling the port.
        std::int64_t number = 0;
        const auto [end, ec] =
            std::from_chars(numberText.data(), numberText.data() + numberText.size(), number);
        error = ec != std::errc() || end != numberText.data() + numberText.size()
                    ? std::optional<std::string>("The form does not name a schedule.")
                    : ports.removeSchedule(id, number, actor);
    }
    std::string flash =
        error ? "Not done: " + *error : (add ? "Schedule added." : "Schedule removed.");
    // The registration warning is checked only after a successful add, and only when
    // ports.registered is set.
    if (add && !error && ports.registered && !ports.registered(id)) {
        flash += " No machine of this ID is registered now: it runs only once one is.";
    }
    return flash;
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
    impl_->accountReader.join();
}

void AdminConsole::UseOperators(OperatorPorts ports) {
    impl_->ops = std::move(ports);
    // Read here, before serving; later on a worker (ReadAccountsThenRoute).
    impl_->anyOperator = impl_->ops.operatorExists && impl_->ops.operatorExists("");
}

void AdminConsole::Handle(const AdminRequest& request, std::function<void(AdminResponse)> done) {
    // The wrapper clears the body of every answer, including the ones that come later from a
    // worker.
    if (request.method == "HEAD") {
        // The same status and headers as GET, never a body.
        done = [done = std::move(done)](AdminResponse r) {
            r.body.clear();
            done(std::move(r));
        };
    }
    impl_->ReadAccountsThenRoute(request, std::move(done));
}

// With operators, a request is judged by the accounts as the store has them now (another
// process may have added or removed an operator, or changed a password): whether there is
// any operator, and the stamp of the session's operator, read on a worker, then routed on
// the loop. A login is checked against the store on a worker anyway and takes its place in
// the checks' queue as it arrives: routed at once, whether there is any operator read
// again behind it. The script, the style and the redirect to the console need no account.
void AdminConsole::Impl::ReadAccountsThenRoute(const AdminRequest& request,
                                               std::function<void(AdminResponse)> done) {
    // Without operators there is no account to read, so the request is routed at once on the loop.
    if (!Operators()) {
        RouteCaught(request, done);
        return;
    }
    const std::string_view target = request.target;
    const std::string_view path = target.substr(0, target.find('?'));
    // Only these three paths skip the read. The manifest and icons are not listed, so they still
    // wait for it before FindConsoleAsset serves them.
    if (path == "/admin/app.js" || path == "/admin/app.css" || path == kAdminPrefix) {
        RouteCaught(request, done);
        return;
    }
    if (path == "/admin/login") {
        // The login does not wait for this reread: RereadAnyOperator only queues it.
        RereadAnyOperator();
        RouteCaught(request, done);
        return;
    }
    // The session is found on the loop just to learn its operator's name. The stamp is read on the
    // worker.
    const ConsoleSession* session =
        sessions.Find(CookieValue(request.cookie, kSessionCookie), ports.steadyClock());
    std::string name = session != nullptr ? session->operatorName : std::string();
    // Each read gets a higher number. A result replaces accounts[name] only when it is newer than
    // the one stored, so an older read finishing late cannot overwrite a newer one. The same
    // number goes to LearnAnyOperator.
    const std::uint64_t order = ++accountReads;
    auto self = shared_from_this();
    boost::asio::post(accountReader, [self, request, name = std::move(name), order,
                                      done = std::move(done)]() mutable {
        const bool any = self->ops.operatorExists && self->ops.operatorExists("");
        // A request with no session, or with no operator name, reads no stamp.
        std::optional<std::string> stamp = name.empty() ? std::nullopt : self->ReadStamp(name);
        boost::asio::post(self->loop,
                          [self, request = std::move(request), name = std::move(name), order, any,
                           stamp = std::move(stamp), done = std::move(done)]() mutable {
                              self->LearnAnyOperator(order, any);
                              if (!name.empty()) {
                                  AccountRead& read = self->accounts[name];
                                  if (order > read.order) {
                                      read = AccountRead{order, std::move(stamp)};
                                  }
                              }
                              self->RouteCaught(request, done);
                          });
    });
}

// One read at a time: a flood of logins asks for no more.
void AdminConsole::Impl::RereadAnyOperator() {
    // The flag is cleared on the loop when the result arrives. Logins that come while a read is
    // pending queue nothing more.
    if (anyOperatorReading || !ops.operatorExists) {
        return;
    }
    anyOperatorReading = true;
    const std::uint64_t order = ++accountReads;
    auto self = shared_from_this();
    boost::asio::post(accountReader, [self, order] {
        const bool any = self->ops.operatorExists("");
        boost::asio::post(self->loop, [self, order, any] {
            self->LearnAnyOperator(order, any);
            self->anyOperatorReading = false;
        });
    });
}

// `done` is taken by reference, so a handler that moved it away leaves it behind. The 500 is sent
// only while `done` is still non-empty.
void AdminConsole::Impl::RouteCaught(const AdminRequest& request,
                                     std::function<void(AdminResponse)>& done) {
    try {
        Route(request, done);
    } catch (const std::exception& e) {
        log.Write(std::string("admin request failed: ") + e.what());
        if (done) {
            done(Refusal(500, "The server failed to answer."));
        }
    }
}

}  // namespace vantoro::regserver
