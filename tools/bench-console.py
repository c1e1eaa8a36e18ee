#!/usr/bin/python3
"""The OS console's and the control socket's benchmark.

remotevarlo --headless --terminal --control serves a board whose OS console
is played here, on the master of a pseudo-terminal. The figures:

 1. Host CPU (all of remotevarlo's threads, /proc/PID/task/*/schedstat) while
    the OS prints kernel-log lines without pause at 115200 baud. A
    pseudo-terminal has no baud rate: the writer paces itself to 11520 bytes
    a second (8N1). picocom or tio, where installed, read the same stream for
    comparison.
 2. Key to screen in terminal mode: a key typed through the control socket
    (`type`), echoed by the board as a shell echoes, until the socket's
    screen event shows it. Each key is typed 20 to 60 ms after the echo of
    the one before.
 3. `remotevarlo ctl PATH wait REGEX`: from the board writing the awaited
    text to the ctl process's exit, as a script sees it.
 4. Host CPU with the board idle, with no control client and with 10
    subscribed clients.

  bench-console.py --remotevarlo PATH
"""

import argparse
import json
import os
import random
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty
from bench_common import cpu_seconds, stop

WAIT = 15         # seconds, for anything the host does
WINDOW = 5.0      # seconds of each CPU measurement
WIRE = 115200 / 10  # bytes a second on an 8N1 line
KEYS = 200
WAITS = 100
CLIENTS = 10
BUDGET = 150      # seconds for the whole run, at most


class Budget(Exception):
    pass


def cpu_share(pid, seconds=WINDOW):
    """The process's CPU over `seconds`, in per cent of one core."""
    c0, w0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    c1, w1 = cpu_seconds(pid), time.monotonic()
    return 100.0 * (c1 - c0) / (w1 - w0)


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))]


def kernel_lines():
    """An endless boot log: plain lines, and now and then a coloured one."""
    n = 0
    while True:
        n += 1
        t = n * 0.000731
        if n % 7 == 0:
            yield "\x1b[1;34mdrwxr-xr-x\x1b[0m  2 root root 4096 \x1b[01;32mbin%d\x1b[0m\r\n" % n
        else:
            yield "[%12.6f] usb 1-%d: new high-speed USB device number %d using xhci_hcd\r\n" % (t, n % 4, n)


class Board:
    """The OS's end of the line: writes paced text, echoes what the host
    sends when asked to, and drains it otherwise."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        tty.setraw(self.master)
        self.port = os.ttyname(self.slave)
        self.echo = False
        self.lock = threading.Lock()
        self.stop_printing = threading.Event()
        self.done = False
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def write(self, data):
        with self.lock:
            view = memoryview(data)
            while view:
                n = os.write(self.master, view)
                view = view[n:]

    def read(self):
        while not self.done:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if self.echo and data:
                self.write(data.replace(b"\r", b"\r\n"))

    def print_paced(self):
        """Writes kernel lines at the wire's rate until stopped; returns the
        bytes written and the seconds taken."""
        start = time.monotonic()
        written = 0
        pending = b""
        lines = kernel_lines()
        while not self.stop_printing.is_set():
            due = int((time.monotonic() - start) * WIRE)
            while len(pending) < due - written:
                pending += next(lines).encode()
            chunk, pending = pending[:max(0, due - written)], pending[max(0, due - written):]
            if chunk:
                self.write(chunk)
                written += len(chunk)
            time.sleep(0.01)
        return written, time.monotonic() - start


class Control:
    """A client of the control socket: requests, answers and events."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""

    def send(self, **request):
        self.sock.sendall((json.dumps(request) + "\n").encode())

    def next(self, seconds=WAIT):
        while b"\n" not in self.buffer:
            ready, _, _ = select.select([self.sock], [], [], seconds)
            if not ready:
                raise TimeoutError("no message from remotevarlo in %d s" % seconds)
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("remotevarlo closed the control socket")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def ask(self, **request):
        self.send(**request)
        while True:
            m = self.next()
            if "event" not in m:
                if "error" in m:
                    raise RuntimeError(m["error"])
                return m

    def close(self):
        self.sock.close()


def row(what, measured, target="", met=None):
    verdict = "" if met is None else ("met" if met else "MISSED")
    print(("%-46s %-46s %-12s %s" % (what, measured, target, verdict)).rstrip(), flush=True)


def start(args, scratch, board):
    sock = os.path.join(scratch, "console.sock")
    err = open(os.path.join(scratch, "remote.err"), "w+")
    proc = subprocess.Popen([args.remotevarlo, "--headless", "--terminal", "--port", board.port, "--control", sock],
                            stdout=subprocess.DEVNULL, stderr=err)
    deadline = time.monotonic() + WAIT
    while not os.path.exists(sock):
        if proc.poll() is not None or time.monotonic() > deadline:
            err.seek(0)
            raise RuntimeError("remotevarlo did not serve its control socket:\n" + err.read())
        time.sleep(0.02)
    return proc, sock


def printing_cpu(board, pid):
    """CPU of `pid` while the board prints at the wire's rate."""
    board.stop_printing.clear()
    result = {}
    writer = threading.Thread(target=lambda: result.update(sent=board.print_paced()))
    writer.start()
    time.sleep(1.0)  # the screen fills and scrolls before the window opens
    share = cpu_share(pid)
    board.stop_printing.set()
    writer.join()
    written, seconds = result["sent"]
    return share, written / seconds


def terminal_cpu(board, program):
    """A serial terminal reading the same stream, in a pseudo-terminal of its
    own; its CPU while the board prints, or None if it would not run."""
    user_master, user_slave = os.openpty()
    if os.path.basename(program) == "picocom":
        argv = [program, "-q", "-b", "115200", board.port]
    else:
        argv = [program, "-b", "115200", board.port]
    proc = subprocess.Popen(argv, stdin=user_slave, stdout=user_slave, stderr=user_slave, start_new_session=True)
    os.close(user_slave)
    draining = True

    def drain():
        while draining:
            ready, _, _ = select.select([user_master], [], [], 0.2)
            if ready:
                try:
                    os.read(user_master, 65536)
                except OSError:
                    return
    t = threading.Thread(target=drain, daemon=True)
    t.start()
    time.sleep(1.0)
    share = None
    if proc.poll() is None:
        share, _ = printing_cpu(board, proc.pid)
    stop(proc)
    draining = False
    t.join()
    os.close(user_master)
    return share


def key_to_screen(board, sock):
    """Milliseconds from each `type` request to the screen event showing the
    board's echo of it."""
    c = Control(sock)
    c.ask(cmd="subscribe")
    board.echo = True
    board.write(b"\x1b[2J\x1b[H$ ")
    times = []
    column = 2
    letters = "abcdefghijklmnopqrstuvwxyz"
    for i in range(KEYS):
        if column >= 70:  # a new line, not measured
            c.send(cmd="type", text="\n")
            column = 0
            while True:
                m = c.next()
                if m.get("event") == "screen" and m["cursor"][0] == 0:
                    break
        time.sleep(random.uniform(0.02, 0.06))
        letter = letters[i % len(letters)]
        t0 = time.monotonic()
        c.send(cmd="type", text=letter)
        while True:
            m = c.next()
            if m.get("event") != "screen":
                continue
            x, y = m["cursor"]
            line = m["lines"][y] if 0 <= y < len(m["lines"]) else ""
            if x == column + 1 and line[column:column + 1] == letter:
                times.append((time.monotonic() - t0) * 1000)
                break
        column += 1
    board.echo = False
    c.close()
    return times


def ctl_waits(args, board, sock):
    """Milliseconds from the board's text to `ctl wait`'s exit."""
    times = []
    board.write(b"\x1b[2J\x1b[H")
    for i in range(WAITS):
        token = "ready-%d-%d" % (os.getpid(), i)
        proc = subprocess.Popen([args.remotevarlo, "ctl", sock, "wait", "--timeout", "10", token],
                                stdout=subprocess.DEVNULL)
        time.sleep(0.15)  # ctl connects and its wait begins
        if proc.poll() is not None:
            raise RuntimeError("ctl wait ended before the text came (exit %d)" % proc.returncode)
        t0 = time.monotonic()
        board.write(("login prompt %s\r\n" % token).encode())
        _, status = os.waitpid(proc.pid, 0)
        times.append((time.monotonic() - t0) * 1000)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            raise RuntimeError("ctl wait ended with %d" % proc.returncode)
    return times


def idle_clients_cpu(sock, pid):
    """CPU with the board idle: no client, then CLIENTS subscribed ones."""
    none = cpu_share(pid)
    clients = [Control(sock) for _ in range(CLIENTS)]
    for c in clients:
        c.ask(cmd="subscribe")
    draining = True

    def drain():
        while draining:
            ready, _, _ = select.select([c.sock for c in clients], [], [], 0.2)
            for s in ready:
                s.recv(65536)
    t = threading.Thread(target=drain, daemon=True)
    t.start()
    time.sleep(0.5)
    many = cpu_share(pid)
    draining = False
    t.join()
    for c in clients:
        c.close()
    return none, many


def main():
    ap = argparse.ArgumentParser(description="The OS console's and the control socket's benchmark.")
    ap.add_argument("--remotevarlo", required=True)
    args = ap.parse_args()

    def out_of_time(*_):
        raise Budget()
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(BUDGET)
    board = Board()
    proc = None
    try:
        with tempfile.TemporaryDirectory() as scratch:
            os.chmod(scratch, 0o700)
            proc, sock = start(args, scratch, board)
            print("%-46s %-46s %-12s" % ("", "measured", "target"))
            share, rate = printing_cpu(board, proc.pid)
            row("host CPU, OS printing at 115200 baud", "%.2f %% of one core (%.0f bytes/s)" % (share, rate),
                "< 5 %", share < 5)
            for name in ("picocom", "tio"):
                program = shutil.which(name)
                if program:
                    other = terminal_cpu(board, program)
                    if other is not None:
                        row("  %s on the same stream" % name,
                            "%.2f %% of one core (ratio %.2f)" % (other, share / other if other else float("nan")))
            times = key_to_screen(board, sock)
            p99 = percentile(times, 0.99)
            row("key to screen, terminal mode, board echoing",
                "median %.2f ms, p99 %.2f ms, worst %.2f ms" % (statistics.median(times), p99, max(times)),
                "p99 < 20 ms", p99 < 20)
            times = ctl_waits(args, board, sock)
            p99 = percentile(times, 0.99)
            row("ctl wait, board's text to ctl's exit",
                "median %.2f ms, p99 %.2f ms, worst %.2f ms" % (statistics.median(times), p99, max(times)),
                "p99 < 20 ms", p99 < 20)
            none, many = idle_clients_cpu(sock, proc.pid)
            row("host CPU, board idle, no control client", "%.2f %% of one core" % none)
            row("  with %d subscribed clients" % CLIENTS, "%.2f %% (%+.2f %%)" % (many, many - none),
                "+ < 1 %", many - none < 1)
        return 0
    except Budget:
        print("bench-console: stopped after %d s" % BUDGET, file=sys.stderr)
        return 1
    finally:
        signal.alarm(0)
        board.done = True
        if proc is not None:
            stop(proc)


if __name__ == "__main__":
    sys.exit(main())
