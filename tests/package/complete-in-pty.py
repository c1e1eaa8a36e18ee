#!/usr/bin/env python3
"""Types murbeck command lines with Tab into an interactive bash on a
pseudo-terminal (completion file argv[1], test.img in the current folder) and
checks the arguments the completed lines pass: the shell must have quoted the
names it inserted, spaces included, also inside an open quote."""
import os
import pty
import select
import shutil
import signal
import sys
import tempfile
import time

completion = sys.argv[1]
work = tempfile.mkdtemp(prefix="varlo-pty-")
rc = os.path.join(work, "bashrc")
inputrc = os.path.join(work, "inputrc")
with open(inputrc, "w") as f:
    f.write("set enable-bracketed-paste off\nset bell-style none\n")
with open(rc, "w") as f:
    f.write(
        f"""PS1='$ '
. /usr/share/bash-completion/bash_completion
. '{completion}'
# The command run prints its arguments; ls (which the completion asks) goes
# to the real program.
murbeck() {{
  if [ "$1" = ls ]; then command murbeck "$@"; else printf '<%s>' "$@"; echo; fi
}}
"""
    )

# (typed keys, the arguments the finished line must pass)
cases = [
    ("murbeck get test.img My\t\n", "<get><test.img><My Notes.txt>"),
    ('murbeck get test.img "My\t\n', "<get><test.img><My Notes.txt>"),
    ("murbeck get test.img DOCS/Su\t\t\n", "<get><test.img><DOCS/Sub Dir/Deep file.txt>"),
    ("murbeck rmdir test.img do\t\n", "<rmdir><test.img><DOCS/>"),
]

env = dict(os.environ, INPUTRC=inputrc, TERM="dumb", HOME=work)


def run(keys, want):
    """Types keys into a fresh interactive bash; true when the terminal then
    shows the line want."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe("bash", ["bash", "--noprofile", "--rcfile", rc, "-i"], env)
    output = b""

    def read_until(needle, seconds):
        nonlocal output
        end = time.monotonic() + seconds
        while needle not in output and time.monotonic() < end:
            ready, _, _ = select.select([fd], [], [], 0.05)
            if ready:
                try:
                    output += os.read(fd, 4096)
                except OSError:
                    break
        return needle in output

    read_until(b"$ ", 10)
    output = b""
    os.write(fd, keys.encode())
    ok = read_until(("\n" + want + "\r\n").encode(), 10)
    if not ok:
        print(f"FAIL: typed {keys!r}: wanted {want}, the terminal shows {output.decode(errors='replace')!r}")
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(fd)
    return ok


results = [run(keys, want) for keys, want in cases]
shutil.rmtree(work)
sys.exit(0 if all(results) else 1)
