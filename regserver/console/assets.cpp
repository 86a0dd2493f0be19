/*
 * Holds the admin console's static files (a script, a stylesheet, a web manifest and embedded
 * icons) as constant text and gives them cache-busting URLs. `AssetVersion` hashes all of those
 * bytes into a 16-digit hex tag, and `AssetUrl` appends that tag as `?v=`. `AssetCaching` lets a
 * request be cached for a year only when its query carries the current tag. `FindConsoleAsset`
 * maps a request path to its bytes and content type. A change to any asset therefore changes the
 * URLs the pages name, so browsers fetch the new copy rather than a cached one.
 */
#include "regserver/console/assets.h"

#include <cstdint>

namespace vantoro::regserver {

// The script works on the element with id `rows`. Every five seconds while the tab is visible it
// refetches `/admin/rows` with the page's query string and swaps the rows in, keeping keyboard
// focus and any wake status shown. A refresh that lands while a pointer is down is dropped, so the
// click is not lost. A submitted wake form is posted with `live=1` instead; an answer whose first
// line is `sent` starts polling `/admin/wake-state` every three seconds, for up to sixteen
// minutes. Each poll answer is a phase line, then a message. Any 401 sends the page to `/admin/`,
// and a hidden tab stops both timers.
std::string_view AdminScript() {
    return R"js("use strict";
// The console's live parts: the machine list refreshes itself while the tab is shown, and
// a Wake pressed here is sent in the background and followed until the machine is back.
// Every page works without this file: the list then reloads itself and Wake posts its form.
(function () {
  const rows = document.getElementById("rows");
  if (!rows) return;
  const updated = document.getElementById("updated");
  const REFRESH_MS = 5000;
  const FOLLOW_MS = 3000;
  // A little longer than the server's 15 minutes for a machine to come back.
  const FOLLOW_FOR_MS = 16 * 60 * 1000;
  const wakes = new Map();  // machine (hex) -> { text, phase, since }
  let refreshTimer = 0;
  let followTimer = 0;
  let pressing = false;

  function card(hex) {
    for (const tr of rows.rows) if (tr.dataset.id === hex) return tr;
    return null;
  }

  function show(hex) {
    const tr = card(hex);
    const wake = wakes.get(hex);
    if (!tr || !wake) return;
    let out = tr.querySelector(".wake-state");
    if (!out) {
      out = document.createElement("p");
      out.className = "wake-state";
      out.setAttribute("role", "status");
      tr.cells[tr.cells.length - 1].append(out);
    }
    out.textContent = wake.text;
    out.dataset.phase = wake.phase;
  }

  // The page's outcome line, as the form's answer would show it.
  function outcome(text) {
    let line = document.getElementById("outcome");
    if (!line) {
      line = document.createElement("p");
      line.id = "outcome";
      line.className = "outcome";
      line.setAttribute("role", "status");
      document.querySelector("h1").after(line);
    }
    line.textContent = text;
  }

  function loggedOut(answer) {
    if (answer.status !== 401) return false;
    window.location.assign("/admin/");
    return true;
  }

  async function refresh() {
    try {
      const answer = await fetch("/admin/rows" + window.location.search,
                                 { credentials: "same-origin", cache: "no-store" });
      if (loggedOut(answer) || !answer.ok) return;
      const html = await answer.text();
      // Swapping the list between a press and its click would lose the click.
      if (pressing) return;
      // Keyboard users keep their place: the same control of the same machine.
      const focused = document.activeElement;
      const tr = focused && rows.contains(focused) ? focused.closest("tr") : null;
      const place = tr ? { hex: tr.dataset.id, tag: focused.tagName.toLowerCase() } : null;
      rows.innerHTML = html;
      for (const hex of wakes.keys()) show(hex);
      const again = place && card(place.hex);
      const target = again && again.querySelector(place.tag);
      if (target) target.focus();
      if (updated) {
        updated.textContent = "Updated " + new Date().toISOString().replace("T", " ").slice(0, 19) + " UTC";
      }
    } catch (e) { /* the server is away; try again next time */ }
  }

  function schedule() {
    clearTimeout(refreshTimer);
    if (document.hidden) return;
    refreshTimer = setTimeout(async function () { await refresh(); schedule(); }, REFRESH_MS);
  }

  function waiting(wake) {
    return wake.phase === "waiting" && Date.now() - wake.since <= FOLLOW_FOR_MS;
  }

  // Asks how each wake sent from this page is doing until it has an answer; one round at a
  // time (a wake sent during a round is asked for at the next).
  let following = false;
  async function follow() {
    clearTimeout(followTimer);
    if (following) return;
    following = true;
    try {
      for (const [hex, wake] of wakes) {
        if (!waiting(wake)) continue;
        const answer = await fetch("/admin/wake-state?id=" + encodeURIComponent(hex),
                                   { credentials: "same-origin", cache: "no-store" });
        if (loggedOut(answer)) return;
        if (!answer.ok) continue;
        const text = await answer.text();
        const cut = text.indexOf("\n");
        if (cut < 0) continue;
        wake.phase = text.slice(0, cut);
        wake.text = text.slice(cut + 1);
        show(hex);
      }
    } catch (e) {
      /* the server is away; asked again next time */
    } finally {
      following = false;
    }
    if (!document.hidden && [...wakes.values()].some(waiting)) {
      followTimer = setTimeout(follow, FOLLOW_MS);
    }
  }

  async function wake(form) {
    const hex = form.elements.namedItem("id").value;
    const body = new URLSearchParams(new FormData(form));
    body.set("live", "1");
    wakes.set(hex, { text: "Sending the wake\u2026", phase: "sending", since: Date.now() });
    show(hex);
    let said = "";
    let sent = false;
    try {
      const answer = await fetch(form.action, { method: "POST", body: body,
                                                credentials: "same-origin", cache: "no-store" });
      const text = await answer.text();
      if (answer.ok) {
        const cut = text.indexOf("\n");
        sent = text.slice(0, cut) === "sent";
        said = text.slice(cut + 1);
      } else {
        // A refusal page: its message.
        const page = new DOMParser().parseFromString(text, "text/html");
        const line = page.getElementById("outcome");
        said = line ? line.textContent : "The wake was refused (" + answer.status + ").";
      }
    } catch (e) {
      said = "The server did not answer; the wake may not have gone out.";
    }
    outcome(said);
    wakes.set(hex, sent
      ? { text: "Wake sent; waiting for it to come back\u2026", phase: "waiting", since: Date.now() }
      : { text: said, phase: "failed", since: Date.now() });
    show(hex);
    if (sent) follow();
  }

  rows.addEventListener("submit", function (event) {
    const form = event.target;
    if (!form.matches("form.wake")) return;
    event.preventDefault();
    wake(form);
  });
  rows.addEventListener("pointerdown", function () { pressing = true; });
  document.addEventListener("pointerup", function () {
    setTimeout(function () { pressing = false; }, 0);
  });
  document.addEventListener("pointercancel", function () { pressing = false; });
  document.addEventListener("visibilitychange", function () {
    if (document.hidden) {
      clearTimeout(refreshTimer);
      clearTimeout(followTimer);
      return;
    }
    refresh();
    schedule();
    follow();
  });
  schedule();
})();
)js";
}

// Colours come from custom properties, replaced as a set under a dark colour scheme. Below about
// 48em each table row becomes a card. Each cell then gets a label through `::before`, chosen by
// its column position in the machines, history, schedule-list and audit tables, so reordering a
// table's columns means reordering these labels too. The wake-state colours key on the phase
// values the script writes into `data-phase`.
std::string_view AdminStyle() {
    return R"css(:root {
  color-scheme: light dark;
  --bg: #f4f5f7; --card: #fff; --text: #1b1f24; --muted: #57606a; --line: #d0d7de;
  --accent: #1d4ed8; --on-accent: #fff; --up: #116329; --down: #a40e26;
  --note: #fff8c5; --note-line: #d4a72c;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #0d1117; --card: #161b22; --text: #e6edf3; --muted: #9198a1; --line: #30363d;
    --accent: #6ea0ff; --on-accent: #0d1117; --up: #3fb950; --down: #ff7b72;
    --note: #2d2a12; --note-line: #9e6a03;
  }
}
* { box-sizing: border-box; }
body { font-family: system-ui, sans-serif; margin: 0; background: var(--bg); color: var(--text);
       line-height: 1.45; }
main { max-width: 75rem; margin: 0 auto; padding: 1rem; }
h1 { font-size: 1.4rem; margin: 0.5rem 0 1rem; overflow-wrap: anywhere; }
h2 { font-size: 1.15rem; }
a { color: var(--accent); }
p { overflow-wrap: anywhere; }
button, input { font: inherit; color: inherit; }
button { min-height: 44px; padding: 0.4rem 1rem; border: 1px solid var(--line); border-radius: 0.5rem;
         background: var(--card); cursor: pointer; }
input:not([type]), input[type=text], input[type=search], input[type=password] {
  min-height: 44px; max-width: 100%; padding: 0.4rem 0.6rem; border: 1px solid var(--line);
  border-radius: 0.5rem; background: var(--card); }
input[type=checkbox] { width: 1.25rem; height: 1.25rem; vertical-align: middle; }
:focus-visible { outline: 3px solid var(--accent); outline-offset: 2px; }
form p, form label { display: inline-block; margin: 0.25rem 0; }
fieldset { border: 1px solid var(--line); border-radius: 0.5rem; }
fieldset label { min-height: 44px; padding: 0.4rem 0.5rem 0.4rem 0; }
svg { max-width: 100%; height: auto; }
/* The reachability strips: a day or a week per machine, drawn by the server. */
.strip { display: block; max-width: 60em; }
.strip text { fill: currentColor; }
/* Label sizes are in the drawing's units (1000 across): about 13 px on a wide screen. */
.strip text.strip-label { font-size: 14px; }
@media (max-width: 47.99em) {
  .strip text.strip-label { font-size: 22px; }
  /* A wake's label that would overlap its neighbour's at this size; its mark stays. */
  .strip text.strip-label-roomy { display: none; }
}
/* A phone: the strip is some 360 px wide, so its labels are drawn larger to read at ~12 px. */
@media (max-width: 34.99em) { .strip text.strip-label { font-size: 32px; } }
.strip-cell { display: inline-block; width: 12em; vertical-align: middle; margin-left: 0.5em; }
.strip-figure { margin: 0.5em 0 1em 0; }
table { border-collapse: collapse; margin-top: 1em; width: 100%; background: var(--card); }
th, td { border: 1px solid var(--line); padding: 0.4em 0.7em; text-align: left; vertical-align: top;
         overflow-wrap: break-word; }
td.id { overflow-wrap: anywhere; }
#machines td:last-child { white-space: nowrap; }
th { background: var(--bg); }
td.yes { color: var(--up); font-weight: bold; }
td.no { color: var(--down); }
/* Reachable or not is told by a shape and a word, never by colour alone. */
td.yes::before { content: "\25CF\00A0"; }
td.no::before { content: "\25CB\00A0"; }
.id { font-family: ui-monospace, monospace; }
.stamp, .pages, #updated { color: var(--muted); }
.outcome { background: var(--note); border: 1px solid var(--note-line); border-radius: 0.5rem;
           padding: 0.5em 0.75em; }
form.logout { float: right; margin-left: 1rem; }
form.filter { display: flex; flex-wrap: wrap; gap: 0.5rem; align-items: end; }
form.filter label { display: flex; flex-direction: column; flex: 1 1 12rem; max-width: 24rem; }
.pages a, #refresh, #back, #audit-link, a.history { display: inline-block; min-height: 44px;
  padding: 0.6rem 0.25rem; }
form.wake { display: inline; }
button.wake { background: var(--accent); border-color: var(--accent); color: var(--on-accent);
              font-weight: bold; min-width: 6rem; }
.wake-state { margin: 0.4rem 0 0; font-weight: bold; }
.wake-state[data-phase=back] { color: var(--up); }
.wake-state[data-phase=late], .wake-state[data-phase=failed] { color: var(--down); }

/* A phone: each row is a card, each cell says what it is. */
@media (max-width: 47.99em) {
  main { padding: 0.75rem; }
  table, tbody, tr, td { display: block; width: 100%; }
  table { background: none; margin-top: 0.5rem; }
  thead { position: absolute; width: 1px; height: 1px; overflow: hidden; clip-path: inset(50%); }
  tr { background: var(--card); border: 1px solid var(--line); border-radius: 0.75rem;
       padding: 0.75rem; margin-bottom: 0.75rem; }
  td { border: 0; padding: 0.15rem 0; overflow-wrap: anywhere; }
  td::before { color: var(--muted); font-weight: normal; }
  #machines tr { display: grid; grid-template-columns: minmax(0, 1fr) auto; gap: 0.2rem 0.75rem; }
  #machines td { grid-column: 1 / -1; font-size: 0.9rem; }
  #machines td.id { grid-column: 1; grid-row: 1; font-size: 1.1rem; font-weight: bold; }
  #machines td.yes, #machines td.no, #machines td:last-child { font-size: 1rem; }
  #machines td.yes, #machines td.no { grid-column: 2; grid-row: 1; width: auto; }
  #machines td.yes::before { content: "\25CF\00A0reachable:\00A0"; color: inherit; }
  #machines td.no::before { content: "\25CB\00A0reachable:\00A0"; color: inherit; }
  #machines td:nth-child(2)::before { content: "Registered "; }
  #machines td:nth-child(3)::before { content: "Ack "; }
  #machines td:nth-child(4)::before { content: "Endpoint "; }
  #machines td:nth-child(5)::before { content: "Last heard "; }
  #machines td:nth-child(5) .stamp { display: none; }
  #machines td:last-child { display: flex; flex-wrap: wrap; align-items: center; gap: 0.5rem 1rem;
                            margin-top: 0.5rem; white-space: normal; }
  #machines form.wake { flex: 1 1 auto; }
  #machines button.wake { width: 100%; min-height: 48px; }
  #machines .wake-state { flex-basis: 100%; }
  #machines .strip-cell { flex-basis: 100%; width: auto; margin: 0; }
  #history td:nth-child(1)::before { content: "Asked "; }
  #history td:nth-child(2)::before { content: "By "; }
  #history td:nth-child(3)::before { content: "Result "; }
  #history td:nth-child(4)::before { content: "Datagrams "; }
  #history td:nth-child(5)::before { content: "Came back "; }
  #schedule-list td:nth-child(1)::before { content: "Number "; }
  #schedule-list td:nth-child(2)::before { content: "Days "; }
  #schedule-list td:nth-child(3)::before { content: "At "; }
  #schedule-list td:nth-child(4)::before { content: "Zone "; }
  #schedule-list td:nth-child(5)::before { content: "Next run "; }
  #schedule-list td:nth-child(6)::before { content: "In UTC "; }
  #audit td:nth-child(1)::before { content: "When "; }
  #audit td:nth-child(2)::before { content: "Who "; }
  #audit td:nth-child(3)::before { content: "What "; }
  #audit td:nth-child(4)::before { content: "Detail "; }
  #machines td[colspan]::before, #history td[colspan]::before,
  #schedule-list td[colspan]::before, #audit td[colspan]::before { content: none; }
}
)css";
}

// Start URL and scope are `/admin/`, the same path the session cookie is limited to. `standalone`
// lets the console open like an app. Its icon URLs carry no `?v=` tag, so `AssetCaching` would
// answer them with `no-store`. Editing this text changes the asset tag.
std::string_view AdminManifest() {
    return R"json({
  "name": "vantoro-regserver console",
  "short_name": "Vantoro",
  "description": "Wake your machines over the internet.",
  "start_url": "/admin/",
  "scope": "/admin/",
  "display": "standalone",
  "background_color": "#1d4ed8",
  "theme_color": "#1d4ed8",
  "icons": [
    { "src": "/admin/icons/icon-192.png", "sizes": "192x192", "type": "image/png", "purpose": "any maskable" },
    { "src": "/admin/icons/icon-512.png", "sizes": "512x512", "type": "image/png", "purpose": "any maskable" },
    { "src": "/admin/icons/icon.svg", "sizes": "any", "type": "image/svg+xml" }
  ]
}
)json";
}

// The tag every versioned console URL carries; it changes whenever any asset's bytes change.
std::string_view AssetVersion() {
    // Computed once, on the first call, from the bytes of all seven assets in a fixed order; a
    // function-local static runs that first computation only once, even across threads.
    static const std::string version = [] {
        // FNV-1a: a change to any file changes the URLs the pages name.
        std::uint64_t hash = 14695981039346656037u;
        // Includes `apple-touch-icon.png`, which the manifest does not list, so a change to it
        // still changes the tag.
        for (const std::string_view bytes :
             {AdminScript(), AdminStyle(), AdminManifest(), EmbeddedIcon("icon-192.png"),
              EmbeddedIcon("icon-512.png"), EmbeddedIcon("apple-touch-icon.png"),
              EmbeddedIcon("icon.svg")}) {
            for (const char c : bytes) {
                // Each byte is XORed in, then the value is multiplied by the FNV prime, wrapping
                // modulo 2^64.
                hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
            }
        }
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        // Sixteen nibbles, most significant first, with leading zeros kept: a hash of `0x1f` gives
        // fifteen zeros and then `f`... more precisely, fourteen zeros followed by `1f`.
        for (int shift = 60; shift >= 0; shift -= 4) {
            out += kDigits[(hash >> shift) & 0xF];
        }
        return out;
    }();
    // A view of the static string, valid for the whole run of the program.
    return version;
}

// For example, `/admin/app.css` becomes `/admin/app.css?v=` followed by the sixteen hex digits; a
// path that already has a query would get a second `?`.
std::string AssetUrl(std::string_view path) {
    return std::string(path) + "?v=" + std::string(AssetVersion());
}

// Takes the request target with its query, unlike `FindConsoleAsset`'s path.
std::string_view AssetCaching(std::string_view target) {
    // Only an exact match, from the first `?` onward, with `?v=` plus the current tag is
    // cacheable. `/admin/app.js?v=` plus the current tag gets a year and `immutable`. No query, a
    // stale tag after an upgrade, or any extra parameter gets `no-store`, so an old page never
    // pins old bytes.
    const std::size_t query = target.find('?');
    return query != std::string_view::npos &&
                   target.substr(query) == "?v=" + std::string(AssetVersion())
               ? "max-age=31536000, immutable"
               : "no-store";
}

// `path` is matched whole, so a path still carrying `?v=` matches nothing. The three text assets
// have fixed names; anything else must sit under `/admin/icons/`.
std::optional<ConsoleAsset> FindConsoleAsset(std::string_view path) {
    if (path == "/admin/app.js") {
        return ConsoleAsset{"text/javascript; charset=utf-8", AdminScript()};
    }
    if (path == "/admin/app.css") {
        return ConsoleAsset{"text/css; charset=utf-8", AdminStyle()};
    }
    if (path == "/admin/manifest.webmanifest") {
        return ConsoleAsset{"application/manifest+json", AdminManifest()};
    }
    // Any path outside this prefix is not a console asset.
    constexpr std::string_view kIcons = "/admin/icons/";
    if (!path.starts_with(kIcons)) {
        return std::nullopt;
    }
    // The rest of the path is the icon's file name, looked up as it is in the embedded set.
    const std::string_view name = path.substr(kIcons.size());
    const std::string_view bytes = EmbeddedIcon(name);
    // Empty bytes mean there is no such icon.
    if (bytes.empty()) {
        return std::nullopt;
    }
    // Only the extension decides: `.svg` is served as SVG and any other name as PNG.
    return ConsoleAsset{name.ends_with(".svg") ? "image/svg+xml" : "image/png", bytes};
}

}  // namespace vantoro::regserver
