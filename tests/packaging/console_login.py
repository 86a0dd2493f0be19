#!/usr/bin/python3
"""Logs in to an installed server's web console in headless Chromium, with the login steps
of the console's own browser test, and checks that the page shown is the logged-in one.

usage: console_login.py BASE_URL CA_PEM PASSWORD
Exit 77 when Chromium, its driver or Selenium is not installed.
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "regserver"))
import admin_browser_test as console  # noqa: E402


def main():
    base, ca_pem, password = sys.argv[1:4]
    if not (os.access(console.CHROMIUM, os.X_OK) and os.access(console.DRIVER, os.X_OK)):
        print("SKIP: chromium or chromium-driver is not installed")
        sys.exit(77)
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("SKIP: selenium is not installed")
        sys.exit(77)
    from selenium.webdriver.common.by import By
    home = tempfile.mkdtemp(prefix="vantoro-browser-")
    console.trust_ca(home, ca_pem)
    driver = console.make_driver(home, javascript=True)
    try:
        console.login(driver, base, password)
        logged_in = driver.find_elements(By.CSS_SELECTOR, "form.logout button")
        print("browser page: %s, %s" % (driver.title,
                                        "logged in" if logged_in else "not logged in"))
        sys.exit(0 if logged_in else 1)
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
