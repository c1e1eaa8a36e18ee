#!/usr/bin/python3
"""The lab's web server end to end: remotevarlo --lab with --web serving
three boards on pseudo-terminals (two demo boards and a board simulator
that prints more lines than the screen holds), with Debian's Chromium driven
headless through chromedriver.

Checked: the start line, and the warning on every address without TLS;
requests without a token, for a board not served and for /metrics (the
full token as a bearer or in the address; not the view-only token nor the
cookie alone); the lab page lists the boards with their state, port, image,
last line and a drawn miniature; a board's page shows that board's screen,
and a key typed there reaches that board and no other; the page counts as
watching the board in /metrics; the lines scrolled off the screen are on a
new page at once; "Last lines" shows the board's log; the lab page follows
reloads that remove a board, add it back and change its entry; a view-only
page has its WebSocket closed when it sends. Every wait is bounded."""

import argparse
import http.client
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import WAIT, browser, check, failures, make_image, read_line, screen_text, warns_without_tls  # noqa: E402

# Sends a message by hand on the page's own WebSocket (with its cookie) and
# reports how the server closed it.
SEND_BY_HAND = """
const done = arguments[arguments.length - 1];
const dir = location.pathname.replace(/[^/]*$/, '');
const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + dir + 'ws');
ws.onmessage = (ev) => { if (JSON.parse(ev.data).t === 'hello') ws.send(arguments[0]); };
ws.onclose = (ev) => done(ev.code);
"""

# The share of a board's miniature that is not black.
MINIATURE_LIT = """
const c = document.querySelector('tr[data-board="' + arguments[0] + '"] canvas');
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let n = 0;
for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 60) n++;
return n / (d.length / 4);
"""


def wait_until(what, cond, show=lambda: ""):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            if cond():
                check(True, what)
                return True
        except Exception:
            pass
        time.sleep(0.1)
    check(False, "%s (%s)" % (what, show()))
    return False


def get(port, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    conn.request("GET", path, headers=headers or {})
    res = conn.getresponse()
    body = res.read().decode(errors="replace")
    conn.close()
    return res, body


METRICS_TOKEN = "scrape-only-5f2c9e"


def write_lab(tmp, boards, images, floppy_of_three=None):
    # The monitoring's own token, in a file only its owner may read.
    token_file = os.path.join(tmp, "metrics.token")
    fd = os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, (METRICS_TOKEN + "\n").encode())
    os.close(fd)
    with open(os.path.join(tmp, "lab.yaml"), "w") as f:
        f.write("log-dir: logs\ncontrol-dir: run\nmetrics-token-file: metrics.token\nboards:\n")
        for name in boards:
            f.write("  - name: %s\n    port: %s\n" % (name, os.path.join(tmp, name + ".tty")))
            if name == "one":
                f.write("    floppy: %s\n    images: %s\n" % (os.path.join(images, "demo.img"), images))
            if name == "three" and floppy_of_three:
                f.write("    floppy: %s\n" % os.path.join(images, floppy_of_three))


def ctl_screen(args, tmp, name):
    r = subprocess.run([args.remotevarlo, "ctl", os.path.join(tmp, "run", name + ".sock"), "screen"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=WAIT)
    return r.stdout.decode(errors="replace")


def row_text(driver, name, cls):
    return driver.find_element(By.CSS_SELECTOR, 'tr[data-board="%s"] .%s' % (name, cls)).text


def row_names(driver):
    return [r.get_attribute("data-board") for r in driver.find_elements(By.CSS_SELECTOR, "#boards tbody tr")]


def warning_without_tls(args, tmp):
    """A lab served on every address without --web-tls: the web console's
    warning on standard error (an empty lab: no board needed)."""
    lab = os.path.join(tmp, "empty.yaml")
    with open(lab, "w") as f:
        f.write("log-dir: logs\ncontrol-dir: run\nboards:\n")
    warns_without_tls([args.remotevarlo, "--lab", lab, "--web", "0.0.0.0:0"],
                      "--lab with --web 0.0.0.0:0 without --web-tls: a warning on standard error")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--remotevarlo", required=True)
    ap.add_argument("--demoboard", required=True)
    ap.add_argument("--boardsim", required=True)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="labweb-")
    for d in ("logs", "run", "images"):
        os.mkdir(os.path.join(tmp, d), 0o700)
    images = os.path.join(tmp, "images")
    warning_without_tls(args, tmp)
    make_image(images, "demo.img", "Served to board one.")
    make_image(images, "other.img", "Served to board three.")
    procs = []
    for name in ("one", "two"):
        procs.append(subprocess.Popen([args.demoboard, "--link", os.path.join(tmp, name + ".tty"), "--poll", "10"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    # Forty lines on a screen of 25: the first ones scroll off.
    prints = ["print:scrolled line %02d\\n" % i for i in range(1, 41)]
    procs.append(subprocess.Popen([args.boardsim, "--pty", "--link", os.path.join(tmp, "three.tty"), "--hold",
                                   "connect"] + prints, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    wait_until("the boards' ports are there",
               lambda: all(os.path.exists(os.path.join(tmp, n + ".tty")) for n in ("one", "two", "three")))
    write_lab(tmp, ["one", "two", "three"], images)
    rv = subprocess.Popen([args.remotevarlo, "--lab", os.path.join(tmp, "lab.yaml"), "--web", "127.0.0.1:0"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    driver = None
    try:
        m, _ = read_line(rv.stderr, r"^remotevarlo: lab at (\S+), view only at (\S+)$", WAIT)
        url, view_url = m.group(1), m.group(2)
        check(re.fullmatch(r"http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{32}", url) is not None and
              re.fullmatch(r"http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{32}", view_url) is not None and url != view_url,
              "the start line gives the lab's two addresses with their tokens: %s, %s" % (url, view_url))
        parts = urllib.parse.urlsplit(url)
        port = parts.port
        token = urllib.parse.parse_qs(parts.query)["token"][0]
        view_token = urllib.parse.parse_qs(urllib.parse.urlsplit(view_url).query)["token"][0]

        # ---- without a browser ----
        for path, headers, want in (
                ("/", {}, 401),
                ("/board/one/", {}, 401),
                ("/?token=" + "0" * 32, {}, 401),
                ("/board/nosuch/?token=" + token, {}, 404),
                ("/board/nosuch/ws", {"Cookie": "varlo_token=" + token}, 404),
                ("/board/one/?token=" + token, {}, 303),
                ("/metrics", {}, 401),
                ("/metrics", {"Authorization": "Bearer " + view_token}, 401),
                ("/metrics?token=" + view_token, {}, 401),
                ("/metrics", {"Cookie": "varlo_token=" + token}, 401),
                ("/metrics", {"Authorization": "Bearer " + token}, 200),
                ("/metrics?token=" + token, {}, 200),
                ("/metrics", {"Authorization": "Bearer " + METRICS_TOKEN}, 200),
                ("/?token=" + METRICS_TOKEN, {}, 401),
                ("/board/one/?token=" + METRICS_TOKEN, {}, 401)):
            res, _ = get(port, path, headers)
            check(res.status == want, "GET %s %s: %d (got %d)" % (path, sorted(headers), want, res.status))
        res, body = get(port, "/metrics", {"Authorization": "Bearer " + token})
        check(res.getheader("Content-Type", "").startswith("text/plain; version=0.0.4") and
              'board="two"' in body, "/metrics is Prometheus' text (%s): %s" % (res.getheader("Content-Type"),
                                                                              body[:300]))

        # ---- the lab page ----
        driver = browser()
        driver.get(url)
        wait_until("the lab page lists the three boards", lambda: row_names(driver) == ["one", "three", "two"],
                   lambda: row_names(driver))
        for name in ("one", "two", "three"):
            wait_until("board %s: Connected" % name, lambda: row_text(driver, name, "state") == "Connected",
                       lambda: row_text(driver, name, "state"))
            check(row_text(driver, name, "port") == os.path.join(tmp, name + ".tty"),
                  "board %s: its port (%s)" % (name, row_text(driver, name, "port")))
        check(row_text(driver, "one", "floppy") == "demo.img" and row_text(driver, "two", "floppy") == "none",
              "the floppy image of each board")
        wait_until("board three: the last line of its screen", lambda: row_text(driver, "three", "line") ==
                   "scrolled line 40", lambda: row_text(driver, "three", "line"))
        wait_until("board one: its miniature is drawn", lambda: driver.execute_script(MINIATURE_LIT, "one") > 0.05,
                   lambda: driver.execute_script(MINIATURE_LIT, "one"))

        # ---- a board's page ----
        driver.find_element(By.CSS_SELECTOR, 'tr[data-board="two"] .name a').click()
        wait_until("the row opens the board's console page", lambda: driver.current_url.endswith("/board/two/"),
                   lambda: driver.current_url)
        wait_until("the board's page shows its screen", lambda: "RemoteVarlo demo" in screen_text(driver),
                   lambda: screen_text(driver)[-300:])
        driver.find_element(By.ID, "screen").click()
        ActionChains(driver).send_keys("q7z").perform()
        wait_until("a key typed on board two's page reaches board two", lambda: "q7z" in ctl_screen(args, tmp, "two"),
                   lambda: ctl_screen(args, tmp, "two")[-400:])
        check("q7z" not in ctl_screen(args, tmp, "one"), "and not board one")
        wait_until("the board's page follows its screen", lambda: "q7z" in screen_text(driver),
                   lambda: screen_text(driver)[-300:])
        wait_until("/metrics counts the page watching board two",
                   lambda: 'remotevarlo_web_pages{board="two"} 1' in
                   get(port, "/metrics", {"Authorization": "Bearer " + token})[1])

        # The lines that scrolled off board three's screen, at once.
        driver.get(url.split("?")[0] + "board/three/")
        wait_until("a new page shows the scrolled lines at once",
                   lambda: "scrolled line 01" in driver.find_element(By.ID, "scrollback").text and
                   driver.find_element(By.ID, "scrollback").is_displayed(),
                   lambda: driver.find_element(By.ID, "scrollback").get_attribute("textContent")[:200])

        # The board's log, its last lines.
        driver.get(url.split("?")[0] + "board/one/")
        driver.find_element(By.ID, "last").click()
        wait_until("Last lines shows the board's log", lambda: "RemoteVarlo demo" in
                   driver.find_element(By.ID, "last-lines").text,
                   lambda: driver.find_element(By.ID, "last-lines").get_attribute("textContent")[-300:])

        driver.get(url.split("?")[0])
        wait_until("the lab page again", lambda: len(row_names(driver)) == 3)
        # A reload without board three takes its row away; with it again, back.
        write_lab(tmp, ["one", "two"], images)
        rv.send_signal(signal.SIGHUP)
        wait_until("a board removed by a reload leaves the page", lambda: row_names(driver) == ["one", "two"],
                   lambda: row_names(driver))
        write_lab(tmp, ["one", "two", "three"], images)
        rv.send_signal(signal.SIGHUP)
        wait_until("a board added by a reload comes on the page",
                   lambda: row_names(driver) == ["one", "three", "two"], lambda: row_names(driver))
        # A board whose entry changes is started again: its row follows.
        write_lab(tmp, ["one", "two", "three"], images, floppy_of_three="other.img")
        rv.send_signal(signal.SIGHUP)
        wait_until("a board restarted by a reload shows its new entry",
                   lambda: row_text(driver, "three", "floppy") == "other.img",
                   lambda: row_text(driver, "three", "floppy"))

        # ---- view only ----
        driver.delete_all_cookies()
        driver.get(view_url)
        wait_until("the view-only token opens the lab page", lambda: len(row_names(driver)) == 3)
        driver.get(url.split("?")[0] + "board/two/")
        wait_until("a view-only board page shows the screen", lambda: "RemoteVarlo demo" in screen_text(driver))
        check(driver.find_element(By.ID, "view-only").is_displayed(), "the page says it is view only")
        code = driver.execute_async_script(SEND_BY_HAND, '{"t":"key","code":"KeyA","down":true,"repeat":false}')
        check(code == 1008, "a view-only page that sends a key is closed (%s)" % code)
    except Exception as e:  # a failed step ends the test, reported
        check(False, "unexpected: %r" % e)
    finally:
        if driver:
            driver.quit()
        rv.send_signal(signal.SIGTERM)
        try:
            _, err = rv.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            rv.kill()
            _, err = rv.communicate()
        text = err.decode(errors="replace")
        check(rv.returncode == 0 and "Sanitizer" not in text and "runtime error" not in text,
              "remotevarlo ends cleanly (status %s)%s" % (rv.returncode, "" if rv.returncode == 0 else text[-2000:]))
        for p in procs:
            p.terminate()
            try:
                p.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
