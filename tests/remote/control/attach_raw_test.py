#!/usr/bin/python3
"""`remotevarlo attach --raw` driven by pexpect, as lab scripts drive a serial
console: remotevarlo --headless --terminal --control serves a board whose OS
console is played here on a pseudo-terminal. pexpect waits for the prompt the
board prints, sends a line, and the board must read exactly its bytes; the
board's answer comes back through attach unchanged."""

import argparse
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import time
import tty

import pexpect

parser = argparse.ArgumentParser()
parser.add_argument("--remotevarlo", required=True)
args = parser.parse_args()


class Board:
    """The OS side of the line: the master of a pseudo-terminal whose slave
    remotevarlo opens as its port."""

    def __init__(self):
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.port = os.ttyname(slave)
        self.slave = slave  # kept open so the line never hangs up
        self.heard = b""

    def write(self, data):
        os.write(self.master, data)

    # Reads what the host sends until `want` has come; False after `limit` s.
    def read_until(self, want, limit=30):
        deadline = time.monotonic() + limit
        while want not in self.heard:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                self.heard += os.read(self.master, 4096)
        return True


def status(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.sendall(b'{"cmd":"status"}\n')
        return json.loads(s.makefile("r").readline())


def main():
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print("FAILED:", what, file=sys.stderr)

    with tempfile.TemporaryDirectory() as scratch:
        os.chmod(scratch, 0o700)
        sock = os.path.join(scratch, "board.sock")
        board = Board()
        errors = open(os.path.join(scratch, "remote.err"), "w+")
        remote = subprocess.Popen([args.remotevarlo, "--headless", "--terminal", "--port", board.port,
                                   "--control", sock], stdout=subprocess.DEVNULL, stderr=errors)
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(sock) and time.monotonic() < deadline and remote.poll() is None:
                time.sleep(0.02)
            if not os.path.exists(sock):
                errors.seek(0)
                check(False, "no control socket: " + errors.read())
                return failures

            child = pexpect.spawn(args.remotevarlo, ["attach", "--raw", sock], timeout=30)
            # The prompt is printed once attach is a client; as a getty prints
            # its prompt again, the board repeats it until attach has shown it
            # (a prompt written before attach subscribed is not passed on).
            deadline = time.monotonic() + 30
            while status(sock).get("clients", 0) < 2 and time.monotonic() < deadline:
                time.sleep(0.02)
            shown = False
            for _ in range(30):
                board.write(b"\r\nbench login: ")
                if child.expect([r"bench login: ", pexpect.TIMEOUT], timeout=1) == 0:
                    shown = True
                    break
            check(shown, "attach --raw did not show the board's prompt")

            child.send("root\r")
            check(board.read_until(b"root\r"), "the board did not read the line: %r" % board.heard)
            check(board.heard == b"root\r", "the board read more than the line: %r" % board.heard)

            # Bytes that a terminal emulator would take as keys or sequences pass
            # through unchanged both ways.
            board.heard = b""
            board.write(b"\r\n\x1b[1mPassword:\x1b[0m ")
            check(child.expect_exact(["\x1b[1mPassword:\x1b[0m ", pexpect.TIMEOUT]) == 0,
                  "the board's escape sequences were not passed unchanged: %r" % child.before)
            child.send("\x1b[A\x03pw\r")
            check(board.read_until(b"pw\r"), "the board did not read the keys: %r" % board.heard)
            check(board.heard == b"\x1b[A\x03pw\r", "keys were changed on the way: %r" % board.heard)

            # Its terminal hung up, attach leaves; remotevarlo serves on.
            child.close()
            deadline = time.monotonic() + 30
            while status(sock).get("clients", 0) > 1 and time.monotonic() < deadline:
                time.sleep(0.02)
            check(status(sock).get("clients") == 1, "attach did not leave when its terminal hung up")
        finally:
            remote.terminate()
            code = remote.wait(timeout=30)
            check(code == 0, "remotevarlo ended with %d" % code)
    return failures


if __name__ == "__main__":
    sys.exit(1 if main() else 0)
