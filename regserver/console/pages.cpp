/*
 * Builds the admin console's HTML as plain strings: both login forms, the machine table (as a
 * whole page or as rows only), a machine's wake history, its schedules section and the audit log.
 * Each whole page starts with Head(), and each caller appends the rest of the head before the
 * body. Store text goes through EscapeHtml, which also replaces invalid UTF-8 and control bytes,
 * while machine ids go into forms, links and data attributes as lowercase hex via HexOf, which
 * BytesOfHex turns back into bytes. SelectMachines pages the machine list, either from a vector in
 * memory or from the store one page at a time. Some callers find fixed tags in the finished markup
 * to insert more, so those tags must stay as they are.
 */
#include "regserver/console/pages.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "regserver/console/assets.h"

namespace vantoro::regserver {
namespace {

// The length of the UTF-8 sequence starting at `s[i]`, or 0 when it is not valid.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned min = 0;
    unsigned cp = 0;
    // A byte below 0x80 is ASCII and forms a sequence of one byte.
    if (b0 < 0x80) {
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        // The minimum code point rejects overlong forms: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9,
        // which is at least 0x80, so the length is 2; C0 80 gives 0, so it is refused.
        n = 2, min = 0x80, cp = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, min = 0x800, cp = b0 & 0x0Fu;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, cp = b0 & 0x07u;
    } else {
        // A continuation byte (10xxxxxx) or a byte from F8 up cannot start a sequence.
        return 0;
    }
    // A sequence cut short by the end of the string is invalid, not read past.
    if (i + n > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Every following byte must have the form 10xxxxxx, and each one adds six bits to the code
        // point.
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Overlong encodings, values past U+10FFFF and UTF-16 surrogate halves are all refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// Shows "-" when the machine has no known endpoint.
std::string Endpoint(const MachineStatus& m) {
    return m.endpoint ? EndpointText(*m.endpoint) : "-";
}

// A time ahead of `now`, when the clocks disagree, reads as "just now". For example, then=100 and
// now=112 give "12 s ago".
std::string Age(std::int64_t then, std::int64_t now) {
    const std::int64_t age = now - then;
    return age < 0 ? "just now" : std::to_string(age) + " s ago";
}

// Every page's head; the files it names carry their version, so a browser may keep them.
std::string Head() {
    // Leaves the head open: each caller closes it, and the machine page adds its refresh and
    // script tags there first.
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<meta name=\"theme-color\" content=\"#1d4ed8\" media=\"(prefers-color-scheme: light)\">"
           "<meta name=\"theme-color\" content=\"#161b22\" media=\"(prefers-color-scheme: dark)\">"
           "<title>vantoro-regserver</title><link rel=\"manifest\" href=\"" +
           AssetUrl("/admin/manifest.webmanifest") + "\"><link rel=\"icon\" href=\"" +
           AssetUrl("/admin/icons/icon.svg") +
           "\" type=\"image/svg+xml\"><link rel=\"apple-touch-icon\" href=\"" +
           AssetUrl("/admin/icons/apple-touch-icon.png") + "\"><link rel=\"stylesheet\" href=\"" +
           AssetUrl("/admin/app.css") + "\">";
}

}  // namespace

// Two lowercase digits per byte, high nibble first: "A\n" (0x41, 0x0A) becomes "410a".
std::string HexOf(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0F];
    }
    return hex;
}

// The inverse of HexOf. It accepts lowercase digits only, so any uppercase letter, other character
// or odd length gives nullopt. Empty input gives an empty string.
std::optional<std::string> BytesOfHex(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        for (const char c : hex.substr(i, 2)) {
            // Shifts the first digit into the high nibble: "4a" builds (4 << 4) | 10 = 0x4A.
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else {
                return std::nullopt;
            }
        }
        bytes += static_cast<char>(value);
    }
    return bytes;
}

// Walks the text one UTF-8 sequence at a time. Valid sequences of two to four bytes are copied as
// they are, and only single bytes are escaped or replaced.
std::string EscapeHtml(std::string_view text) {
    std::string out;
    // Reserves a quarter extra for the entities, which are longer than the characters they stand
    // for.
    out.reserve(text.size() + text.size() / 4);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Utf8Length(text, i);
        // An invalid byte becomes U+FFFD (EF BF BD) and only that one byte is skipped, so the next
        // byte is checked again as a possible lead byte.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        const char c = text[i++];
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // Control characters are shown, not obeyed.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += "\xEF\xBF\xBD";
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// The password-only form; a non-empty message appears escaped beneath it.
std::string RenderLoginPage(std::string_view message) {
    std::string page = Head();
    page +=
        "</head><body><main><h1>vantoro-regserver</h1>"
        "<form method=\"post\" action=\"/admin/login\" id=\"login\">"
        "<label for=\"password\">Password</label> "
        "<input type=\"password\" id=\"password\" name=\"password\" "
        "autocomplete=\"current-password\" required autofocus> "
        "<button type=\"submit\">Log in</button></form>";
    if (!message.empty()) {
        page +=
            "<p class=\"outcome\" id=\"outcome\" role=\"status\">" + EscapeHtml(message) + "</p>";
    }
    page += "</main></body></html>\n";
    return page;
}

// Posts name, password and an optional six-digit code to the same /admin/login action as the
// password-only form. Only the browser enforces the code pattern and the length limits.
std::string RenderOperatorLoginPage(std::string_view message) {
    std::string page = Head();
    page +=
        "</head><body><main><h1>vantoro-regserver</h1>"
        "<form method=\"post\" action=\"/admin/login\" id=\"login\">"
        "<p><label for=\"name\">Name</label> "
        "<input type=\"text\" id=\"name\" name=\"name\" autocomplete=\"username\" "
        "maxlength=\"64\" placeholder=\"admin\" autofocus></p>"
        "<p><label for=\"password\">Password</label> "
        "<input type=\"password\" id=\"password\" name=\"password\" "
        "autocomplete=\"current-password\" required></p>"
        "<p><label for=\"code\">Code</label> "
        "<input type=\"text\" id=\"code\" name=\"code\" autocomplete=\"one-time-code\" "
        "inputmode=\"numeric\" pattern=\"[0-9]{6}\" maxlength=\"6\"> "
        "<small>(only when your account has a second factor)</small></p>"
        "<button type=\"submit\">Log in</button></form>";
    if (!message.empty()) {
        page +=
            "<p class=\"outcome\" id=\"outcome\" role=\"status\">" + EscapeHtml(message) + "</p>";
    }
    page += "</main></body></html>\n";
    return page;
}

// Returns only the <tr> rows of the machines table, which the table body wraps and which can be
// sent alone when just the rows are refreshed.
std::string RenderMachineRows(const std::vector<MachineStatus>& machines, std::string_view csrf,
                              std::int64_t now, bool historyLinks,
                              const std::vector<std::string>& strips) {
    std::string rows;
    if (machines.empty()) {
        // One row spanning all seven columns keeps the table shape when there are no machines.
        return "<tr><td colspan=\"7\">No machine is registered.</td></tr>";
    }
    // The token is escaped once here and reused in every row's wake form.
    const std::string token = EscapeHtml(csrf);
    // Strips are used only when there is exactly one per machine; otherwise none is shown. Each
    // strip is inserted as markup, not escaped.
    const bool withStrips = strips.size() == machines.size();
    for (std::size_t i = 0; i < machines.size(); ++i) {
        const MachineStatus& m = machines[i];
        // The id appears escaped as visible text and as hex in data-id, the wake form and the
        // history link, so any id bytes survive the round trip through BytesOfHex.
        const std::string id = EscapeHtml(m.id);
        const std::string hex = HexOf(m.id);
        // On a phone each row is a card: "Last heard 12 s ago", the time itself only on a
        // wide screen.
        rows += "<tr data-id=\"" + hex + "\"><td class=\"id\">" + id + "</td><td>" +
                FormatUtc(m.registeredAt) + "</td><td>" + (m.ack ? "on" : "off") + "</td><td>" +
                EscapeHtml(Endpoint(m)) + "</td><td>" +
                (m.lastKeepAlive ? "<span class=\"ago\">" + Age(*m.lastKeepAlive, now) +
                                       "</span><span class=\"stamp\"> (" +
                                       FormatUtc(*m.lastKeepAlive) + ")</span>"
                                 : std::string("never")) +
                "</td><td class=\"" + (m.reachable ? "yes\">yes" : "no\">no") + "</td><td>";
        // Only reachable machines get a Wake button.
        if (m.reachable) {
            rows +=
                "<form method=\"post\" action=\"/admin/wake\" class=\"wake\">"
                "<input type=\"hidden\" name=\"csrf\" value=\"" +
                token + "\"><input type=\"hidden\" name=\"id\" value=\"" + hex +
                "\"><button type=\"submit\" class=\"wake\" aria-label=\"Wake " + id +
                "\">Wake</button></form>";
        }
        if (historyLinks) {
            rows += "<a class=\"history\" href=\"/admin/history?id=" + hex +
                    "\" aria-label=\"History of " + id + "\">History</a>";
        }
        if (withStrips) {
            rows += "<span class=\"strip-cell\">" + strips[i] + "</span>";
        }
        rows += "</td></tr>";
    }
    return rows;
}

// Filters by id prefix, then cuts one page. With 25 matches and perPage 10, pages = (25 + 9) / 10
// = 3; asking for page 7 clamps to 3, so first = 20 and the rows are 20 to 24.
MachinePage SelectMachines(const std::vector<MachineStatus>& all, std::string_view prefix,
                           std::size_t page, std::size_t perPage) {
    MachinePage out;
    out.prefix = std::string(prefix);
    // Holds pointers into `all`, so `all` must outlive this call, but the rows returned are
    // copies.
    std::vector<const MachineStatus*> matching;
    for (const MachineStatus& m : all) {
        if (std::string_view(m.id).starts_with(prefix)) {
            matching.push_back(&m);
        }
    }
    out.matching = matching.size();
    // Even with no match there is one (empty) page, so the clamp range below is never empty.
    out.pages = std::max<std::size_t>(1, (matching.size() + perPage - 1) / perPage);
    out.page = std::clamp<std::size_t>(page, 1, out.pages);
    const std::size_t first = (out.page - 1) * perPage;
    for (std::size_t i = first; i < matching.size() && i < first + perPage; ++i) {
        out.rows.push_back(*matching[i]);
    }
    return out;
}

// Asks the store for counts and one page of rows instead of loading every machine.
std::optional<MachinePage> SelectMachines(MachineLists& lists, std::string_view prefix,
                                          std::size_t page, std::size_t perPage) {
    const MachineLists::Turn turn = lists.Begin();
    // Without a turn on the lists it returns nullopt; ShowMachinesNow answers an empty result with
    // 503 "busy".
    if (!turn) {
        return std::nullopt;
    }
    MachinePage out;
    out.prefix = std::string(prefix);
    // Counted, and the page's first row found, by the store: only the page's rows are read.
    out.matching = lists.Count(out.prefix);
    out.pages = std::max<std::size_t>(1, (out.matching + perPage - 1) / perPage);
    // A page asked for past the end shows the last one.
    out.page = std::clamp<std::size_t>(page, 1, out.pages);
    // At gives the id at the page's offset among the matching ids. No match, or no id found there,
    // returns the counts with no rows.
    const std::optional<std::string> first =
        out.matching == 0 ? std::nullopt : lists.At(out.prefix, (out.page - 1) * perPage);
    if (!first) {
        return out;
    }
    // Reads up to perPage machines in store order from that id and stops at the first id without
    // the prefix.
    for (MachineStatus& m : lists.Read(*first, perPage).machines) {
        if (!std::string_view(m.id).starts_with(prefix)) {
            break;
        }
        out.rows.push_back(std::move(m));
    }
    return out;
}

namespace {

// A query value: unreserved characters as they are, every other byte as %HH.
std::string QueryValue(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

// The ampersand is written as &amp; because the URL sits in an HTML attribute. The prefix is
// encoded so it stays a single q value.
std::string PageLink(const MachinePage& page, std::size_t number, std::string_view text) {
    return "<a href=\"/admin/?q=" + QueryValue(page.prefix) +
           "&amp;page=" + std::to_string(number) + "\">" + std::string(text) + "</a>";
}

}  // namespace

// Renders the whole page through the vector overload, then inserts the filter form and page
// navigation just before the table tag, or at the end if that tag is missing. Previous and Next
// appear only where such a page exists, so page 1 of 3 shows only Next.
std::string RenderConsolePage(const MachinePage& page, std::string_view csrf,
                              std::string_view outcome, std::int64_t now, bool historyLinks) {
    std::string nav =
        "<form method=\"get\" action=\"/admin/\" class=\"filter\"><label>ID starts with "
        "<input type=\"search\" name=\"q\" value=\"" +
        EscapeHtml(page.prefix) +
        "\"></label> <button type=\"submit\">Filter</button></form>"
        "<p class=\"pages\">Page " +
        std::to_string(page.page) + " of " + std::to_string(page.pages) + " (" +
        std::to_string(page.matching) + " machines)";
    if (page.page > 1) {
        nav += " " + PageLink(page, page.page - 1, "Previous");
    }
    if (page.page < page.pages) {
        nav += " " + PageLink(page, page.page + 1, "Next");
    }
    nav += "</p>";
    std::string whole = RenderConsolePage(page.rows, csrf, outcome, now, historyLinks, page.strips);
    const std::size_t table = whole.find("<table id=\"machines\">");
    whole.insert(table == std::string::npos ? whole.size() : table, nav);
    return whole;
}

std::string RenderConsolePage(const std::vector<MachineStatus>& machines, std::string_view csrf,
                              std::string_view outcome, std::int64_t now, bool historyLinks,
                              const std::vector<std::string>& strips) {
    // ShowMachinesNow finds the h1 below by its exact text to add the audit link after it, and the
    // MachinePage overload finds the table tag, so both tags must keep their exact text.
    std::string page = Head();
    // Without script the page reloads itself; with it, app.js refreshes only the table.
    page +=
        "<noscript><meta http-equiv=\"refresh\" content=\"10\"></noscript>"
        "<script src=\"" +
        AssetUrl("/admin/app.js") +
        "\" defer></script></head><body><main>"
        "<form method=\"post\" action=\"/admin/logout\" class=\"logout\">"
        "<input type=\"hidden\" name=\"csrf\" value=\"" +
        EscapeHtml(csrf) +
        "\"><button type=\"submit\">Log out</button></form>"
        "<h1>vantoro-regserver</h1>";
    if (!outcome.empty()) {
        page +=
            "<p class=\"outcome\" id=\"outcome\" role=\"status\">" + EscapeHtml(outcome) + "</p>";
    }
    page +=
        "<table id=\"machines\"><thead><tr><th>ID</th><th>Registered</th><th>Ack</th>"
        "<th>Endpoint</th><th>Last keep-alive</th><th>Reachable</th><th></th></tr></thead>"
        "<tbody id=\"rows\">" +
        RenderMachineRows(machines, csrf, now, historyLinks, strips) +
        "</tbody></table>"
        "<p><a href=\"/admin/\" id=\"refresh\">Refresh</a> "
        "<span id=\"updated\">Updated " +
        FormatUtc(now) + "</span></p></main></body></html>\n";
    return page;
}

// Returns a state word and a message separated by a newline. The first row is taken as the latest
// wake. A back value starting with "yes" wins first; then exactly "no" or exactly "not yet"; any
// other value reports the result as not sent. For example, back "yes" with backAfter "42 s" gives
// "back\nCame back after 42 s.".
std::string LatestWakeState(const std::vector<WakeHistoryRow>& wakes) {
    if (wakes.empty()) {
        return "none\nNo wake yet.";
    }
    const WakeHistoryRow& w = wakes.front();
    if (w.back.starts_with("yes")) {
        return w.backAfter.empty() ? "back\nCame back."
                                   : "back\nCame back after " + w.backAfter + ".";
    }
    if (w.back == "no") {
        return "late\nNot back yet: 15 minutes have passed since the wake.";
    }
    if (w.back == "not yet") {
        return "waiting\nWake sent at " + w.asked + "; waiting for it to come back\u2026";
    }
    return "failed\nNot sent: " + w.result;
}

// The first strip is captioned as the last 24 hours and every later one as the last 7 days. Strips
// are inserted as markup, while every wake field is escaped.
std::string RenderHistoryPage(std::string_view id, const std::vector<WakeHistoryRow>& wakes,
                              const std::vector<std::string>& strips) {
    std::string page = Head();
    page +=
        "</head><body><main><p><a href=\"/admin/\" id=\"back\">All machines</a></p><h1>Wakes of "
        "<span class=\"id\">" +
        EscapeHtml(id) + "</span></h1>";
    if (!strips.empty()) {
        page += "<section id=\"strips\"><h2>Its days</h2>";
        for (std::size_t i = 0; i < strips.size(); ++i) {
            page += std::string("<figure class=\"strip-figure\"><figcaption>") +
                    (i == 0 ? "Last 24 hours" : "Last 7 days") + " (UTC)</figcaption>" + strips[i] +
                    "</figure>";
        }
        page +=
            "<p class=\"strip-legend\">Tall bar: reachable (keep-alives arriving, a wake can "
            "go out). Half bar: silent (registered, no keep-alive). Thin line: gone (not "
            "registered). Empty: no record. Each wake is a vertical mark, labelled with how "
            "long the machine took to come back.</p></section>";
    }
    page +=
        "<table id=\"history\"><thead><tr><th>Asked</th><th>By</th>"
        "<th>Result</th><th>Datagrams left</th><th>Came back</th></tr></thead><tbody>";
    if (wakes.empty()) {
        page += "<tr><td colspan=\"5\">No wake yet.</td></tr>";
    }
    for (const WakeHistoryRow& w : wakes) {
        page += "<tr><td>" + EscapeHtml(w.asked) + "</td><td>" + EscapeHtml(w.by) + "</td><td>" +
                EscapeHtml(w.result) + "</td><td>" + EscapeHtml(w.datagrams) + "</td><td>" +
                EscapeHtml(w.back) + "</td></tr>";
    }
    // ShowHistory looks for the last "</main>" and inserts the schedules section before it, so the
    // page must keep ending this way.
    page += "</tbody></table></main></body></html>\n";
    return page;
}

// Builds a section to be placed inside the history page. The csrf and hex id fields are built once
// and shared by each remove form and the add form.
std::string RenderSchedulesSection(std::string_view id, const std::vector<ScheduleRow>& rows,
                                   std::string_view csrf, std::string_view outcome) {
    const std::string hidden = "<input type=\"hidden\" name=\"csrf\" value=\"" + EscapeHtml(csrf) +
                               "\"><input type=\"hidden\" name=\"id\" value=\"" + HexOf(id) + "\">";
    std::string out =
        "<section id=\"schedules\"><h2>Schedules</h2><table id=\"schedule-list\"><thead><tr>"
        "<th>Number</th><th>Days</th><th>At</th><th>Zone</th><th>Next run (zone)</th>"
        "<th>Next run (UTC)</th><th></th></tr></thead><tbody>";
    if (rows.empty()) {
        out += "<tr><td colspan=\"7\">No schedule.</td></tr>";
    }
    for (const ScheduleRow& r : rows) {
        const std::string number = std::to_string(r.number);
        out += "<tr><td>" + number + "</td><td>" + EscapeHtml(r.days) + "</td><td>" +
               EscapeHtml(r.at) + "</td><td>" + EscapeHtml(r.zone) + "</td><td>" +
               EscapeHtml(r.nextHere) + "</td><td>" + EscapeHtml(r.nextUtc) +
               "</td><td><form method=\"post\" action=\"/admin/schedule/remove\">" + hidden +
               "<input type=\"hidden\" name=\"number\" value=\"" + number +
               "\"><button type=\"submit\">Remove</button></form></td></tr>";
    }
    out +=
        "</tbody></table><form method=\"post\" action=\"/admin/schedule/add\" "
        "id=\"schedule-add\">" +
        hidden + "<fieldset><legend>Days</legend>";
    // Every checkbox is named "day", so one submission can carry several day values.
    for (const std::string_view day : {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}) {
        out += "<label><input type=\"checkbox\" name=\"day\" value=\"" + std::string(day) + "\"> " +
               std::string(day) + "</label> ";
    }
    out +=
        "</fieldset><label>At (HH:MM) <input name=\"at\" pattern=\"[0-9]{2}:[0-9]{2}\" "
        "required></label> <label>Time zone <input name=\"zone\" placeholder=\"Europe/Berlin\" "
        "required></label> <button type=\"submit\">Add schedule</button></form>";
    if (!outcome.empty()) {
        out += "<p class=\"outcome\" id=\"schedule-outcome\" role=\"status\">" +
               EscapeHtml(outcome) + "</p>";
    }
    return out + "</section>";
}

// Lists entries in the order given, with times shown by FormatUtc and the other fields escaped; an
// empty list shows a single "Nothing yet." row.
std::string RenderAuditPage(const std::vector<AuditEntry>& entries) {
    std::string page = Head();
    page +=
        "</head><body><main><p><a href=\"/admin/\" id=\"back\">All machines</a></p>"
        "<h1>Audit log</h1><table id=\"audit\"><thead><tr><th>When</th><th>Who</th>"
        "<th>What</th><th>Detail</th></tr></thead><tbody>";
    if (entries.empty()) {
        page += "<tr><td colspan=\"4\">Nothing yet.</td></tr>";
    }
    for (const AuditEntry& e : entries) {
        page += "<tr><td>" + FormatUtc(e.at) + "</td><td>" + EscapeHtml(e.actor) + "</td><td>" +
                EscapeHtml(e.action) + "</td><td>" + EscapeHtml(e.detail) + "</td></tr>";
    }
    page += "</tbody></table></main></body></html>\n";
    return page;
}

}  // namespace vantoro::regserver
