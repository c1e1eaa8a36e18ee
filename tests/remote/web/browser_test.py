#!/usr/bin/python3
"""The web console end to end: remotevarlo --headless --web against the demo
board, with Debian's Chromium driven headless through chromedriver.

One browser session checks, in order: the screen text appears and the canvas
shows it in the board's colours and font; keys typed on
the screen reach the board (the echo, Shift pressed and released, a held key
repeated and released once); a paste is typed; a message over the size limit
closes its WebSocket; Ctrl+Alt+Del reboots the board; the floppy goes off and
on and another image is chosen from the page, each seen by the board when it
boots again; a view-only page sees the same screen as the full one and has its
WebSocket closed when it sends a key or the floppy switch by hand; no token
and a wrong token get 401; a WebSocket from another origin is refused; the
same page works over TLS with a throw-away certificate; and with the window
(under Xvfb) the page shows what the window shows. Without a browser: the
warning for an address other than loopback without TLS, and none on
loopback. Every wait is bounded."""

import argparse
import fcntl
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
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT = 15  # seconds, for anything the board or the page does

failures = []


# The canvas's backing pixels: shares of the title row (row 0) in the
# board's blue and lit by glyphs, and of an empty row (row 5) in black.
CANVAS_PIXELS = """
const c = document.getElementById('screen');
const cellH = c.height / 25;
const g = c.getContext('2d');
function shares(row, test) {
  const d = g.getImageData(0, row * cellH, c.width, cellH).data;
  let n = 0;
  for (let i = 0; i < d.length; i += 4) if (test(d[i], d[i + 1], d[i + 2])) n++;
  return n / (d.length / 4);
}
return [shares(0, (r, gr, b) => b > 120 && r < 60 && gr < 60),
        shares(0, (r, gr, b) => r > 150 && gr > 150),
        shares(5, (r, gr, b) => r < 30 && gr < 30 && b < 30)];
"""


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
    """A demo board and a remotevarlo serving it on the web, headless or with
    its window on the X display given."""

    def __init__(self, args, tmp, name, extra, display=None):
        self.window = display is not None
        self.board = subprocess.Popen([args.demoboard, "--dump", os.path.join(tmp, name + ".board")],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        m, _ = read_line(self.board.stdout, r"^pty (\S+)", WAIT)
        env = dict(os.environ)
        if self.window:
            # A configuration folder of its own: no remembered settings.
            env.update(DISPLAY=display, QT_QPA_PLATFORM="xcb", XDG_CONFIG_HOME=os.path.join(tmp, name + ".config"))
            first = ["--connect"]
        else:
            first = ["--headless"]
        self.rv = subprocess.Popen([args.remotevarlo] + first + ["--port", m.group(1),
                                    "--floppy", args.image, "--web", "127.0.0.1:0"] + extra,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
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
        # The window has no handler for SIGTERM: it ends by the signal.
        status_ok = self.rv.returncode == (-signal.SIGTERM if self.window else 0)
        check(status_ok and "Sanitizer" not in text and "runtime error" not in text,
              "remotevarlo ends cleanly (status %s)%s" % (self.rv.returncode, "" if status_ok else ": " + text[-2000:]))
        check("not encrypted" not in text, "no warning on loopback")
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


def make_image(images, name, text):
    image = os.path.join(images, name)
    subprocess.run(["mkfs.fat", "-C", image, "1440"], check=True, stdout=subprocess.DEVNULL)
    readme = os.path.join(images, "..", "README.TXT")
    with open(readme, "w") as f:
        f.write(text + "\r\n")
    subprocess.run(["mcopy", "-o", "-i", image, readme, "::README.TXT"], check=True)
    return image


def make_images(tmp):
    images = os.path.join(tmp, "images")
    os.mkdir(images)
    make_image(images, "other.img", "From the other image.")
    # Files that are no floppy image are not offered.
    for name, text in (("notes.txt", "Not an image.\n" * 100), ("remotevarlo.pid", "4242\n")):
        with open(os.path.join(images, name), "w") as f:
            f.write(text)
    return make_image(images, "demo.img", "Served from the web test."), images


def lockable(path):
    """Whether another program could lock the image now."""
    fd = os.open(path, os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def start_xvfb():
    """An X server on a free display; its process and the display's name."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    deadline = time.monotonic() + WAIT
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(r, 16) if ready else b""
        if not chunk:
            break
        number += chunk
    os.close(r)
    if not number.strip():
        xvfb.kill()
        xvfb.wait()
        raise RuntimeError("Xvfb did not start")
    return xvfb, ":" + number.decode().strip()


def screen_dump_lines(path):
    """The 25 screen lines of a --screen-dump file, trailing blanks dropped."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")[:25]
    except (OSError, UnicodeDecodeError):
        return None
    return [line.rstrip() for line in lines] if len(lines) == 25 else None


def page_lines(driver):
    return [line.rstrip() for line in screen_text(driver).split("\n")]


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

def cdp_key(driver, kind, code, key, vk, text=None, repeat=False, shift=False):
    """A key event as the browser gets it from the keyboard (trusted, with
    its auto-repeat flag)."""
    params = {"type": kind, "code": code, "key": key, "windowsVirtualKeyCode": vk, "nativeVirtualKeyCode": vk,
              "autoRepeat": repeat, "modifiers": 8 if shift else 0}
    if text:
        params.update(text=text, unmodifiedText=text)
    driver.execute_cdp_cmd("Input.dispatchKeyEvent", params)


def wait_for(driver, what, cond, show):
    try:
        WebDriverWait(driver, WAIT).until(cond)
        check(True, what)
    except Exception:
        check(False, "%s (%s)" % (what, show()))


def reboot(driver):
    """Ctrl+Alt+Del from the page; the board's screen starts over."""
    driver.find_element(By.ID, "cad").click()


PASTE = """
const dt = new DataTransfer();
dt.setData('text/plain', arguments[0]);
const screen = document.getElementById('screen');
screen.focus();
screen.dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));
"""


def warns_without_tls(command, what):
    """The program started with command (a web server on every address
    without --web-tls) says so on standard error; it is stopped after."""
    rv = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        read_line(rv.stderr, r"warning: .*not encrypted", WAIT)
        check(True, what)
    except RuntimeError as e:
        check(False, "%s (%s)" % (what, e))
    finally:
        rv.send_signal(signal.SIGTERM)
        try:
            rv.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            rv.kill()
            rv.communicate()


def warning_without_tls(args):
    """An address other than loopback without --web-tls: a warning line on
    standard error (no board needed; the port is a pseudo-terminal)."""
    master, slave = os.openpty()
    try:
        warns_without_tls([args.remotevarlo, "--headless", "--port", os.ttyname(slave), "--web", "0.0.0.0:0"],
                          "--web 0.0.0.0:0 without --web-tls: a warning on standard error")
    finally:
        os.close(master)
        os.close(slave)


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
    args.image, images = make_images(tmp)
    warning_without_tls(args)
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
        # What the canvas shows: the demo board's title row in its blue with
        # glyphs drawn over it, the rows under it black.
        blue, lit, black = driver.execute_script(CANVAS_PIXELS)
        check(blue > 0.5 and lit > 0.05 and black > 0.9,
              "the screen is drawn in the board's colours with the PC font's glyphs "
              "(title row %.0f%% blue, %.0f%% glyph; row 5 %.0f%% black)" % (blue * 100, lit * 100, black * 100))
        screen = driver.find_element(By.ID, "screen")
        screen.click()
        ActionChains(driver).send_keys("ab").key_down(Keys.SHIFT).send_keys("cd").key_up(Keys.SHIFT) \
            .send_keys("ef").perform()
        wait_text(driver, "abCDef", "typed keys reach the board, Shift pressed and released")
        # A key held down: the browser repeats its keydown (repeat set), each
        # a make code for the board, then one keyup. Shift held the same way
        # is let go by its one release: the k after it is small.
        cdp_key(driver, "keyDown", "KeyX", "x", 88, "x")
        for _ in range(3):
            cdp_key(driver, "keyDown", "KeyX", "x", 88, "x", repeat=True)
        cdp_key(driver, "keyUp", "KeyX", "x", 88)
        cdp_key(driver, "rawKeyDown", "ShiftLeft", "Shift", 16, shift=True)
        for _ in range(3):
            cdp_key(driver, "rawKeyDown", "ShiftLeft", "Shift", 16, repeat=True, shift=True)
        cdp_key(driver, "keyDown", "KeyK", "K", 75, "K", shift=True)
        cdp_key(driver, "keyUp", "KeyK", "K", 75, shift=True)
        cdp_key(driver, "keyUp", "ShiftLeft", "Shift", 16)
        cdp_key(driver, "keyDown", "KeyK", "k", 75, "k")
        cdp_key(driver, "keyUp", "KeyK", "k", 75)
        wait_text(driver, "abCDefxxxxKk", "a held key repeats its make code and is released once")
        driver.execute_script(PASTE, "Pasted line 1+2=3\n")
        wait_text(driver, "Pasted line 1+2=3", "a paste is typed to the board")
        if args.screenshot:
            driver.save_screenshot(args.screenshot)
        images_listed = [o.text for o in Select(driver.find_element(By.ID, "images")).options]
        check(images_listed == ["demo.img", "other.img"], "the page lists the floppy images in DIR, no other file (%r)" % images_listed)
        code = driver.execute_async_script(SEND_BY_HAND, '{"t":"paste","text":"%s"}' % ("a" * 70000))
        check(code == 1009, "a message over the size limit closes its socket (1009, got %s)" % code)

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
        code = driver.execute_async_script(SEND_BY_HAND, '{"t":"serve","on":false}')
        check(code == 1008, "the floppy switch sent by hand from a view-only page closes its socket (1008, got %s)"
              % code)
        check(driver.find_element(By.ID, "floppy-on").get_attribute("disabled") is not None,
              "the view-only page's Floppy box is disabled")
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

        # ---- the floppy from the page: off, on, another image ----
        # The demo board reads README.TXT from the floppy as it boots.
        floppy_on = driver.find_element(By.ID, "floppy-on")
        floppy_name = lambda: driver.find_element(By.ID, "floppy").text
        note = lambda: driver.find_element(By.ID, "note").text
        check(floppy_on.is_selected() and floppy_name() == "demo.img", "the page shows the floppy on with its image")
        floppy_on.click()
        wait_for(driver, "the floppy goes off from the page, its lock released",
                 lambda d: lockable(args.image) and not floppy_on.is_selected() and floppy_name() == "demo.img",
                 note)
        reboot(driver)
        wait_text(driver, "Floppy: no disk in the drive", "off: the board finds no disk")
        floppy_on.click()
        wait_for(driver, "the floppy goes on again, the image locked",
                 lambda d: not lockable(args.image) and floppy_on.is_selected(), note)
        reboot(driver)
        wait_for(driver, "on: the board reads the image again",
                 lambda d: "Served from the web test." in screen_text(d) and "no disk" not in screen_text(d),
                 lambda: screen_text(driver)[-400:])
        Select(driver.find_element(By.ID, "images")).select_by_visible_text("other.img")
        driver.find_element(By.ID, "serve").click()
        wait_for(driver, "the image chosen on the page is served", lambda d: floppy_name() == "other.img", note)
        reboot(driver)
        wait_text(driver, "From the other image.", "the board reads the chosen image's sectors")
        check(lockable(args.image), "the image no longer served is unlocked")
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
    except BaseException:
        driver.quit()
        rig.stop()
        raise
    rig.stop()

    # ---- with the window, under Xvfb: the page shows what the window shows ----
    xvfb = None
    try:
        xvfb, display = start_xvfb()
        dump = os.path.join(tmp, "window.screen")
        rig = Rig(args, tmp, "window", ["--screen-dump", dump], display=display)
        try:
            driver.get(rig.url)
            wait_text(driver, "Keys are echoed", "with the window: the page shows the board's screen")
            driver.find_element(By.ID, "screen").click()
            ActionChains(driver).send_keys("win").perform()
            wait_text(driver, "> win", "with the window: keys from the page reach the board")
            wait_for(driver, "with the window: the page shows the window's screen text",
                     lambda d: screen_dump_lines(dump) == page_lines(d),
                     lambda: "window %r, page %r" % (screen_dump_lines(dump), page_lines(driver)))
        finally:
            rig.stop()
    finally:
        driver.quit()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
