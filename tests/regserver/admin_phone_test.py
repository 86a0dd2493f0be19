#!/usr/bin/python3
"""The web console on a phone: headless Chromium emulating a 390x844 touch screen.

The same server, certificates and stand-in controller as admin_browser_test.py (whose
helpers this imports). On the phone: no page scrolls sideways, each machine is a card with
its mark, "last heard" and a big Wake button, a Wake reached with the keyboard alone is
followed in place until the machine comes back, the manifest and its icons load, and no
page breaks its Content-Security-Policy. Screenshots at phone and desktop size are written
to SCREENSHOT_DIR, with the bytes and requests each page costs.

usage: admin_phone_test.py SERVER MAKE_CERTS SCREENSHOT_DIR
Exit 77 when Chromium or its driver is not installed.
"""

import os
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import admin_browser_test as shared  # noqa: E402
from admin_browser_test import check, fail, wait_for  # noqa: E402

# A long identifier with no place to break, and one with markup.
LONG = {"id": "workstation-basement-0123456", "kap": "Lg1Hf2Je3Kd4Lc5M",
        "wkp": "Nb6Ma7Pw8Oy9Qx0R", "akp": "Rw1Sv2Tu3Ut4Vs5W"}

# Kept across pages in the tab's session storage: any policy violation a page raises.
WATCH_POLICY = """
document.addEventListener("securitypolicyviolation", function (e) {
  const seen = JSON.parse(sessionStorage.getItem("violations") || "[]");
  seen.push(e.violatedDirective + " " + e.blockedURI + " " + location.pathname);
  sessionStorage.setItem("violations", JSON.stringify(seen));
});
"""

# Bytes and requests of the page as loaded: the document and everything it fetched.
WEIGHT = """
const nav = performance.getEntriesByType("navigation")[0];
const rest = performance.getEntriesByType("resource");
return [nav.transferSize + rest.reduce((sum, r) => sum + r.transferSize, 0), 1 + rest.length,
        rest.map(r => r.name)];
"""

# Every control a Tab can reach has a name a screen reader can say.
UNNAMED = """
const out = [];
for (const el of document.querySelectorAll("a[href], button, input:not([type=hidden])")) {
  const label = el.getAttribute("aria-label") || (el.labels && el.labels.length ?
      el.labels[0].textContent : "") || (el.tagName !== "INPUT" ? el.textContent : "");
  if (!label.trim() || el.tabIndex < 0) out.push(el.outerHTML.slice(0, 80));
}
return out;
"""

CARD = """
const tr = document.querySelector('#rows tr[data-id="' + arguments[0] + '"]');
if (!tr) return null;
const mark = tr.cells[5];
const button = tr.querySelector("button.wake");
const heard = tr.cells[4];
return {display: getComputedStyle(tr).display,
        width: tr.getBoundingClientRect().width,
        mark: getComputedStyle(mark, "::before").content + mark.textContent,
        heard: getComputedStyle(heard, "::before").content + heard.innerText,
        button: button ? button.getBoundingClientRect().height : 0};
"""


MINUTE = 60 * 1000
HOUR = 60 * MINUTE
DAY = 24 * HOUR


def write_past(db, machine, now):
    """A week of `machine` as the server keeps it: asleep and armed (registered, its card
    keeping it reachable) each night, withdrawn while in use by day, most mornings woken from
    the console, once silent for a while and once not back. Times are milliseconds."""
    reach = []
    wakes = []  # (asked, back after, or None for not back)
    today = now // DAY * DAY
    for days in range(8, -1, -1):
        day = today - days * DAY
        shift = (0, 12, -25, 5, 40, -10, 18, -3, 30)[days] * MINUTE
        reach.append((day - 80 * MINUTE + shift, "reachable"))
        if days == 4:
            reach += [(day + 2 * HOUR + 10 * MINUTE, "silent"), (day + 3 * HOUR, "reachable")]
        back = {7: 38, 6: 44, 5: 125, 2: 41, 1: 36}.get(days)
        asked = day + 7 * HOUR + 5 * MINUTE + shift // 3
        if back is not None:
            wakes.append((asked, back * 1000))
            reach.append((asked + back * 1000, "gone"))
        else:
            reach.append((day + 8 * HOUR + 15 * MINUTE + shift, "gone"))
        if days == 4:
            reach.append((day + 13 * HOUR, "reachable"))
            wakes.append((day + 13 * HOUR + 40 * MINUTE, None))
            reach.append((day + 16 * HOUR + 5 * MINUTE, "gone"))
    past = now - 20 * MINUTE  # everything well before the test's own events
    with sqlite3.connect(db) as store:
        store.executemany("INSERT INTO reach_history (machine, at, state) VALUES (?, ?, ?)",
                          [(machine, at, state) for at, state in reach if at < past])
        for asked, back in wakes:
            if asked + (back or 0) >= past:
                continue
            store.execute(
                "INSERT INTO wake_history (machine, requested_by, who, requested_at, result,"
                " message, sent, back_at, back_by) VALUES (?, 'operator', 'admin', ?, 'sent',"
                " ?, ?, ?, ?)",
                (machine, asked, "wake for %s sent to 198.51.100.44:40000 (3 datagrams, 1 s "
                 "apart)" % machine.decode(), ",".join(str(asked + i * 1000) for i in range(3)),
                 asked + back if back else None, "withdrawal" if back else None))
    store.close()


# Each shown label of the strips: its words, its size on the screen in CSS pixels, whether
# it lies inside its picture, and its box.
STRIP_LABELS = """
const out = [];
for (const t of document.querySelectorAll("svg.strip text")) {
  if (getComputedStyle(t).display === "none") continue;
  const svg = t.closest("svg").getBoundingClientRect();
  const r = t.getBoundingClientRect();
  out.push({text: t.textContent,
            px: parseFloat(getComputedStyle(t).fontSize) * svg.width / 1000,
            inside: r.left >= svg.left - 0.5 && r.right <= svg.right + 0.5 &&
                    r.top >= svg.top - 0.5 && r.bottom <= svg.bottom + 0.5,
            box: [r.left, r.top, r.right, r.bottom]});
}
return out;
"""


def check_strip_labels(driver, least, most, where):
    labels = driver.execute_script(STRIP_LABELS)
    check(len(labels) >= 10, "the %s history's strips have their labels: %r" % (where, labels))
    for label in labels:
        check(least <= label["px"] <= most and label["inside"],
              "on the %s, each strip label is %g to %g px and inside its strip: %r" %
              (where, least, most, label))
    for i, a in enumerate(labels):
        for b in labels[i + 1:]:
            apart = (a["box"][2] <= b["box"][0] or b["box"][2] <= a["box"][0] or
                     a["box"][3] <= b["box"][1] or b["box"][3] <= a["box"][1])
            check(apart, "on the %s, strip labels do not overlap: %r %r" % (where, a, b))


def overflow(driver, width=390):
    """How far the page is wider than a screen `width` wide (0: it does not scroll
    sideways). A phone's browser widens its window (innerWidth) to take in a page that is
    too wide, so the screen's own width is the measure, not innerWidth."""
    return driver.execute_script(
        "return Math.max(document.documentElement.scrollWidth, document.body.scrollWidth,"
        " window.innerWidth) - arguments[0];", width)


def weigh(driver, page):
    size, requests, names = driver.execute_script(WEIGHT)
    print("weight: %s %d bytes in %d requests %s" % (page, size, requests, names), flush=True)


def wake_state(driver, hex_id):
    return driver.execute_script(
        "const p = document.querySelector('#rows tr[data-id=\"' + arguments[0] + '\"] "
        ".wake-state'); return p ? [p.dataset.phase, p.textContent] : ['', ''];", hex_id)


def main():
    if len(sys.argv) != 4:
        fail("usage: admin_phone_test.py SERVER MAKE_CERTS SCREENSHOT_DIR")
    program, make_certs, shots = sys.argv[1:]
    if not (os.access(shared.CHROMIUM, os.X_OK) and os.access(shared.DRIVER, os.X_OK)):
        print("SKIP: chromium or chromium-driver is not installed")
        sys.exit(77)
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vantoro-admin-phone-")
    server = None
    drivers = []
    try:
        # desk-1 has a week behind it, so that its strips show a real week.
        server = shared.Server(program, make_certs, work,
                               past=lambda db: write_past(db, shared.DESK["id"].encode(),
                                                          int(time.time() * 1000)))
        base = "https://localhost:%d" % server.https_port
        for m in (shared.DESK, shared.LATE, LONG, shared.ODD):
            server.register(m)
        controller = shared.Controller(server.udp_port)
        for m in (shared.DESK, shared.LATE, LONG):
            controller.send_keep_alive(m)
        controller.collect(1.0)
        desk = shared.DESK["id"].encode().hex()

        answer, _ = server.request("GET", "/admin/")
        policy = answer.getheader("Content-Security-Policy") or ""
        directives = dict((d.strip().split(" ", 1) + [""])[:2] for d in policy.split(";"))
        check(directives.get("default-src") in ("'none'", "'self'") and
              directives.get("manifest-src") == "'self'" and
              directives.get("img-src") == "'self'" and "unsafe-inline" not in policy and
              "http" not in policy, "the policy allows only the server's own files: " + policy)

        home = os.path.join(work, "home")
        os.mkdir(home)
        shared.trust_ca(home, os.path.join(server.certs, "ca.pem"))
        phone = shared.make_driver(home, javascript=True, phone=True)
        drivers.append(phone)
        phone.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH_POLICY})
        shared.login(phone, base, shared.PASSWORD)
        screen = phone.execute_script("return [window.innerWidth, window.innerHeight, "
                                      "navigator.maxTouchPoints > 0];")
        check(screen == [390, 844, True], "the browser is a 390x844 touch screen: %r" % screen)
        check(overflow(phone) <= 0, "the login page does not scroll sideways")
        wait_for("the machine cards", lambda: phone.find_elements(By.ID, "machines"), 10)
        wait_for("desk-1's card", lambda: phone.execute_script(CARD, desk), 10)
        weigh(phone, "list")

        # The list: cards that fit, each with its mark, when last heard and a big Wake.
        check(overflow(phone) <= 0, "the list does not scroll sideways (%d px over)" %
              overflow(phone))
        card = phone.execute_script(CARD, desk)
        check(card["display"] == "grid" and card["width"] <= 390,
              "each machine is a card as wide as the screen at most: %r" % card)
        check(card["mark"] == '"\u25cf\u00a0reachable:\u00a0"yes',
              "desk-1's mark is a filled dot and a word: %r" % card["mark"])
        odd = phone.execute_script(CARD, shared.ODD["id"].encode().hex())
        check(odd["mark"] == '"\u25cb\u00a0reachable:\u00a0"no' and odd["button"] == 0,
              "the asleep machine's mark is a hollow dot and a word, without Wake: %r" % odd)
        heard = card["heard"].split('"')
        check(heard[1] == "Last heard " and
              ((heard[2].endswith(" s ago") and heard[2][:-len(" s ago")].isdigit()) or
               heard[2] == "just now"),
              "the card says when it was last heard: %r" % card["heard"])
        check(card["button"] >= 44, "the Wake button is %.0f px tall (44 at least)" %
              card["button"])
        check(phone.execute_script(UNNAMED) == [],
              "every control has a name: %r" % phone.execute_script(UNNAMED))

        # Keyboard only: Tab from the top reaches desk-1's Wake; Enter sends it.
        phone.execute_script("document.activeElement.blur(); window.scrollTo(0, 0);"
                             "window.vantoroMark = 'same page';")
        visited = []
        for _ in range(40):
            ActionChains(phone).send_keys(Keys.TAB).perform()
            here = phone.execute_script(
                "const e = document.activeElement; const tr = e.closest('tr');"
                "return e.tagName + (e.className ? '.' + e.className : '') +"
                " (tr ? '@' + tr.dataset.id : '');")
            visited.append(here)
            if here == "BUTTON.wake@" + desk:
                break
        check(visited[-1] == "BUTTON.wake@" + desk and "INPUT" in visited and
              "BUTTON" in visited, "Tab reaches desk-1's Wake past the logout and the filter: "
              "%r" % visited)
        controller.received.clear()
        ActionChains(phone).send_keys(Keys.ENTER).perform()
        said = wait_for("the wake to be sent", lambda: wake_state(phone, desk)[0] == "waiting" and
                        wake_state(phone, desk), 10)
        check(said[1].startswith("Wake sent") and
              shared.DESK["id"] in phone.find_element(By.ID, "outcome").text,
              "the card shows the wake sent, the page where it went: %r" % said)
        controller.collect(2.5)
        check(controller.count(shared.DESK["wkp"]) >= 2, "desk-1's wake pattern arrived")
        # The live list keeps the keyboard's place.
        time.sleep(6)
        check(phone.execute_script("return document.activeElement.matches("
                                   "'tr[data-id=\"' + arguments[0] + '\"] button.wake');", desk),
              "after the list refreshed, the focus is still on desk-1's Wake")

        # desk-1 resumes: its client withdraws and registers again.
        _, text = server.request("POST", "/wowinfo.php", ("RID=" + shared.DESK["id"]).encode(),
                                 {"Content-Type": "application/x-www-form-urlencoded"})
        check(text.strip() == "Success", "desk-1 withdraws after resuming")
        server.register(shared.DESK)
        controller.send_keep_alive(shared.DESK)
        said = wait_for("desk-1 to come back", lambda: wake_state(phone, desk)[0] == "back" and
                        wake_state(phone, desk), 20)
        check(said[1].startswith("Came back after ") and said[1].endswith(" s."),
              "the card says it came back and after how long: %r" % said)
        check(phone.execute_script("return window.vantoroMark;") == "same page",
              "all without a reload")
        phone.execute_script("document.activeElement.blur(); window.scrollTo(0, 0);")
        phone.save_screenshot(os.path.join(shots, "phone-list.png"))

        # A hidden tab asks the server nothing; shown again, it refreshes at once.
        count = ("return performance.getEntriesByType('resource')"
                 ".filter(e => e.name.includes('/admin/rows')).length;")
        phone.execute_script("Object.defineProperty(document, 'hidden', {value: true, "
                             "configurable: true});"
                             "document.dispatchEvent(new Event('visibilitychange'));")
        before = phone.execute_script(count)
        time.sleep(11)
        after = phone.execute_script(count)
        phone.execute_script("delete document.hidden;"
                             "document.dispatchEvent(new Event('visibilitychange'));")
        shown = wait_for("a refresh once shown", lambda: phone.execute_script(count) > after, 3)
        check(before == after and shown, "no refresh while the tab is hidden (%d, %d), one as "
              "soon as it is shown" % (before, after))

        # A tap on another card's Wake is answered in that card.
        late = shared.LATE["id"].encode().hex()
        controller.send_keep_alive(shared.LATE)
        controller.collect(0.5)
        shared.click_wake(phone, shared.LATE["id"])
        said = wait_for("late-2's wake", lambda: wake_state(phone, late)[0] == "waiting" and
                        wake_state(phone, late), 10)
        check(said[1].startswith("Wake sent"), "a tapped Wake is followed in its card: %r" % said)
        phone.execute_script("document.activeElement.blur(); document.querySelector("
                             "'#rows tr[data-id=\"' + arguments[0] + '\"]').scrollIntoView();",
                             late)
        phone.save_screenshot(os.path.join(shots, "phone-list-waiting.png"))

        # The other pages fit the phone too.
        phone.get(base + "/admin/history?id=" + desk)
        wait_for("desk-1's history", lambda: phone.find_elements(By.ID, "history"), 10)
        weigh(phone, "history")
        check(overflow(phone) <= 0, "the history page does not scroll sideways")
        check(phone.execute_script(UNNAMED) == [],
              "every control of the history page has a name: %r" %
              phone.execute_script(UNNAMED))
        check_strip_labels(phone, 11, 14, "phone")
        phone.save_screenshot(os.path.join(shots, "phone-history.png"))
        phone.get(base + "/admin/audit")
        wait_for("the audit log", lambda: phone.find_elements(By.ID, "audit"), 10)
        weigh(phone, "audit")
        check(overflow(phone) <= 0, "the audit page does not scroll sideways")

        # Dark and light follow the system.
        phone.get(base + "/admin/")
        wait_for("the machine cards", lambda: phone.execute_script(CARD, desk), 10)
        light = phone.execute_script("return getComputedStyle(document.body).backgroundColor;")
        phone.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        dark = phone.execute_script("return getComputedStyle(document.body).backgroundColor;")
        check(light == "rgb(244, 245, 247)" and dark == "rgb(13, 17, 23)",
              "the colours follow the system's light and dark: %s, %s" % (light, dark))
        phone.save_screenshot(os.path.join(shots, "phone-list-dark.png"))
        phone.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

        # Installable: the manifest the page names, and each of its icons, load.
        found = phone.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const link = document.querySelector('link[rel=manifest]');
            fetch(link.href).then(r => r.json()).then(async m => {
              const icons = [];
              for (const icon of m.icons) {
                const img = new Image();
                img.src = new URL(icon.src, link.href).href;
                try { await img.decode(); } catch (e) { /* left at 0x0 */ }
                icons.push([icon.src, icon.sizes, img.naturalWidth + "x" + img.naturalHeight]);
              }
              const touch = new Image();
              touch.src = document.querySelector('link[rel=apple-touch-icon]').href;
              try { await touch.decode(); } catch (e) { /* left at 0x0 */ }
              done([m.display, m.theme_color, m.start_url, m.scope, icons,
                    touch.naturalWidth, document.querySelector('meta[name=theme-color]')
                    .content]);
            }).catch(e => done(String(e)));
            """)
        check(isinstance(found, list) and found[:4] == ["standalone", "#1d4ed8", "/admin/",
                                                        "/admin/"],
              "the manifest opens /admin/ standalone with a theme colour: %r" % (found,))
        icons = found[4]
        check(["192x192", "512x512"] == [i[1] for i in icons if i[1] != "any"] and
              all(i[2] == i[1] for i in icons if i[1] != "any") and
              all(i[2] != "0x0" for i in icons) and found[5] == 180 and found[6] == "#1d4ed8",
              "its PNG icons load at their stated sizes, the SVG and the touch icon too: %r" %
              (found[4:],))

        # Desktop: the same pages as a table, still within the window.
        desktop = shared.make_driver(home, javascript=True, size=(1280, 860))
        drivers.append(desktop)
        desktop.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH_POLICY})
        shared.login(desktop, base, shared.PASSWORD)
        desktop_width = desktop.execute_script("return window.innerWidth;")
        wait_for("the machine table", lambda: desktop.execute_script(CARD, desk), 10)
        check(desktop.execute_script(CARD, desk)["display"] == "table-row" and
              overflow(desktop, desktop_width) <= 0, "at desktop width the list is a table that fits")
        desktop.save_screenshot(os.path.join(shots, "desktop-list.png"))
        desktop.get(base + "/admin/history?id=" + desk)
        wait_for("desk-1's history", lambda: desktop.find_elements(By.ID, "history"), 10)
        check(overflow(desktop, desktop_width) <= 0, "the desktop history fits its window")
        check_strip_labels(desktop, 11, 16, "desktop")
        desktop.save_screenshot(os.path.join(shots, "desktop-history.png"))

        # No page broke the policy, and nothing else went wrong in either browser.
        for driver in (phone, desktop):
            seen = driver.execute_script("return sessionStorage.getItem('violations');")
            logs = driver.get_log("browser")
            policy_logs = [e for e in logs if "Content Security Policy" in e.get("message", "")]
            severe = [e for e in logs if e.get("level") == "SEVERE" and
                      e.get("source") != "network"]
            check(seen is None and policy_logs == [] and severe == [],
                  "no policy violation or script error: %r %r %r" % (seen, policy_logs, severe))
        # The check above can fail: an inline style is reported like any violation.
        phone.execute_script("const s = document.createElement('style');"
                             "s.textContent = 'body{}'; document.head.append(s);")
        seen = wait_for("the planted violation", lambda: phone.execute_script(
            "return sessionStorage.getItem('violations');"), 5)
        check("style-src" in seen, "a planted inline style is caught as a violation: " + seen)
    finally:
        shared.tear_down(drivers, server, work)
    print("PASS")


if __name__ == "__main__":
    main()
