#!/usr/bin/python3
"""What the lab page costs the lab's process: remotevarlo --lab --web serving
16 demo boards (each polling its keys 20 times a second) over
pseudo-terminals; its CPU (all threads, /proc/PID/task/*/schedstat) over a
window with no page open, then with 10 lab pages open in Debian's Chromium
headless (chromedriver); each without and with one board typed into from a
script (so that its row keeps changing).

  bench-lab-web.py --remotevarlo PATH --demoboard PATH [--boards 16] [--pages 10]
"""

import argparse
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait
from bench_common import cpu_seconds

WAIT = 20
WINDOW = 10.0  # seconds of each CPU measurement


def start_line(stream):
    deadline = time.monotonic() + WAIT
    buf = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.5)
        if ready:
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                break
            buf += chunk
            m = re.search(rb"lab at (\S+), view only", buf)
            if m:
                return m.group(1).decode()
    raise RuntimeError("no start line: %r" % buf)


def share_of_core(pid, seconds):
    before, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return 100.0 * (cpu_seconds(pid) - before) / (time.monotonic() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--remotevarlo", required=True)
    ap.add_argument("--demoboard", required=True)
    ap.add_argument("--boards", type=int, default=16)
    ap.add_argument("--pages", type=int, default=10)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="bench-lab-web-")
    for d in ("logs", "run"):
        os.mkdir(os.path.join(tmp, d), 0o700)
    names = ["b%02d" % i for i in range(args.boards)]
    boards = [subprocess.Popen([args.demoboard, "--link", os.path.join(tmp, n + ".tty"), "--poll", "50"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for n in names]
    while not all(os.path.exists(os.path.join(tmp, n + ".tty")) for n in names):
        time.sleep(0.1)
    with open(os.path.join(tmp, "lab.yaml"), "w") as f:
        f.write("log-dir: logs\ncontrol-dir: run\nboards:\n")
        for n in names:
            f.write("  - name: %s\n    port: %s\n" % (n, os.path.join(tmp, n + ".tty")))
    rv = subprocess.Popen([args.remotevarlo, "--lab", os.path.join(tmp, "lab.yaml"), "--web", "127.0.0.1:0"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    driver = None
    try:
        url = start_line(rv.stderr)
        time.sleep(5)  # every board connected and its screen drawn
        sock = os.path.join(tmp, "run", names[0] + ".sock")

        def typed(seconds):
            """The share of a core while a script types into one board (its row changes all along)."""
            typing = subprocess.Popen(["sh", "-c", "while :; do %s ctl %s type 'abc\\n' >/dev/null; sleep 0.1; done"
                                       % (args.remotevarlo, sock)])
            time.sleep(1)
            share = share_of_core(rv.pid, seconds)
            typing.terminate()
            typing.wait()
            return share

        idle = share_of_core(rv.pid, WINDOW)
        typing_alone = typed(WINDOW)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"]:
            options.add_argument(a)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.get(url)
        for _ in range(args.pages - 1):
            driver.switch_to.new_window("tab")
            driver.get(url.split("?")[0])
        WebDriverWait(driver, WAIT).until(
            lambda d: len(d.find_elements(By.CSS_SELECTOR, "#boards tbody tr")) == args.boards)
        time.sleep(2)
        watched = share_of_core(rv.pid, WINDOW)
        typing_watched = typed(WINDOW)
        print("%d boards polling 20/s, no page: %.2f %% of a core; one board typed into: %.2f %%"
              % (args.boards, idle, typing_alone))
        print("with %d lab pages open: %.2f %% (+%.2f); one board typed into: %.2f %% (+%.2f)"
              % (args.pages, watched, watched - idle, typing_watched, typing_watched - typing_alone))
    finally:
        if driver:
            driver.quit()
        rv.send_signal(signal.SIGTERM)
        rv.wait(timeout=WAIT)
        for b in boards:
            b.terminate()
            b.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
