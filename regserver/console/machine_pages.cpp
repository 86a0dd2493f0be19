// The console's machine list: read on a worker, shown on the loop.
#include <boost/asio/post.hpp>
#include <optional>

#include "regserver/console/console_impl.h"
#include "regserver/rendezvous/machine_lists.h"

namespace vantoro::regserver {

// The list is read on a worker, a page of the store at a time (a million machines take a
// while), and shown on the loop, for the session as it is by then.
void AdminConsole::Impl::ShowMachines(const AdminRequest& request, bool rowsOnly,
                                      std::string prefix, std::size_t page,
                                      std::function<void(AdminResponse)> done) {
    auto self = shared_from_this();
    boost::asio::post(slow, [self, request, rowsOnly, prefix = std::move(prefix), page,
                             done = std::move(done)]() mutable {
        std::optional<MachinePage> machines = self->ports.machines(prefix, page);
        if (machines && self->ports.smallStrips) {
            machines->strips = self->ports.smallStrips(machines->rows);
        }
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
        done(Answer(200, kHtml,
                    RenderMachineRows(machines->rows, session->csrf, ports.wallClock(),
                                      historyLinks, machines->strips)));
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

// A machine's History page: its wakes, strips and schedules read on the worker (the stores
// may be slow, large or, on PostgreSQL, out of reach), the page made on the loop for the
// session as it is by then.
void AdminConsole::Impl::ShowHistory(const AdminRequest& request, std::string id,
                                     std::function<void(AdminResponse)> done) {
    auto self = shared_from_this();
    boost::asio::post(slow, [self, request, id = std::move(id), done = std::move(done)]() mutable {
        std::vector<WakeHistoryRow> wakes = self->ports.history(id);
        std::vector<std::string> strips;
        if (self->ports.dayStrips) {
            strips = self->ports.dayStrips(id);
        }
        std::optional<std::vector<ScheduleRow>> schedules;
        if (self->ports.schedules) {
            schedules = self->ports.schedules(id);
        }
        boost::asio::post(
            self->loop, [self, request = std::move(request), id = std::move(id),
                         wakes = std::move(wakes), strips = std::move(strips),
                         schedules = std::move(schedules), done = std::move(done)]() mutable {
                ConsoleSession* session = self->CurrentSession(request);
                if (session == nullptr) {
                    done(self->LoginAnswer(200, request, ""));
                    return;
                }
                std::string page = RenderHistoryPage(id, wakes, strips);
                if (schedules) {
                    const std::size_t end = page.rfind("</main>");
                    if (end != std::string::npos) {
                        page.insert(end, RenderSchedulesSection(id, *schedules, session->csrf,
                                                                std::exchange(session->flash, {})));
                    }
                }
                done(Answer(200, kHtml, std::move(page)));
            });
    });
}

}  // namespace vantoro::regserver
