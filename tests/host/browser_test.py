#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The front desk's board in a real headless Chromium, against pbxsim and pbxhost.

   browser_test.py PBXHOST PBXSIM ARTEFACT_DIR

Logs in, sets a wake-up call on the board and waits until the exchange confirms it there,
waits for a call record to arrive live with its charge, prints a room's bill to PDF
and keeps screenshots of the board at 1280x800 and 768x1024 in ARTEFACT_DIR.
Exits 77 (skipped) with the reason when Chromium, its driver or Selenium is missing.
"""
import base64
import datetime
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

SKIP = 77


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    skip("python3-selenium is not installed")

pbxhost, pbxsim, artefacts = sys.argv[1:4]
chromium = shutil.which("chromium") or shutil.which("chromium-browser")
chromedriver = shutil.which("chromedriver")
if not chromium or not chromedriver:
    skip("chromium and chromium-driver are not installed")
os.makedirs(artefacts, exist_ok=True)

TARIFF = """version browser-1
currency EUR
surcharge 10%
prefix 112 free
prefix * setup 0.10 minute 0.20
"""


def wait_for_line(process, pattern, seconds):
    """The first match of pattern in the process's output within seconds."""
    deadline = time.monotonic() + seconds
    seen = []
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            if process.poll() is not None:
                break
            continue
        seen.append(line)
        match = re.search(pattern, line)
        if match:
            return match
    raise SystemExit(f"no line matching {pattern!r} from {process.args[0]}:\n" + "".join(seen))


def main():
    work = tempfile.mkdtemp(prefix="pbxhost-browser-")
    started = []
    driver = None
    try:
        with open(os.path.join(work, "tariffs.conf"), "w") as f:
            f.write(TARIFF)
        rooms_file = os.path.join(work, "rooms")
        with open(rooms_file, "w") as f:
            f.write("# the hotel\n101 1 Soba 101\n102 1\n201 2 Apartman\n990 9 Skladište\n")
        users = os.path.join(work, "users")
        subprocess.run([pbxhost, "user", "add", "ana", "--users", users],
                       input="front-desk-secret\n", text=True, check=True, capture_output=True)
        subprocess.run([pbxhost, "user", "add", "marko", "--role", "manager", "--users", users],
                       input="manager-secret-1\n", text=True, check=True, capture_output=True)
        sim = subprocess.Popen(
            [pbxsim, "--backlog-records", "3", "--rate", "200", "--stats-every", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        started.append(sim)
        pts = wait_for_line(sim, r"listens on (/dev/pts/\d+)", 10).group(1)
        host = subprocess.Popen(
            [pbxhost, "--db", os.path.join(work, "desk.db"), "serve", "--device", pts,
             "--http-listen", "127.0.0.1:0", "--tariffs", os.path.join(work, "tariffs.conf"),
             "--users", users, "--rooms", rooms_file],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        started.append(host)
        port = wait_for_line(host, r"front desk is at http://127\.0\.0\.1:(\d+)/", 10).group(1)
        # The session cookie is Secure: browsers keep it from plain HTTP only for
        # the name localhost.
        url = f"http://localhost:{port}/"

        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", f"--user-data-dir={work}/chromium",
                     "--window-size=1280,800"):
            options.add_argument(flag)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium refuses to start as root without it
        driver = webdriver.Chrome(service=Service(chromedriver), options=options)
        driver.set_window_size(1280, 800)
        # The board builds a room's call table again on every update, so an element
        # found there a moment ago may be gone: every look at the board is retried.
        wait = WebDriverWait(driver, 30, poll_frequency=0.2,
                             ignored_exceptions=(StaleElementReferenceException,))

        def click(selector):
            def clicked(d):
                d.find_element(By.CSS_SELECTOR, selector).click()
                return True
            wait.until(clicked)
        driver.get(url)

        # The login: a wrong password is said, the right one opens the board.
        wait.until(lambda d: d.find_element(By.ID, "login-form").is_displayed())
        driver.find_element(By.ID, "login-name").send_keys("ana")
        driver.find_element(By.ID, "login-password").send_keys("wrong-password")
        driver.find_element(By.ID, "login-submit").click()
        wait.until(lambda d: "wrong name or password" in d.find_element(By.ID, "login-message").text)
        # A try right after a failure waits out its delay: the form says how long.
        driver.find_element(By.ID, "login-submit").click()
        wait.until(lambda d: "try again in 1 second" in d.find_element(By.ID, "login-message").text)
        time.sleep(1.2)
        driver.find_element(By.ID, "login-password").clear()
        driver.find_element(By.ID, "login-password").send_keys("front-desk-secret")
        driver.find_element(By.ID, "login-submit").click()
        wait.until(lambda d: not d.find_element(By.ID, "login-form").is_displayed())
        assert not driver.find_element(By.ID, "manager-panel").is_displayed()

        wait.until(lambda d: d.find_element(By.ID, "link").get_attribute("data-phase") == "up")
        # A change with the session's cookie but a stale CSRF token is refused and
        # queues nothing.
        queued = "return fetch('/api/v1/link').then(r => r.json()).then(l => l.queue)"
        before = driver.execute_script(queued)
        status = driver.execute_script(
            "return fetch('/api/v1/session').then(r => r.json()).then(s => {"
            "const stale = s.csrf.split('').reverse().join('');"
            "return fetch('/api/v1/wakeups', {method: 'POST', headers: {"
            "'Content-Type': 'application/json', 'X-CSRF-Token': stale},"
            "body: JSON.stringify({extension: '101', time: '06:30', force: true})})"
            ".then(r => r.status)})")
        assert status == 403, status
        assert driver.execute_script(queued) == before
        # English labels, then back to Croatian.
        driver.find_element(By.ID, "lang").click()
        assert driver.find_element(By.CSS_SELECTOR, "h1").text == "Front desk"
        driver.find_element(By.ID, "lang").click()
        assert driver.find_element(By.CSS_SELECTOR, "h1").text == "Recepcija"

        # A wake-up call, confirmed on the board once the exchange acknowledges it.
        at = (datetime.datetime.now() + datetime.timedelta(hours=2)).strftime("%H:%M")
        extension = driver.find_element(By.ID, "wakeup-extension")
        extension.clear()
        extension.send_keys("101")
        driver.execute_script("document.getElementById('wakeup-time').value = arguments[0]", at)
        driver.find_element(By.ID, "wakeup-set").click()
        wait.until(lambda d: "Naredba je u redu" in d.find_element(By.ID, "message").text)
        room = '.room[data-extension="101"]'
        room_101 = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, room))
        wait.until(lambda d: "confirmed" in d.find_element(By.CSS_SELECTOR, room).get_attribute("class"))
        # The grid is updated in place: the button found before the updates is the one
        # that shows the confirmation (a rebuilt grid would have taken it from under a click).
        assert "confirmed" in room_101.get_attribute("class")

        # A room with calls: the first one the board shows a charge for, live.
        rooms = driver.find_elements(By.CSS_SELECTOR, ".room")
        seen = len(driver.execute_script(
            "return fetch('/api/v1/calls').then(r => r.json())"))
        wait.until(lambda d: len(d.execute_script(
            "return fetch('/api/v1/calls').then(r => r.json())")) > seen)
        newest = driver.execute_script(
            "return fetch('/api/v1/calls').then(r => r.json()).then(c => c[c.length - 1])")
        assert newest["charge"] is not None and newest["charge"]["tariff_version"] == "browser-1"
        click(f'.room[data-extension="{newest["extension"]}"]')
        row = f'#calls tbody tr[data-id="{newest["id"]}"] td'

        def charge_cell(d):
            cells = d.find_elements(By.CSS_SELECTOR, row)
            return cells[4].text if len(cells) > 4 else None
        charge = wait.until(charge_cell)
        expected = (f'{newest["charge"]["amount"]} EUR' if newest["charge"]["amount"] is not None
                    else "nije obračunato")
        assert charge == expected, (charge, expected)
        print(f"call {newest['id']} of {newest['extension']}: {charge}, "
              f"{len(rooms)} rooms on the board")

        driver.save_screenshot(os.path.join(artefacts, "board-1280x800.png"))
        driver.set_window_size(768, 1024)
        time.sleep(0.3)
        driver.save_screenshot(os.path.join(artefacts, "board-768x1024.png"))

        # The bill of the stay, printed.
        # Dates as the hotel writes them: day.month.year.
        today = datetime.date.today().strftime("%d.%m.%Y.")
        for field in ("bill-from", "bill-to"):
            driver.execute_script(f"document.getElementById('{field}').value = arguments[0]", today)
        driver.find_element(By.CSS_SELECTOR, "#bill-form button[type=submit]").click()
        wait.until(lambda d: d.find_element(By.ID, "calls-total").text.endswith("EUR"))

        with open(os.path.join(artefacts, "bill.pdf"), "wb") as f:
            f.write(base64.b64decode(driver.print_page()))
        # The room list by floor: every floor starts a row, a room never heard
        # from is on the board too.
        store_room = '.room[data-extension="990"]'
        wait.until(lambda d: "bez javljanja" in d.find_element(By.CSS_SELECTOR, store_room).text)
        assert "kat 9" in driver.find_element(By.CSS_SELECTOR, store_room).text
        assert "floor-start" in driver.find_element(By.CSS_SELECTOR, store_room).get_attribute("class")
        first = driver.find_element(By.CSS_SELECTOR, '.room[data-extension="101"]')
        assert "Soba 101" in first.text and "floor-start" in first.get_attribute("class")
        assert "floor-start" not in driver.find_element(
            By.CSS_SELECTOR, '.room[data-extension="102"]').get_attribute("class")

        # An alarm that raised its event (stored as the link stores one) turns the
        # room red; the desk acknowledges it and the room is plain again.
        now = datetime.datetime.now().strftime("%Y-%m-%dT%H:%M:%S")
        with sqlite3.connect(os.path.join(work, "desk.db"), timeout=10) as db:
            db.execute("INSERT INTO alarms (received_at, kind, now, at, extension, event_code) "
                       "VALUES (?, '22', NULL, NULL, '201', 'A1')", (now,))
            db.execute("INSERT INTO events (received_at, source, extension, at, event_code) "
                       "VALUES (?, 'alarm', '201', NULL, 'A1')", (now,))
        alarm_room = '.room[data-extension="201"]'
        wait.until(lambda d: "alarm" in d.find_element(By.CSS_SELECTOR, alarm_room).get_attribute("class").split())
        click(alarm_room)
        click("#alarm-ack")
        wait.until(lambda d: "Alarm potvrđen" in d.find_element(By.ID, "message").text)
        wait.until(lambda d: "alarm" not in d.find_element(By.CSS_SELECTOR, alarm_room).get_attribute("class").split())
        acked = driver.execute_script(
            "return fetch('/api/v1/rooms?extension=201').then(r => r.json()).then(r => r[0].open_alarms)")
        assert acked == 0, acked

        # A second tab of the same session needs no login and may change things.
        first_tab = driver.current_window_handle
        driver.switch_to.new_window("tab")
        driver.get(url)
        wait.until(lambda d: d.find_element(By.ID, "logout").is_displayed())
        assert not driver.find_element(By.ID, "login-form").is_displayed()
        second = driver.find_element(By.ID, "wakeup-extension")
        second.clear()
        second.send_keys("102")
        driver.execute_script("document.getElementById('wakeup-time').value = arguments[0]", at)
        driver.find_element(By.ID, "wakeup-set").click()
        wait.until(lambda d: "Naredba je u redu" in d.find_element(By.ID, "message").text)
        driver.close()
        driver.switch_to.window(first_tab)

        # The logout button ends the session: the login again, nothing behind it.
        driver.set_window_size(1280, 800)
        click("#logout")
        wait.until(lambda d: d.find_element(By.ID, "login-form").is_displayed())
        assert not driver.find_element(By.CSS_SELECTOR, "main").is_displayed()
        assert not driver.find_element(By.ID, "link").is_displayed()
        # The manager sees the tariff in use and the users, never a hash.
        driver.get(url)
        wait.until(lambda d: d.find_element(By.ID, "login-form").is_displayed())
        driver.find_element(By.ID, "login-name").send_keys("marko")
        driver.find_element(By.ID, "login-password").send_keys("manager-secret-1")
        driver.find_element(By.ID, "login-submit").click()
        wait.until(lambda d: d.find_element(By.ID, "manager-panel").is_displayed())
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#users li")) == 2)
        assert driver.find_element(By.ID, "tariff-version").text == "browser-1"
        assert "argon2" not in driver.find_element(By.ID, "users").text
        print(f"screenshots and bill in {artefacts}")
        return 0
    finally:
        if driver is not None:
            driver.quit()
        for process in reversed(started):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)


sys.exit(main())
