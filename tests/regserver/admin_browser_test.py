#!/usr/bin/python3
"""The web console in a real browser: headless Chromium driven through chromedriver.

The server runs on loopback with a certificate from a CA made for this run; the browser
trusts that CA through an NSS database in a home directory of its own. Machines are
registered over HTTPS like a client does and made reachable with real keep-alive
datagrams over loopback UDP, so every row the browser sees comes from the server's own
state.

usage: admin_browser_test.py SERVER MAKE_CERTS SCREENSHOT.png
Exit 77 when Chromium or its driver is not installed.
"""

import base64
import hashlib
import hmac
import datetime
import http.client
import json
import os
import pwd
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
from zoneinfo import ZoneInfo

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"

PASSWORD = "correct horse battery"
# Distinct patterns, so every datagram can be told apart.
DESK = {"id": "desk-1", "kap": "Kq7Wm3Xp9Lr2Tn5V", "wkp": "Wd4Hs8Jf1Gb6Nc0M",
        "akp": "Ay2Bx3Cw4Dv5Eu6F"}
LATE = {"id": "late-2", "kap": "Pa1Sb2Dc3Fd4Ge5H", "wkp": "Qt9Rs8Ur7Vq6Wp5X",
        "akp": "Mn3Bv4Cx5Zl6Kj7H"}
# Markup in an identifier must reach the page as text.
ODD = {"id": "nas<b>x</b>\"'", "kap": "Za1Yb2Xc3Wd4Ve5U", "wkp": "Uu6Tt7Ss8Rr9Qq0P",
       "akp": None}


# The browser in use, whose page a failure shows.
SHOWN = []

# A wrong name, password or code: one answer for all.
WRONG = "Wrong name, password or code (a code serves only once)."


def session_cookies(driver):
    return [c for c in driver.get_cookies() if c["name"] == "vantoro_session"]


def fail(message):
    print("FAIL: " + message, flush=True)
    for driver in SHOWN[-1:]:
        print("at %s:\n%s" % (driver.current_url, driver.page_source[:3000]), flush=True)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)
    print("ok - " + message, flush=True)


def wait_for(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    fail("timed out waiting for " + what)


def keep_alive(machine):
    """The keep-alive blob the controller is armed with: ID record, KAP record, one pad
    byte when 20 + n is odd."""
    ident = machine["id"].encode()
    blob = bytes([0x52, len(ident)]) + ident + bytes([0x12, 16]) + machine["kap"].encode()
    if (20 + len(ident)) % 2:
        blob += b"\0"
    return blob


class Server:
    def __init__(self, program, make_certs, work, past=None):
        self.work = work
        self.certs = os.path.join(work, "certs")
        subprocess.run([make_certs, self.certs], check=True, stdout=subprocess.DEVNULL)
        os.chmod(os.path.join(self.certs, "server.key"), 0o600)  # the server insists
        # The server refuses to stay root: as root, it and its state belong to nobody.
        self.state = os.path.join(work, "state")
        os.mkdir(self.state, 0o700)
        drop = []
        user = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chmod(work, 0o711)
            os.chown(self.state, nobody.pw_uid, nobody.pw_gid)
            drop = ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                    "--clear-groups"]
            user = ["--user", "nobody"]
        self.drop = drop
        self.db = os.path.join(self.state, "registrations.db")
        passwd = subprocess.run(drop + [program, "passwd", "--db", self.db],
                                input=PASSWORD + "\n", text=True, capture_output=True)
        if passwd.returncode != 0:
            fail("passwd: " + passwd.stderr)
        mode = os.stat(os.path.join(self.state, "admin-password")).st_mode & 0o777
        check(mode == 0o600, "passwd stores the hash with mode 0600 (found %o)" % mode)

        self.log = os.path.join(work, "server.log")
        self.admin_socket = os.path.join(self.state, "admin.sock")
        self.command = [
            program, "serve", "--listen", "127.0.0.1:0", "--udp-listen", "127.0.0.1:0",
            "--db", self.db, "--cert", os.path.join(self.certs, "server.pem"),
            "--key", os.path.join(self.certs, "server.key"), "--port-file",
            os.path.join(self.state, "ports"), "--admin-socket", self.admin_socket,
            "--log", self.log] + user
        if past:
            # The store's tables are the server's to make: a first start and stop makes
            # them, then `past(db)` writes what an earlier life of the server would have kept.
            self._serve()
            self.stop()
            past(self.db)
            if os.geteuid() == 0:
                for name in os.listdir(self.state):
                    os.chown(os.path.join(self.state, name), nobody.pw_uid, nobody.pw_gid)
        self._serve()
        self.tls = ssl.create_default_context(cafile=os.path.join(self.certs, "ca.pem"))

    def _serve(self):
        ports = os.path.join(self.state, "ports")
        if os.path.exists(ports):
            os.unlink(ports)
        self.process = subprocess.Popen(self.command, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        lines = wait_for("the port file", lambda: self._ports(ports), 20)
        self.https_port, self.udp_port = int(lines[0]), int(lines[1])

    def _ports(self, path):
        if self.process.poll() is not None:
            fail("server ended early: " + self.process.stderr.read().decode())
        try:
            with open(path) as f:
                lines = f.read().split()
            return lines if len(lines) == 2 else None
        except FileNotFoundError:
            return None

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPSConnection("localhost", self.https_port, context=self.tls,
                                           timeout=10)
        conn.request(method, path, body=body, headers=headers or {})
        answer = conn.getresponse()
        text = answer.read().decode("utf-8", "replace")
        conn.close()
        return answer, text

    def register(self, m):
        body = "ID=%s&KAP=%s&WKP=%s" % (m["id"], m["kap"], m["wkp"])
        if m["akp"]:
            body += "&AKP=" + m["akp"]
        answer, text = self.request(
            "POST", "/wowinfo.php", body.encode(),
            {"Content-Type": "application/x-www-form-urlencoded"})
        if text.strip() != "Success":
            fail("registering %r: %d %s" % (m["id"], answer.status, text))

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Controller:
    """A wake controller stand-in: one UDP socket on loopback that sends keep-alives and
    collects what the server sends back."""

    def __init__(self, server_port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.server = ("127.0.0.1", server_port)
        self.received = []

    def send_keep_alive(self, machine):
        self.sock.sendto(keep_alive(machine), self.server)

    def collect(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                data, source = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            self.received.append((data, source))

    def count(self, payload):
        return sum(1 for data, _ in self.received if data == payload.encode())


# A phone: its screen in CSS pixels, touch, and a phone's user agent.
PHONE = {"deviceMetrics": {"width": 390, "height": 844, "pixelRatio": 2, "touch": True},
         "userAgent": "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 "
                      "(KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36"}


def make_driver(home, javascript, phone=False, size=(1200, 700)):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--disable-background-networking", "--no-first-run",
                "--window-size=%d,%d" % size,
                "--user-data-dir=" + tempfile.mkdtemp(prefix="profile-", dir=home)]:
        options.add_argument(arg)
    if phone:
        options.add_experimental_option("mobileEmulation", PHONE)
    if not javascript:
        options.add_experimental_option(
            "prefs", {"profile.managed_default_content_settings.javascript": 2})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # chromedriver hands HOME to Chromium, which reads its trust from HOME/.pki/nssdb.
    service = Service(DRIVER, env=dict(os.environ, HOME=home))
    driver = webdriver.Chrome(service=service, options=options)
    # With script on, Wake is sent by the page's script and answered in place.
    driver.vantoro_live = javascript
    SHOWN.append(driver)
    return driver


def trust_ca(home, ca_pem):
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb)
    subprocess.run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"], check=True)
    subprocess.run(["certutil", "-A", "-d", "sql:" + nssdb, "-n", "vantoro test CA",
                    "-t", "C,,", "-i", ca_pem], check=True)


def totp(secret, at):
    """The six-digit code of a base32 secret at a time, as an authenticator app makes it."""
    key = base64.b32decode(secret + "=" * (-len(secret) % 8))
    mac = hmac.new(key, struct.pack(">Q", int(at) // 30), hashlib.sha1).digest()
    offset = mac[-1] & 0x0F
    number = struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF
    return "%06d" % (number % 1000000)


def login(driver, base, password, name="admin", code=None):
    from selenium.webdriver.common.by import By
    driver.get(base + "/admin/")
    for field_id, value in (("name", name), ("password", password), ("code", code)):
        if value is None:
            continue
        field = driver.find_element(By.ID, field_id)
        field.clear()
        field.send_keys(value)
    submit_and_wait(driver, driver.find_element(By.CSS_SELECTOR, "#login button[type=submit]"))


def submit_and_wait(driver, button):
    """Clicks a submit button and waits for the answer's page (a failed login answers
    only after a delay)."""
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
    from selenium.webdriver.common.by import By
    old = driver.find_element(By.TAG_NAME, "html")
    button.click()

    def replaced():
        try:
            old.get_attribute("lang")
            return False
        except StaleElementReferenceException:
            pass
        except WebDriverException as e:
            # Caught while the new page replaces the old, Chrome may name the old element
            # gone this way rather than as a stale reference.
            if "does not belong to the document" not in str(e):
                raise
        return driver.execute_script("return document.readyState") == "complete"

    wait_for("the answer's page", replaced, 15)


def row_of(driver, ident):
    """The row of `ident` and its cells' texts; (None, None) when absent or when the
    script replaced the table while it was being read."""
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    try:
        for row in driver.find_elements(By.CSS_SELECTOR, "#rows tr"):
            cells = row.find_elements(By.TAG_NAME, "td")
            if cells and cells[0].text == ident:
                return row, [c.text for c in cells]
    except StaleElementReferenceException:
        pass
    return None, None


def click_wake(driver, ident):
    """Presses the Wake button of `ident` as a person would; the table may be swapped
    under the pointer by the refresh, which is then simply tried again. With script on
    the page stays and its outcome line says what happened; without, the form's answer
    is a new page."""
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    for _ in range(5):
        row, _ = row_of(driver, ident)
        if row is None:
            time.sleep(0.2)
            continue
        try:
            button = row.find_element(By.TAG_NAME, "button")
        except StaleElementReferenceException:
            continue
        try:
            if getattr(driver, "vantoro_live", False):
                driver.execute_script(
                    "const line = document.getElementById('outcome'); if (line) line.remove();")
                button.click()
            else:
                submit_and_wait(driver, button)
            return
        except StaleElementReferenceException:
            continue
    fail("could not press Wake for " + ident)


def outcome_text(driver):
    from selenium.webdriver.common.by import By
    found = driver.find_elements(By.ID, "outcome")
    return found[0].text if found else ""


def tear_down(drivers, server, work):
    """Ends the browsers and the server, and removes the run's folder."""
    for d in drivers:
        try:
            d.quit()
        except Exception:  # the browser may already be gone; nothing to keep
            pass
    if server:
        server.stop()
    shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) != 4:
        fail("usage: admin_browser_test.py SERVER MAKE_CERTS SCREENSHOT.png")
    program, make_certs, screenshot = sys.argv[1:]
    if not (os.access(CHROMIUM, os.X_OK) and os.access(DRIVER, os.X_OK)):
        print("SKIP: chromium or chromium-driver is not installed")
        sys.exit(77)
    for tool in ("certutil", "setpriv"):
        if shutil.which(tool) is None:
            fail(tool + " is missing (scripts/setup.sh installs it)")
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By

    work = tempfile.mkdtemp(prefix="vantoro-admin-browser-")
    server = None
    drivers = []
    try:
        server = Server(program, make_certs, work)
        base = "https://localhost:%d" % server.https_port
        for m in (DESK, LATE, ODD):
            server.register(m)
        controller = Controller(server.udp_port)
        controller.send_keep_alive(DESK)
        controller.collect(1.0)
        check(controller.count(DESK["akp"]) == 1,
              "the keep-alive of desk-1 is acknowledged, so it is reachable")

        # Headers every answer of the console carries.
        answer, _ = server.request("GET", "/admin/")
        csp = answer.getheader("Content-Security-Policy") or ""
        check("script-src 'self'" in csp and "unsafe-inline" not in csp,
              "Content-Security-Policy allows only the console's own script: " + csp)
        check(answer.getheader("X-Frame-Options") == "DENY" and
              answer.getheader("Referrer-Policy") == "no-referrer" and
              answer.getheader("Cache-Control") == "no-store",
              "X-Frame-Options, Referrer-Policy and Cache-Control are set")

        home = os.path.join(work, "home")
        os.mkdir(home)
        trust_ca(home, os.path.join(server.certs, "ca.pem"))
        browser = make_driver(home, javascript=True)
        drivers.append(browser)

        # A wrong password: refused, no session.
        login(browser, base, "not the password")
        check(WRONG in outcome_text(browser), "a wrong password is refused with a message")
        check(session_cookies(browser) == [], "a wrong password gets no session cookie")
        form_cookies = [c for c in browser.get_cookies() if c["name"] == "vantoro_login"]
        check(len(form_cookies) == 1 and form_cookies[0]["httpOnly"] and
              form_cookies[0]["secure"] and form_cookies[0]["sameSite"] == "Strict",
              "the login form's token cookie is Secure, HttpOnly and SameSite=Strict")
        check("admin login from 127.0.0.1 refused: wrong password" in server.log_text(),
              "the refused login is logged with the peer")

        # The right one: the console with its table.
        login(browser, base, PASSWORD)
        wait_for("the machine table", lambda: browser.find_elements(By.ID, "machines"), 10)
        cookies = browser.get_cookies()
        check(len(cookies) == 1 and cookies[0]["name"] == "vantoro_session" and
              cookies[0]["httpOnly"] and cookies[0]["secure"] and
              cookies[0]["sameSite"] == "Strict" and cookies[0]["path"] == "/admin/",
              "login sets one Secure, HttpOnly, SameSite=Strict session cookie for /admin/")
        _, desk = row_of(browser, DESK["id"])
        check(desk is not None and desk[2] == "on" and
              desk[3] == "127.0.0.1:%d" % controller.port and desk[5] == "yes",
              "the table shows desk-1 reachable at the controller's address: %r" % (desk,))
        odd_row, odd = row_of(browser, ODD["id"])
        check(odd is not None and odd[5] == "no" and odd[3] == "-" and odd[4] == "never",
              "an identifier with markup is shown as text, unreachable: %r" % (odd,))
        check(not odd_row.find_elements(By.TAG_NAME, "b") and
              not odd_row.find_elements(By.TAG_NAME, "button"),
              "its markup is not obeyed and it has no Wake button")

        # Live refresh: late-2 turns reachable without the page being reloaded.
        tbody = browser.find_element(By.ID, "rows")
        browser.execute_script("window.vantoroMark = 'same page';")
        controller.send_keep_alive(LATE)
        wait_for("late-2 to turn reachable",
                 lambda: (row_of(browser, LATE["id"])[1] or [""] * 6)[5] == "yes", 15)
        check(browser.execute_script("return window.vantoroMark;") == "same page" and
              tbody.get_attribute("id") == "rows",
              "the table refreshed itself in place (script on, no reload)")

        # A wake form without its CSRF token is refused and wakes nothing.
        controller.received.clear()
        browser.execute_script(
            "const row = [...document.querySelectorAll('#rows tr')]"
            "    .find(tr => tr.cells[0].textContent === arguments[0]);"
            "row.querySelector('input[name=csrf]').remove();"
            "row.querySelector('button').click();", DESK["id"])
        wait_for("the refusal", lambda: "token is missing or wrong" in outcome_text(browser),
                 10)
        controller.collect(1.5)
        check(controller.count(DESK["wkp"]) == 0,
              "a wake without the form's CSRF token is refused and sends nothing")
        check("refused: missing or wrong form token" in server.log_text(),
              "the refused wake is logged")

        # Wake from the page: the outcome is shown and the pattern arrives three times.
        browser.get(base + "/admin/")
        browser.execute_script("window.vantoroMark = 'same page';")
        controller.received.clear()
        click_wake(browser, DESK["id"])
        text = wait_for("the wake outcome", lambda: outcome_text(browser), 10)
        check(DESK["id"] in text and str(controller.port) in text,
              "the page shows where the wake went: " + text)
        check(browser.execute_script("return window.vantoroMark;") == "same page",
              "the wake was sent without leaving the page (script on)")
        browser.save_screenshot(screenshot)
        controller.collect(3.5)
        check(controller.count(DESK["wkp"]) == 3,
              "desk-1's wake pattern arrived %d times (3 expected)" % controller.count(
                  DESK["wkp"]))
        sources = {source for data, source in controller.received
                   if data == DESK["wkp"].encode()}
        check(sources == {("127.0.0.1", server.udp_port)},
              "the wakes come from the rendezvous port")
        # Refusals (403) are network entries; anything else is the script or the policy.
        severe = [e for e in browser.get_log("browser")
                  if e.get("level") == "SEVERE" and e.get("source") != "network"]
        check(severe == [], "no script or policy errors in the browser's console: %r" % severe)

        # desk-1 resumes: its client withdraws, then registers again. Its History page
        # shows who woke it, the three datagrams and that it came back.
        answer, text = server.request(
            "POST", "/wowinfo.php", ("RID=" + DESK["id"]).encode(),
            {"Content-Type": "application/x-www-form-urlencoded"})
        check(text.strip() == "Success", "desk-1 withdraws after resuming")
        server.register(DESK)
        browser.get(base + "/admin/")
        desk_row = wait_for("desk-1's row", lambda: row_of(browser, DESK["id"])[0], 10)
        submit_and_wait(browser, desk_row.find_element(By.CSS_SELECTOR, "a.history"))
        wakes = [[c.text for c in tr.find_elements(By.TAG_NAME, "td")]
                 for tr in browser.find_elements(By.CSS_SELECTOR, "#history tbody tr")]
        check(len(wakes) == 1 and wakes[0][1] == "operator admin" and wakes[0][2] == "sent" and
              wakes[0][3].count(", +") == 2 and wakes[0][4].startswith("yes, after ") and
              wakes[0][4].endswith(" (withdrawal)"),
              "the history shows who woke desk-1, its 3 datagrams and its return: %r" % wakes)
        browser.get(base + "/admin/")
        submit_and_wait(browser, browser.find_element(By.ID, "audit-link"))
        audit = [[c.text for c in tr.find_elements(By.TAG_NAME, "td")]
                 for tr in browser.find_elements(By.CSS_SELECTOR, "#audit tbody tr")]
        done = [(row[1], row[2]) for row in audit]
        check(done[:2] == [("operator admin", "wake"), ("operator admin", "login")] and
              ("operator admin", "login refused") in done,
              "the audit log shows the wake, the login and the refused one: %r" % audit)
        browser.get(base + "/admin/")
        controller.send_keep_alive(DESK)
        controller.collect(1.0)

        # The same server's JSON API, with a token made by the command line.
        made = subprocess.run([program, "token", "add", "script", "--admin-socket",
                               server.admin_socket], capture_output=True, text=True)
        token = made.stdout.split("\n")[0]
        check(made.returncode == 0 and token.startswith("vtk_") and
              made.stdout == token + "\n",
              "token add prints the token alone: %r %r" % (made.stdout[:8], made.stderr))
        bearer = {"Authorization": "Bearer " + token}
        answer, text = server.request("GET", "/api/v1/machines", headers=bearer)
        listed = json.loads(text)["machines"] if answer.status == 200 else []
        check([m["id"] for m in listed if m["reachable"]] == [DESK["id"], LATE["id"]],
              "the API lists desk-1 and late-2 as reachable: %d %s" % (answer.status, text))
        controller.received.clear()
        answer, text = server.request("POST", "/api/v1/machines/desk-1/wake", b"", bearer)
        check(answer.status == 202 and json.loads(text)["endpoint"] ==
              "127.0.0.1:%d" % controller.port, "the API wakes desk-1: %s" % text)
        answer, text = server.request("GET", "/api/v1/machines/desk-1/wakes", headers=bearer)
        wakes = json.loads(text)["wakes"] if answer.status == 200 else []
        check([(w["by"], w["who"]) for w in wakes] ==
              [("token", "script"), ("operator", "admin")],
              "its history names the token, then the operator: %s" % text)
        check(token not in server.log_text() and "by token script" in server.log_text(),
              "the log names the token, never shows it")

        # A second operator, made with the real commands, logs in with a TOTP code.
        made = subprocess.run(server.drop + [program, "operator", "add", "carol", "--db",
                                             server.db],
                              input="carol's own pass\n", text=True, capture_output=True)
        check(made.returncode == 0, "operator add makes carol: %r" % made.stderr)
        made = subprocess.run(server.drop + [program, "operator", "totp", "carol", "--db",
                                             server.db], capture_output=True, text=True)
        uri = made.stdout.strip()
        prefix = "otpauth://totp/VantoroSample:carol?secret="
        check(made.returncode == 0 and uri.startswith(prefix) and
              uri.endswith("&issuer=VantoroSample") and made.stdout.count("\n") == 1,
              "operator totp prints the otpauth URI alone: %r %r" % (made.stdout, made.stderr))
        secret = uri[len(prefix):-len("&issuer=VantoroSample")]
        listed = subprocess.run(server.drop + [program, "operator", "list", "--db", server.db],
                                capture_output=True, text=True)
        check([line.split("\t")[:2] for line in listed.stdout.splitlines()] ==
              [["admin", "password"], ["carol", "password+totp"]],
              "operator list shows admin (from the earlier password) and carol: %r" %
              listed.stdout)
        second = make_driver(home, javascript=True)
        drivers.append(second)
        login(second, base, "carol's own pass", name="carol")
        check(outcome_text(second) == WRONG and session_cookies(second) == [],
              "carol without her code is refused, as a wrong password is")
        code = totp(secret, time.time())
        login(second, base, "carol's own pass", name="carol", code=code)
        wait_for("carol's machine table", lambda: second.find_elements(By.ID, "machines"), 10)
        controller.send_keep_alive(DESK)
        controller.collect(0.5)
        click_wake(second, DESK["id"])
        wait_for("carol's wake outcome", lambda: outcome_text(second), 10)
        check(secret not in server.log_text(), "the TOTP secret is never logged")
        submit_and_wait(second, second.find_element(By.CSS_SELECTOR, "form.logout button"))
        login(second, base, "carol's own pass", name="carol", code=code)
        check(outcome_text(second) == WRONG and session_cookies(second) == [],
              "the same code does not serve twice: %r" % outcome_text(second))
        answer, text = server.request("GET", "/api/v1/machines/desk-1/wakes", headers=bearer)
        wakes = json.loads(text)["wakes"] if answer.status == 200 else []
        check(wakes and (wakes[0]["by"], wakes[0]["who"]) == ("operator", "carol"),
              "desk-1's history names carol for her wake: %s" % text)
        second.get(base + "/admin/")
        login(second, base, PASSWORD)
        submit_and_wait(second, second.find_element(By.ID, "audit-link"))
        audit = [[c.text for c in tr.find_elements(By.TAG_NAME, "td")]
                 for tr in second.find_elements(By.CSS_SELECTOR, "#audit tbody tr")]
        done = [(row[1], row[2]) for row in audit]
        check(done[:8] == [("operator admin", "login"), ("operator carol", "login refused"),
                           ("operator carol", "logout"), ("operator carol", "wake"),
                           ("operator carol", "login"), ("operator carol", "login refused"),
                           ("command line", "operator second factor set"),
                           ("command line", "operator added")],
              "the audit log names carol for her login, wake and logout, and the commands "
              "that made her: %r" % audit)
        # A schedule set through desk-1's History page a minute or two ahead, in a zone
        # half an hour off UTC, goes out and its History names it.
        browser.get(base + "/admin/history?id=" + DESK["id"].encode().hex())
        zone = ZoneInfo("Asia/Kolkata")
        now = datetime.datetime.now(datetime.timezone.utc)
        due = now.replace(second=0, microsecond=0) + datetime.timedelta(
            minutes=1 if now.second <= 40 else 2)
        local = due.astimezone(zone)
        day = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"][local.weekday()]

        def add_schedule(days, at, zone_name):
            form = browser.find_element(By.ID, "schedule-add")
            for box in form.find_elements(By.CSS_SELECTOR, "input[name=day]"):
                if box.get_attribute("value") in days:
                    box.click()
            form.find_element(By.NAME, "at").send_keys(at)
            form.find_element(By.NAME, "zone").send_keys(zone_name)
            submit_and_wait(browser, form.find_element(By.CSS_SELECTOR, "button[type=submit]"))
            found = browser.find_elements(By.ID, "schedule-outcome")
            return found[0].text if found else ""

        said = add_schedule([day], local.strftime("%H:%M"), "Mars/Olympus")
        check(said.startswith("Not done: unknown time zone") and
              browser.find_elements(By.CSS_SELECTOR, "#schedule-list tbody tr td")[0].text ==
              "No schedule.", "a zone ICU does not know is refused and adds nothing: " + said)
        said = add_schedule([day], local.strftime("%H:%M"), "Asia/Kolkata")
        listed = [[c.text for c in tr.find_elements(By.TAG_NAME, "td")]
                  for tr in browser.find_elements(By.CSS_SELECTOR, "#schedule-list tbody tr")]
        check(said == "Schedule added." and len(listed) == 1 and listed[0][1] == day and
              listed[0][3] == "Asia/Kolkata" and
              listed[0][4] == local.strftime("%Y-%m-%d %H:%M (UTC+05:30)") and
              listed[0][5] == due.strftime("%Y-%m-%d %H:%M:%S UTC"),
              "the schedule lists its next run in its zone and in UTC: %r" % listed)
        number = listed[0][0]
        shown = subprocess.run([program, "schedule", "list", DESK["id"], "--admin-socket",
                                server.admin_socket], capture_output=True, text=True)
        check(shown.returncode == 0 and len(shown.stdout.splitlines()) == 2 and
              shown.stdout.splitlines()[1].split()[:5] ==
              [number, DESK["id"], day, local.strftime("%H:%M"), "Asia/Kolkata"],
              "schedule list shows it too: %r" % shown.stdout)
        # The API's wake repeats for two seconds: none of its datagrams may count here.
        controller.collect(3.0)
        controller.received.clear()
        # Keep-alives keep desk-1 reachable until its run; at most ~90 s.
        deadline = time.monotonic() + 90
        while controller.count(DESK["wkp"]) == 0 and time.monotonic() < deadline:
            controller.send_keep_alive(DESK)
            controller.collect(1.0)
        check(controller.count(DESK["wkp"]) >= 1 and
              datetime.datetime.now(datetime.timezone.utc) >= due,
              "the scheduled wake arrived, not before its time: %r" %
              [line for line in server.log_text().splitlines() if "schedule" in line])
        browser.get(base + "/admin/history?id=" + DESK["id"].encode().hex())
        wakes = [[c.text for c in tr.find_elements(By.TAG_NAME, "td")]
                 for tr in browser.find_elements(By.CSS_SELECTOR, "#history tbody tr")]
        check(wakes and wakes[0][1] == "schedule " + number and wakes[0][2] == "sent",
              "desk-1's history names the schedule: %r" % wakes[:1])
        remove = browser.find_element(By.CSS_SELECTOR, "#schedule-list form button")
        submit_and_wait(browser, remove)
        check(browser.find_element(By.ID, "schedule-outcome").text == "Schedule removed." and
              browser.find_elements(By.CSS_SELECTOR, "#schedule-list tbody tr td")[0].text ==
              "No schedule.", "the Remove button removes it")
        browser.get(base + "/admin/")
        submit_and_wait(browser, browser.find_element(By.ID, "audit-link"))
        audit = [(tr.find_elements(By.TAG_NAME, "td")[1].text,
                  tr.find_elements(By.TAG_NAME, "td")[2].text)
                 for tr in browser.find_elements(By.CSS_SELECTOR, "#audit tbody tr")]
        check(audit[:3] == [("operator admin", "schedule removed"), ("schedule " + number, "wake"),
                            ("operator admin", "schedule added")],
              "the audit log shows the schedule added, its wake and its removal: %r" % audit[:4])
        browser.get(base + "/admin/")

        # Log out: the old cookie opens nothing any more.
        old = browser.get_cookie("vantoro_session")["value"]
        submit_and_wait(browser, browser.find_element(By.CSS_SELECTOR, "form.logout button"))
        wait_for("the login form", lambda: browser.find_elements(By.ID, "password"), 10)
        answer, _ = server.request("GET", "/admin/rows",
                                   headers={"Cookie": "vantoro_session=" + old})
        check(answer.status == 401, "after logout the session is gone on the server too")

        # Script off: login and wake still work, and the page reloads itself.
        plain = make_driver(home, javascript=False)
        drivers.append(plain)
        login(plain, base, PASSWORD)
        wait_for("the machine table", lambda: plain.find_elements(By.ID, "machines"), 10)
        plain_rows = plain.find_element(By.ID, "rows")

        def reloaded():
            try:
                plain_rows.get_attribute("id")
                return False
            except StaleElementReferenceException:
                return True

        wait_for("the page to reload itself (script off)", reloaded, 15)
        print("ok - with script off the page refreshes itself", flush=True)
        controller.send_keep_alive(DESK)
        controller.received.clear()
        click_wake(plain, DESK["id"])
        text = wait_for("the wake outcome (script off)", lambda: outcome_text(plain), 10)
        check(DESK["id"] in text, "with script off the wake outcome is shown: " + text)
        controller.collect(1.5)
        check(controller.count(DESK["wkp"]) >= 1, "and the wake pattern arrived")

        # Guessing: after a few wrong passwords the source is locked out, right one or not.
        fresh = make_driver(home, javascript=True)
        drivers.append(fresh)
        messages = []
        for _ in range(6):
            login(fresh, base, "guess")
            messages.append(outcome_text(fresh))
        login(fresh, base, PASSWORD)
        messages.append(outcome_text(fresh))
        check(messages[0] == WRONG and
              messages[-1].startswith("Too many login attempts") and
              session_cookies(fresh) == [],
              "repeated wrong passwords lock the source out: %r" % messages)
        check("refused: too many attempts" in server.log_text(), "the lock-out is logged")
    finally:
        tear_down(drivers, server, work)
    print("PASS")


if __name__ == "__main__":
    main()
