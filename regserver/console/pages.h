// The web console's pages, rendered as plain HTML strings. Nothing here runs script or
// style inline: the page's script and style sheet are separate files (assets.h) so the
// Content-Security-Policy can forbid inline code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "regserver/core/formats.h"
#include "regserver/rendezvous/machine_lists.h"
#include "regserver/rendezvous/rendezvous.h"
#include "regserver/store/operator_store.h"

namespace vantoro::regserver {

// Text for HTML element content and quoted attribute values: & < > " ' become references;
// bytes that are not UTF-8 text (identifiers are raw bytes) become U+FFFD.
std::string EscapeHtml(std::string_view text);

// Identifiers are raw bytes, and a page can only carry text: the Wake form names its
// machine in lowercase hex, so even an identifier that is not UTF-8 comes back exactly.
std::string HexOf(std::string_view bytes);
std::optional<std::string> BytesOfHex(std::string_view hex);

// "2026-12-15 06:45:29 UTC"

std::string RenderLoginPage(std::string_view message);
// The login form for named operators: name, password and a TOTP code for those who have one.
std::string RenderOperatorLoginPage(std::string_view message);

// One page of a long list: the machines whose identifier starts with `prefix`, `perPage`
// of them from page `page` (1-based, kept within the pages there are).
struct MachinePage {
    std::vector<MachineStatus> rows;
    std::string prefix;
    std::size_t matching = 0;
    std::size_t page = 1;
    std::size_t pages = 1;
    // The small strip (SVG) of each row, in their order; empty: none.
    std::vector<std::string> strips = {};
};
inline constexpr std::size_t kRowsPerPage = 100;
MachinePage SelectMachines(const std::vector<MachineStatus>& all, std::string_view prefix,
                           std::size_t page, std::size_t perPage = kRowsPerPage);
// The same read from `lists` a page at a time, holding one page and the rows shown; slow
// (off the event loop). nullopt when the bound on lists at once is reached.
std::optional<MachinePage> SelectMachines(MachineLists& lists, std::string_view prefix,
                                          std::size_t page, std::size_t perPage = kRowsPerPage);

// The table's <tbody>: one row per machine, a Wake form (carrying `csrf`) on each
// reachable one, and with `historyLinks` a link to each one's wakes. `now` gives the
// keep-alives' ages.
// With `strips` (one per machine), each row's last cell carries its small strip.
std::string RenderMachineRows(const std::vector<MachineStatus>& machines, std::string_view csrf,
                              std::int64_t now, bool historyLinks = false,
                              const std::vector<std::string>& strips = {});
// The whole console: the outcome of the last action (if any), the table, logout.
std::string RenderConsolePage(const std::vector<MachineStatus>& machines, std::string_view csrf,
                              std::string_view outcome, std::int64_t now, bool historyLinks = false,
                              const std::vector<std::string>& strips = {});
// The same for one page of the list, with the filter form and the links to the others.
std::string RenderConsolePage(const MachinePage& page, std::string_view csrf,
                              std::string_view outcome, std::int64_t now,
                              bool historyLinks = false);

// One wake of a machine's history, as the console shows it.
struct WakeHistoryRow {
    std::string asked;           // when, in UTC
    std::string by;              // "token home", "operator admin"
    std::string result;          // "sent", or why not
    std::string datagrams;       // when each left
    std::string back;            // "yes, after 41.2 s (withdrawal)", "no", "not yet", "-"
    std::string backAfter = {};  // "41.2 s" when it came back after a known time
};
// How the latest of a machine's wakes (newest first) is doing, for the page's script: a
// first line "waiting" (sent, not back yet), "back", "late" (not back within its window),
// "failed" (not sent) or "none" (no wake), then a line for the operator.
std::string LatestWakeState(const std::vector<WakeHistoryRow>& wakes);
// A machine's wakes, newest first, with the way back to the table; `strips` (SVG, the
// last 24 hours and 7 days) go above the table, with their legend.
std::string RenderHistoryPage(std::string_view id, const std::vector<WakeHistoryRow>& wakes,
                              const std::vector<std::string>& strips = {});

// One schedule of a machine, as the console shows it.
struct ScheduleRow {
    std::int64_t number = 0;
    std::string days;      // "mon,tue,wed,thu,fri"
    std::string at;        // "07:30"
    std::string zone;      // "Europe/Berlin"
    std::string nextHere;  // the next run on the zone's clocks, "-" when none
    std::string nextUtc;
};
// The Schedules section of a machine's History page: the list with a Remove form each, the
// form to add one, and the outcome of the last change (if any). Forms carry `csrf`.
std::string RenderSchedulesSection(std::string_view id, const std::vector<ScheduleRow>& rows,
                                   std::string_view csrf, std::string_view outcome);

// The audit log, newest first.
std::string RenderAuditPage(const std::vector<AuditEntry>& entries);

}  // namespace vantoro::regserver
