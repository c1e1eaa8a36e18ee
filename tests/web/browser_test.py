#!/usr/bin/python3
"""The web console end to end: remotevarlo --headless --web against the demo
board, with Debian's Chromium driven headless through chromedriver.

One browser session checks, in order: the screen text appears; keys typed on
the screen reach the board (the echo, Shift pressed and released); a paste is
typed; Ctrl+Alt+Del reboots the board; a view-only page sees the same screen
as the full one and has its WebSocket closed when it sends a key by hand; no
token and a wrong token get 401; a WebSocket from another origin is refused;
and the same page works over TLS with a throw-away certificate. Every wait is
bounded."""

import argparse
import http.client
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

WAIT = 15  # seconds, for anything the board or the page does

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def read_line(stream, pattern, seconds):
    """The first line of stream matching pattern, within seconds; kept lines too."""
    deadline = time.monotonic() + seconds
    seen = []
    buf = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            text = line.decode(errors="replace")
            seen.append(text)
            m = re.search(pattern, text)
            if m:
                return m, seen
    raise RuntimeError("no line like %r within %d s; saw: %r" % (pattern, seconds, seen))


class Rig:
    """A demo board and a headless remotevarlo serving it on the web."""

    def __init__(self, args, tmp, name, extra):
        self.board = subprocess.Popen([args.demoboard, "--dump", os.path.join(tmp, name + ".board")],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        m, _ = read_line(self.board.stdout, r"^pty (\S+)", WAIT)
        self.rv = subprocess.Popen([args.remotevarlo, "--headless", "--port", m.group(1),
                                    "--floppy", args.image, "--web", "127.0.0.1:0"] + extra,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        m, self.lines = read_line(self.rv.stderr, r"web console at (\S+), view only at (\S+)$", WAIT)
        self.url, self.view_url = m.group(1), m.group(2)
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]

    def stop(self):
        self.rv.send_signal(signal.SIGTERM)
        try:
            _, err = self.rv.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.rv.kill()
            _, err = self.rv.communicate()
        text = err.decode(errors="replace")
        check(self.rv.returncode == 0 and "Sanitizer" not in text and "runtime error" not in text,
              "remotevarlo ends cleanly (status %s)%s" % (self.rv.returncode, "" if self.rv.returncode == 0 else ": " + text[-2000:]))
        self.board.terminate()
        try:
            self.board.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.board.kill()
            self.board.wait()


def http_get(rig, path, headers=None, tls=False):
    ctx = ssl._create_unverified_context() if tls else None
    conn = (http.client.HTTPSConnection(rig.host, rig.port, timeout=WAIT, context=ctx) if tls
            else http.client.HTTPConnection(rig.host, rig.port, timeout=WAIT))
    conn.request("GET", path, headers=headers or {})
    res = conn.getresponse()
    body = res.read()
    conn.close()
    return res, body


def upgrade_status(rig, origin):
    """The status line's code of a WebSocket handshake with this Origin."""
    s = socket.create_connection((rig.host, rig.port), timeout=WAIT)
    req = ("GET /ws?token=%s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n"
           % (rig.token, rig.host, rig.port, origin))
    s.sendall(req.encode())
    head = b""
    while b"\r\n" not in head:
        chunk = s.recv(1024)
        if not chunk:
            break
        head += chunk
    s.close()
    return int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else 0


def screen_text(driver):
    return driver.find_element(By.ID, "screen-text").get_attribute("textContent")


def wait_text(driver, needle, what):
    try:
        WebDriverWait(driver, WAIT).until(lambda d: needle in screen_text(d))
        check(True, what)
    except Exception:
        check(False, what + " (%r not on the screen: %r)" % (needle, screen_text(driver)[-400:]))


def make_image(tmp):
    images = os.path.join(tmp, "images")
    os.mkdir(images)
    image = os.path.join(images, "demo.img")
    subprocess.run(["mkfs.fat", "-C", image, "1440"], check=True, stdout=subprocess.DEVNULL)
    readme = os.path.join(tmp, "README.TXT")
    with open(readme, "w") as f:
        f.write("Served from the web test.\r\n")
    subprocess.run(["mcopy", "-i", image, readme, "::README.TXT"], check=True)
    return image, images


def make_certificate(tmp):
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--ignore-certificate-errors", "--window-size=1000,800", "--no-first-run"]:
        options.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver


# Sends a message by hand on a WebSocket of this page's own cookie and
# reports how the server closed it.
SEND_BY_HAND = """
const done = arguments[arguments.length - 1];
const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
ws.onmessage = (ev) => { if (JSON.parse(ev.data).t === 'hello') ws.send(arguments[0]); };
ws.onclose = (ev) => done(ev.code);
"""

PASTE = """
const dt = new DataTransfer();
dt.setData('text/plain', arguments[0]);
const screen = document.getElementById('screen');
screen.focus();
screen.dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--remotevarlo", required=True)
    ap.add_argument("--demoboard", required=True)
    ap.add_argument("--screenshot", help="save a screenshot of the page here")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="varlo-web-")
    try:
        return run(args, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def run(args, tmp):
    args.image, images = make_image(tmp)
    rig = Rig(args, tmp, "plain", ["--web-images", images])
    driver = None
    try:
        # ---- tokens, without a browser ----
        res, _ = http_get(rig, "/")
        check(res.status == 401, "no token: 401 (got %d)" % res.status)
        res, _ = http_get(rig, "/?token=" + "0" * len(rig.token))
        check(res.status == 401, "a wrong token: 401 (got %d)" % res.status)
        res, _ = http_get(rig, "/console.js", {"Cookie": "varlo_token=nope"})
        check(res.status == 401, "a wrong cookie: 401 (got %d)" % res.status)
        res, _ = http_get(rig, "/?token=" + rig.token)
        cookie = res.getheader("Set-Cookie", "")
        check(res.status == 303 and res.getheader("Location") == "/" and "HttpOnly" in cookie
              and "SameSite=Strict" in cookie and "Secure" not in cookie,
              "the token is traded for an HttpOnly, SameSite=Strict cookie (%d %s)" % (res.status, cookie))
        res, body = http_get(rig, "/", {"Cookie": cookie.split(";")[0]})
        csp = res.getheader("Content-Security-Policy", "")
        check(res.status == 200 and b'id="screen-text"' in body and "default-src 'none'" in csp
              and "script-src 'self'" in csp, "the page comes with its content security policy")
        origin = "http://%s:%d" % (rig.host, rig.port)
        check(upgrade_status(rig, origin) == 101, "a WebSocket from the page's own origin is accepted")
        check(upgrade_status(rig, "http://evil.example") == 403, "a WebSocket from another origin is refused")
        res, _ = http_get(rig, "/", {"Cookie": "varlo_token=" + rig.token, "X-Big": "x" * 20000})
        check(res.status == 431, "oversized headers: 431 (got %d)" % res.status)

        # ---- the page ----
        driver = browser()
        driver.get(rig.url)
        check(driver.current_url.rstrip("/") == origin, "the address loses its token (%s)" % driver.current_url)
        wait_text(driver, "Keys are echoed", "the board's screen text appears")
        WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "state").text == "Connected")
        screen = driver.find_element(By.ID, "screen")
        screen.click()
        ActionChains(driver).send_keys("ab").key_down(Keys.SHIFT).send_keys("cd").key_up(Keys.SHIFT) \
            .send_keys("ef").perform()
        wait_text(driver, "abCDef", "typed keys reach the board, Shift pressed and released")
        driver.execute_script(PASTE, "Pasted line 1+2=3\n")
        wait_text(driver, "Pasted line 1+2=3", "a paste is typed to the board")
        if args.screenshot:
            driver.save_screenshot(args.screenshot)
        check(driver.find_element(By.ID, "images").text.strip() == "demo.img", "the page lists the images in DIR")

        # ---- a view-only page next to it ----
        first = driver.current_window_handle
        driver.switch_to.new_window("tab")
        driver.get(rig.view_url)
        wait_text(driver, "Pasted line 1+2=3", "a view-only page sees the screen")
        check(driver.find_element(By.ID, "view-only").is_displayed(), "the view-only page says so")
        driver.switch_to.window(first)
        full_text = screen_text(driver)
        driver.switch_to.window(driver.window_handles[1])
        WebDriverWait(driver, WAIT).until(lambda d: screen_text(d) == full_text)
        check(screen_text(driver) == full_text, "two pages see the same screen")
        code = driver.execute_async_script(SEND_BY_HAND, '{"t":"key","code":"KeyZ","down":true,"repeat":false}')
        check(code == 1008, "a key sent by hand from a view-only page closes its socket (1008, got %s)" % code)
        code = driver.execute_async_script(SEND_BY_HAND, '{"t":"explode"}')
        check(code == 1007, "an unknown message closes that socket (1007, got %s)" % code)
        time.sleep(0.5)  # a key that got through would be echoed by now
        lines = screen_text(driver).split("\n")
        at = max(i for i, line in enumerate(lines) if "Pasted line" in line)
        check(at + 1 < len(lines) and lines[at + 1].strip() == ">",
              "the view-only key never reached the board (%r)" % lines[at + 1:at + 2])

        # ---- Ctrl+Alt+Del from the full page ----
        driver.switch_to.window(first)
        driver.find_element(By.ID, "cad").click()
        # The board says "rebooting" for half a second, then boots again:
        # its screen starts over without the lines typed so far.
        try:
            WebDriverWait(driver, WAIT).until(
                lambda d: "Pasted line" not in screen_text(d) and "Keys are echoed" in screen_text(d))
            check(True, "Ctrl+Alt+Del reboots the board")
        except Exception:
            check(False, "Ctrl+Alt+Del reboots the board (%r)" % screen_text(driver)[-400:])
    except BaseException:
        if driver:
            driver.quit()
        raise
    finally:
        rig.stop()

    # ---- the same over TLS ----
    cert, key = make_certificate(tmp)
    rig = Rig(args, tmp, "tls", ["--web-tls", cert, key])
    try:
        check(rig.url.startswith("https://"), "with --web-tls the address is https")
        res, _ = http_get(rig, "/", tls=True)
        check(res.status == 401, "TLS: no token: 401")
        res, _ = http_get(rig, "/?token=" + rig.token, tls=True)
        check("Secure" in res.getheader("Set-Cookie", ""), "TLS: the cookie is Secure")
        driver.get(rig.url)
        wait_text(driver, "Keys are echoed", "TLS: the screen comes over WSS")
        driver.find_element(By.ID, "screen").click()
        ActionChains(driver).send_keys("tls").perform()
        wait_text(driver, "tls", "TLS: keys reach the board")
    finally:
        driver.quit()
        rig.stop()

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
