#!/usr/bin/python3
"""The lab's cost: one `remotevarlo --lab` serving many demo boards, against
one `remotevarlo --headless` process per board.

Each board is a `demoboard` process on a pseudo-terminal of its own, asking
for keys every --poll milliseconds as a BIOS waiting at a prompt does (50 ms:
20 polls a second; 4 ms: 250, a boot loader's menu). Once every board is
connected (`remotevarlo ctl SOCK status`), the figures are taken over a
window of WINDOW seconds:

 - host CPU: all of remotevarlo's threads (/proc/PID/task/*/schedstat), in
   per cent of one core, summed over the processes in the per-board case;
 - resident memory: VmRSS, summed over the processes in the per-board case
   (the shared libraries counted in each, as a process list shows them), and
   the proportional set size (Pss: shared pages divided among their users)
   beside it.

  bench-lab.py --remotevarlo PATH --demoboard PATH [--window S]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from bench_common import cpu_seconds, stop

WAIT = 60          # seconds for every board to be connected
WINDOW = 10.0      # seconds of each CPU measurement
SETTLE = 2.0       # seconds after the last board connected
# (boards, poll period in ms, CPU target in % of a core, memory target in MB)
CASES = [(8, 50, None, None), (16, 50, None, None), (64, 50, 5.0, 128.0), (16, 4, 15.0, None)]


def memory_kb(pid, key):
    """A figure of the process's memory, in kB: VmRSS from status, Pss from smaps_rollup."""
    path = "/proc/%d/%s" % (pid, "status" if key == "VmRSS" else "smaps_rollup")
    with open(path) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Boards:
    """n demo boards, each at scratch/bN.tty."""

    def __init__(self, demoboard, scratch, n, poll_ms):
        self.links = [os.path.join(scratch, "b%d.tty" % i) for i in range(n)]
        self.procs = [subprocess.Popen([demoboard, "--link", link, "--poll", str(poll_ms)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                      for link in self.links]
        deadline = time.monotonic() + WAIT
        while not all(os.path.exists(link) for link in self.links):
            if time.monotonic() > deadline:
                raise RuntimeError("the demo boards did not make their ports")
            time.sleep(0.05)

    def stop(self):
        stop(*self.procs)


def connected(remotevarlo, sockets):
    """Waits until every socket says its board is connected."""
    deadline = time.monotonic() + WAIT
    left = list(sockets)
    while left:
        if time.monotonic() > deadline:
            raise RuntimeError("%d boards not connected in %d s" % (len(left), WAIT))
        still = []
        for sock in left:
            r = subprocess.run([remotevarlo, "ctl", sock, "status"], capture_output=True, text=True)
            if not r.stdout.startswith("Connected"):
                still.append(sock)
        left = still
        if left:
            time.sleep(0.2)


def measure(pids, window):
    """CPU (% of a core) of the processes together over window seconds,
    and their summed VmRSS and Pss in MB at its end."""
    c0, w0 = sum(cpu_seconds(p) for p in pids), time.monotonic()
    time.sleep(window)
    c1, w1 = sum(cpu_seconds(p) for p in pids), time.monotonic()
    rss = sum(memory_kb(p, "VmRSS") for p in pids) / 1024
    pss = sum(memory_kb(p, "Pss") for p in pids) / 1024
    return 100.0 * (c1 - c0) / (w1 - w0), rss, pss


def run_lab(args, scratch, boards):
    for d in ("logs", "run"):
        os.makedirs(os.path.join(scratch, d), mode=0o700, exist_ok=True)
    lab = os.path.join(scratch, "lab.yaml")
    with open(lab, "w") as f:
        f.write("log-dir: %s/logs\ncontrol-dir: %s/run\nboards:\n" % (scratch, scratch))
        for i, link in enumerate(boards.links):
            f.write("  - name: b%d\n    port: %s\n" % (i, link))
    err = open(os.path.join(scratch, "lab.err"), "w")
    proc = subprocess.Popen([args.remotevarlo, "--lab", lab], stdout=subprocess.DEVNULL, stderr=err)
    try:
        sockets = [os.path.join(scratch, "run", "b%d.sock" % i) for i in range(len(boards.links))]
        deadline = time.monotonic() + WAIT
        while not all(os.path.exists(s) for s in sockets):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("remotevarlo --lab did not serve its sockets")
            time.sleep(0.05)
        connected(args.remotevarlo, sockets)
        time.sleep(SETTLE)
        return measure([proc.pid], args.window)
    finally:
        stop(proc)


def run_headless(args, scratch, boards):
    procs = []
    try:
        sockets = []
        for i, link in enumerate(boards.links):
            sock = os.path.join(scratch, "h%d.sock" % i)
            sockets.append(sock)
            procs.append(subprocess.Popen([args.remotevarlo, "--headless", "--port", link, "--control", sock,
                                           "--log", os.path.join(scratch, "h%d.log" % i)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + WAIT
        while not all(os.path.exists(s) for s in sockets):
            if any(p.poll() is not None for p in procs) or time.monotonic() > deadline:
                raise RuntimeError("remotevarlo --headless did not serve its sockets")
            time.sleep(0.05)
        connected(args.remotevarlo, sockets)
        time.sleep(SETTLE)
        return measure([p.pid for p in procs], args.window)
    finally:
        stop(*procs)


def main():
    ap = argparse.ArgumentParser(description="The lab's cost against one process per board.")
    ap.add_argument("--remotevarlo", required=True)
    ap.add_argument("--demoboard", required=True)
    ap.add_argument("--window", type=float, default=WINDOW, help="seconds of each CPU measurement")
    ap.add_argument("--lab-only", action="store_true", help="leave out the processes per board")
    args = ap.parse_args()
    print("%-30s %-22s %-26s %-18s %s" % ("boards, key polls", "one --lab process", "one --headless per board",
                                          "lab / per board", "target"))
    for n, poll_ms, cpu_target, mem_target in CASES:
        with tempfile.TemporaryDirectory() as scratch:
            os.chmod(scratch, 0o700)
            boards = Boards(args.demoboard, scratch, n, poll_ms)
            try:
                cpu, rss, pss = run_lab(args, scratch, boards)
                each = None if args.lab_only else run_headless(args, scratch, boards)
            finally:
                boards.stop()
        what = "%d boards, %d polls/s" % (n, 1000 // poll_ms)
        lab = "%5.1f %%  %5.1f MB" % (cpu, rss)
        if each:
            per = "%5.1f %%  %6.1f MB (Pss %.0f)" % each
            ratio = "%.2f CPU, %.2f RSS" % (cpu / each[0] if each[0] else 0, rss / each[1])
        else:
            per = ratio = "-"
        target, met = "", True
        if cpu_target is not None:
            target += "< %g %%" % cpu_target
            met = met and cpu < cpu_target
        if mem_target is not None:
            target += ", < %g MB" % mem_target
            met = met and rss < mem_target
        if target:
            target += " met" if met else " MISSED"
        print("%-30s %-22s %-26s %-18s %s" % (what, lab, per, ratio, target), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
