#!/usr/bin/python3
"""The web console's benchmark, in Debian's Chromium headless (chromedriver).

remotevarlo --headless --web serves a board played by bench-web-board over a
pseudo-terminal; the figures are taken in the browser, from ss and from /proc:

 1. Key to screen: the time from a key's keydown event in the page (its
    timeStamp) to the page drawing the board's echo of it (the canvas drawn
    and screen-text updated, seen by a MutationObserver), and to the next
    animation frame after that. 200 keys are typed one at a time through
    chromedriver, each 50 to 150 ms after the echo of the one before (a fast
    typist's pace, never in step with the server's ticks), while the board
    checks the keyboard as often as a 115200 baud line allows.
 2. The traffic to a page while the board prints by teletype: the bytes the
    server's TCP connections sent (ss), per second and page, and the
    messages the page received (counted by a wrapper around WebSocket put
    into the page before its own script).
 3. The server's CPU (all of remotevarlo's threads, from
    /proc/PID/task/*/schedstat) with no page, 1 and 10 pages open, while the
    board is idle and while it prints.

A pseudo-terminal has no baud rate: the board paces itself to 115200 baud
(10 bits a byte, both ways) where the figure says so, and goes as fast as the
host answers where it says "unpaced".

  bench-web.py --remotevarlo PATH --board PATH
"""

import argparse
import os
import random
import re
import select
import signal
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait
from bench_common import cpu_seconds

WAIT = 15        # seconds, for anything the board, the server or the page does
WINDOW = 3.0     # seconds of each CPU and traffic measurement
KEYS = 200
PAGES = 10
BAUD = 115200
WIRE = BAUD / 10  # bytes a second on an 8N1 line
BUDGET = 115     # seconds for the whole run, at most

# Counts the messages each WebSocket of the page receives. (Their bytes are
# taken from the server's TCP connections: a compressed WebSocket would hand
# the page more than went over the wire.)
COUNT_WEBSOCKET = """
(() => {
  const Base = window.WebSocket;
  const count = window.__wsIn = { messages: 0 };
  window.WebSocket = class extends Base {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', () => { count.messages += 1; });
    }
  };
})();
"""

# Times each key from its keydown to the first change of screen-text after
# it, and to the animation frame after that change.
TIME_KEYS = """
const box = document.getElementById('screen-text');
const lat = window.__lat = { pending: null, drawn: [], frame: [] };
document.getElementById('screen').addEventListener('keydown', (ev) => {
  const now = performance.now();
  const t0 = ev.timeStamp > 0 && ev.timeStamp <= now ? ev.timeStamp : now;
  lat.pending = { t0, before: box.textContent };
}, true);
new MutationObserver(() => {
  const p = lat.pending;
  if (!p || box.textContent === p.before) return;
  lat.pending = null;
  lat.drawn.push(performance.now() - p.t0);
  requestAnimationFrame(() => lat.frame.push(performance.now() - p.t0));
}).observe(box, { childList: true, characterData: true, subtree: true });
"""

WAIT_ECHO = """
const done = arguments[arguments.length - 1];
const want = arguments[0], until = performance.now() + arguments[1];
(function look() {
  if (window.__lat.frame.length >= want || performance.now() > until) done(window.__lat.frame.length);
  else setTimeout(look, 2);
})();
"""


class Budget(Exception):
    pass


def read_line(stream, pattern, seconds):
    """The first line of stream matching pattern, within seconds."""
    deadline = time.monotonic() + seconds
    seen = []
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        line = stream.readline()
        if not line:
            break
        text = line.decode(errors="replace").rstrip("\n")
        seen.append(text)
        m = re.search(pattern, text)
        if m:
            return m
    raise RuntimeError("no line like %r within %d s; saw: %r" % (pattern, seconds, seen))


class Board:
    def __init__(self, path):
        self.proc = subprocess.Popen([path, "--pace", str(BAUD)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self.pty = read_line(self.proc.stdout, r"^pty (\S+)", WAIT).group(1)

    def command(self, text):
        """Sends a command; the figures of the mode it ends."""
        self.proc.stdin.write((text + "\n").encode())
        m = read_line(self.proc.stdout, r"^ok (\w+) chars=(\d+) bytes=(\d+) seconds=([\d.]+)", WAIT)
        return {"chars": int(m.group(2)), "bytes": int(m.group(3)), "seconds": float(m.group(4))}

    def stop(self):
        try:
            self.proc.stdin.write(b"quit\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=5)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def tcp_sent(port):
    """Bytes sent so far on each of the server's established TCP connections
    (ss), by the browser's end of the connection."""
    out = subprocess.run(["ss", "-tinH", "state", "established", "( sport = :%d )" % port],
                         capture_output=True, text=True, timeout=10).stdout
    sent = {}
    for peer, details in re.findall(r"^\S+\s+\S+\s+\S+\s+(\S+)\s*\n(.*)$", out, re.M):
        m = re.search(r"bytes_sent:(\d+)", details)
        sent[peer] = int(m.group(1)) if m else 0
    return sent


def sent_between(before, after):
    """Bytes sent between two tcp_sent() readings on the connections still open."""
    return sum(n - before.get(peer, 0) for peer, n in after.items())


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1000,800", "--no-first-run"]:
        options.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver


def open_page(driver, url):
    driver.get(url)
    WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "state").text == "Connected"
                                      and len(d.find_element(By.ID, "screen-text").get_attribute("textContent")) > 0)


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))]


class Run:
    def __init__(self, args):
        self.args = args

    def row(self, what, measured, target="", met=None):
        verdict = "" if met is None else ("met" if met else "MISSED")
        print(("%-50s %-44s %-14s %s" % (what, measured, target, verdict)).rstrip(), flush=True)

    def cpu(self, seconds=WINDOW):
        c0, w0 = cpu_seconds(self.rv.pid), time.monotonic()
        time.sleep(seconds)
        c1, w1 = cpu_seconds(self.rv.pid), time.monotonic()
        return 100.0 * (c1 - c0) / (w1 - w0)

    def traffic(self, mode, pace, pages):
        """Has the board print for a while: the traffic to the pages (TCP bytes
        a second, and the first page's messages a second), the server's CPU
        (% of one core) and the board's characters a second."""
        # A screen full of text first, as after any while of output.
        self.board.command("pace 0")
        self.board.command("scroll")
        time.sleep(0.5)
        self.board.command(mode)
        self.board.command("pace %d" % pace)
        time.sleep(0.3)
        messages = lambda: self.driver.execute_script("return window.__wsIn ? window.__wsIn.messages : 0")
        m0, s0, t0 = messages(), tcp_sent(self.port), time.monotonic()
        cpu = self.cpu()
        m1, s1, t1 = messages(), tcp_sent(self.port), time.monotonic()
        board = self.board.command("idle")
        self.board.command("pace %d" % BAUD)
        time.sleep(0.3)  # the last screens go out
        return {"bytes": sent_between(s0, s1) / (t1 - t0) / pages, "messages": (m1 - m0) / (t1 - t0), "cpu": cpu,
                "chars": board["chars"] / board["seconds"], "wire": board["bytes"] / board["seconds"]}

    def main(self):
        self.board = Board(self.args.board)
        self.rv = subprocess.Popen([self.args.remotevarlo, "--headless", "--port", self.board.pty,
                                    "--web", "127.0.0.1:0"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   bufsize=0)
        self.driver = None
        try:
            return self.measure()
        finally:
            if self.driver:
                self.driver.quit()
            self.rv.send_signal(signal.SIGTERM)
            try:
                self.rv.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.rv.kill()
                self.rv.wait()
            self.board.stop()

    def measure(self):
        url = read_line(self.rv.stderr, r"web console at (\S+), view only", WAIT).group(1)
        threading.Thread(target=lambda: self.rv.stderr.read(), daemon=True).start()
        self.port = urllib.parse.urlsplit(url).port
        read_line(self.board.proc.stdout, r"^connected", WAIT)
        print("web console in Chromium %s headless, remotevarlo --headless --web, the board on a pseudo-terminal"
              % self.chromium_version(), flush=True)
        time.sleep(1)
        idle0 = self.cpu()

        self.driver = browser()
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": COUNT_WEBSOCKET})
        open_page(self.driver, url)
        time.sleep(1)
        idle1 = self.cpu()

        # ---- 1. key to screen ----
        self.driver.execute_script(TIME_KEYS)
        self.driver.find_element(By.ID, "screen").click()
        self.board.command("echo")
        rnd = random.Random(1)
        typed = 0
        deadline = time.monotonic() + 60
        while typed < KEYS and time.monotonic() < deadline:
            time.sleep(rnd.uniform(0.05, 0.15))
            # Letters only: the board's teletype wraps and scrolls at the screen's edges.
            ActionChains(self.driver).send_keys(chr(ord("a") + typed % 26)).perform()
            typed += 1
            if self.driver.execute_async_script(WAIT_ECHO, typed, 3000) < typed:
                raise RuntimeError("key %d was not echoed within 3 s" % typed)
        self.board.command("idle")
        lat = self.driver.execute_script("return window.__lat")
        drawn, frame = lat["drawn"], lat["frame"]
        print("%-50s %-44s %-14s" % ("", "measured", "target"), flush=True)
        self.row("key to screen, %d keys, board echoing" % len(drawn),
                 "median %.1f ms, p99 %.1f ms, worst %.1f ms" % (statistics.median(drawn), percentile(drawn, 0.99),
                                                                 max(drawn)),
                 "p99 < 50 ms", percentile(drawn, 0.99) < 50)
        self.row("  to the next animation frame",
                 "median %.1f ms, p99 %.1f ms, worst %.1f ms" % (statistics.median(frame), percentile(frame, 0.99),
                                                                 max(frame)))
        time.sleep(0.5)

        # ---- 2. one page's traffic, and the server's CPU with one page ----
        cases = [("scroll", BAUD, "teletype, %d baud" % BAUD),
                 ("line", BAUD, "one line rewritten, %d baud" % BAUD),
                 ("scroll", 0, "teletype unpaced")]
        one = {}
        print("traffic to one page (TCP bytes sent a second)", flush=True)
        for mode, pace, what in cases:
            t = one[(mode, pace)] = self.traffic(mode, pace, 1)
            self.row("  %s (%.0f chars/s)" % (what, t["chars"]),
                     "%.1f KB/s in %.0f messages/s (line %.1f KB/s)" % (t["bytes"] / 1000, t["messages"],
                                                                      t["wire"] / 1000),
                     "< %.1f KB/s" % (WIRE / 1000) if pace else "", t["bytes"] < WIRE if pace else None)

        # ---- 3. ten pages ----
        for _ in range(PAGES - 1):
            self.driver.switch_to.new_window("tab")
            open_page(self.driver, url)
        time.sleep(1)
        idle10 = self.cpu()
        ten = {}
        for mode, pace, _ in cases:
            if mode == "scroll":
                ten[(mode, pace)] = self.traffic(mode, pace, PAGES)

        print("%-50s no page  1 page  %d pages" % ("server CPU, % of one core", PAGES), flush=True)
        self.row("  board idle", "%7.2f %7.2f %9.2f" % (idle0, idle1, idle10), "%d pages < 1 %%" % PAGES,
                 idle10 < 1)
        for mode, pace, what in cases:
            if (mode, pace) in ten:
                a, b = one[(mode, pace)], ten[(mode, pace)]
                self.row("  " + what, "        %7.2f %9.2f   (%.0f / %.0f chars/s)" % (a["cpu"], b["cpu"], a["chars"],
                                                                                        b["chars"]))
        t = ten[("scroll", BAUD)]
        print("with %d pages open the teletype at %d baud sends each page %.1f KB/s" % (PAGES, BAUD, t["bytes"] / 1000))
        return 0

    def chromium_version(self):
        try:
            out = subprocess.run(["/usr/bin/chromium", "--version"], capture_output=True, text=True, timeout=10).stdout
            return out.split()[1]
        except Exception:
            return "?"


def main():
    ap = argparse.ArgumentParser(description="The web console's benchmark in headless Chromium.")
    ap.add_argument("--remotevarlo", required=True)
    ap.add_argument("--board", required=True, help="the bench-web-board program")
    args = ap.parse_args()

    def out_of_time(*_):
        raise Budget()
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(BUDGET)
    try:
        return Run(args).main()
    except Budget:
        print("bench-web: stopped after %d s" % BUDGET, file=sys.stderr)
        return 1
    finally:
        signal.alarm(0)


if __name__ == "__main__":
    sys.exit(main())
