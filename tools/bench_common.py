"""Pieces the Python benchmarks share."""
import os
import subprocess


def cpu_seconds(pid):
    """CPU time of all the process's threads so far, in seconds."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


def stop(*procs, timeout=5):
    """Asks each process to end (SIGTERM) and waits for it; one that is still
    there after timeout seconds is killed."""
    for p in procs:
        p.terminate()
    for p in procs:
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
