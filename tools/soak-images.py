#!/usr/bin/env python3
"""Soak of murbeck's command line on FAT12, FAT16 and FAT32 images.

Random add, rm and mkdir operations (and rmdir and mv when `murbeck --help`
lists them) are run through the murbeck program on images made by mkfs.fat.
The soak keeps its own model of every image (directories, short names, file
bytes). After every step mtools must list the same names and sizes
(`mdir -/ -a`), read back the same bytes of the files the step changed
(`mtype`), and `fsck.fat -n` must find the volume clean; every FULL_EVERY
steps and at the end every file is read back. An operation murbeck refuses
(exit 1) must leave the image byte for byte as it was.

Everything follows from the seed. Each operation is written to an op log
(one JSON object a line) before it runs; `--replay LOG` runs the logged
operations again on fresh images, so a divergence can be reproduced (and the
log cut down by hand).

  soak-images.py --murbeck PATH [--ops N] [--seed S] [--work DIR]
                 [--log FILE] [--replay FILE] [--full-every N]
Exit status 0 when no divergence was found, 1 otherwise.
"""

import argparse
import collections
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

SECTOR = 512

# The volumes soaked: mkfs.fat arguments (after -C IMAGE) and the size in KB.
VOLUMES = [
    ("fat12", ["-F", "12"], 1440),
    ("fat16", ["-F", "16", "-s", "4"], 16384),
    ("fat32", ["-F", "32", "-s", "1"], 34000),
]

NAME_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"  # the soak's own names are made of these
SHORT_CHARS = NAME_CHARS + "!#$%&'()@^`{}~"  # every character an 8.3 name may hold
WORDS = ["report", "Notes", "draft", "final", "Budget", "photo", "backup", "setup", "readme", "data"]


class Divergence(Exception):
    pass


# ---------------------------------------------------------------------------
# The model of one image: directories by path (tuples of upper-case short
# names), and in each the entries by short name: bytes for a file, None for
# a directory.

class Model:
    def __init__(self):
        self.dirs = {(): {}}

    def entries(self, d):
        return self.dirs[d]

    def files(self):
        for d, names in self.dirs.items():
            for n, v in names.items():
                if v is not None:
                    yield d + (n,)

    def is_dir(self, path):
        return path in self.dirs

    def lookup(self, path):
        return self.dirs.get(path[:-1], {}).get(path[-1], "missing")

    def subtree(self, path):
        return [d for d in self.dirs if d[:len(path)] == path]

    def move(self, src, dst):
        value = self.dirs[src[:-1]].pop(src[-1])
        self.dirs[dst[:-1]][dst[-1]] = value
        if value is None:
            for d in sorted(self.subtree(src)):
                self.dirs[dst + d[len(src):]] = self.dirs.pop(d)


def show(path):
    return "/".join(path) if path else "/"


# ---------------------------------------------------------------------------
# Names

def is_valid_short(name):
    if name in (".", ".."):
        return False
    stem, dot, ext = name.partition(".")
    if not stem or len(stem) > 8 or len(ext) > 3 or (dot and not ext) or "." in ext:
        return False
    return all(c.upper() in SHORT_CHARS for c in stem + ext)


def host_alias(host):
    """The 8.3 name a host file alone in its folder gets on the image."""
    if is_valid_short(host):
        return host.upper()
    start = len(host) - len(host.lstrip(". "))
    dot = host.rfind(".")
    has_ext = start < len(host) and dot >= start

    def clean(s, most):
        out = ""
        for c in s:
            if len(out) >= most:
                break
            if c in " .":
                continue
            out += c if c.upper() in SHORT_CHARS else "_"
        return out.upper()

    base = clean(host[start:dot if has_ext else len(host)], 8) or "_"
    ext = clean(host[dot + 1:], 3) if has_ext else ""
    return base[:6] + "~1" + ("." + ext if ext else "")


def short_name(rng):
    stem = "".join(rng.choice(NAME_CHARS) for _ in range(rng.randint(1, 8)))
    ext = "".join(rng.choice(NAME_CHARS) for _ in range(rng.choice([0, 1, 2, 3, 3, 3])))
    return stem + ("." + ext if ext else "")


def host_name(rng):
    """A host file name: mostly a valid 8.3 name, some lower-case, some that need the alias rule."""
    kind = rng.random()
    if kind < 0.55:
        return short_name(rng)
    if kind < 0.75:
        return short_name(rng).lower()
    words = [rng.choice(WORDS) for _ in range(rng.randint(1, 3))]
    stem = rng.choice([" ", ""]).join(words) + str(rng.randint(0, 99))
    return stem + rng.choice([".txt", ".text", ".jpeg", "", ".tar.gz", ".Doc"])


# ---------------------------------------------------------------------------
# One image: murbeck does the operations, mtools and fsck.fat check them.

class Image:
    def __init__(self, fs, mkfs_args, kib, work, murbeck):
        self.fs = fs
        self.path = os.path.join(work, fs + ".img")
        self.murbeck = murbeck
        if os.path.exists(self.path):
            os.unlink(self.path)
        run(["mkfs.fat", "--invariant", "-C", self.path, str(kib)] + mkfs_args, check=True)
        with open(self.path, "rb") as f:
            boot = f.read(SECTOR)
        self.cluster = int.from_bytes(boot[11:13], "little") * boot[13]
        self.root_entries = int.from_bytes(boot[17:19], "little")  # 0 on FAT32: the root grows
        reserved = int.from_bytes(boot[14:16], "little")
        fat_sectors = int.from_bytes(boot[22:24], "little") or int.from_bytes(boot[36:40], "little")
        # The allocation: the boot sector and every copy of the FAT.
        self.allocation = [(0, 1), (reserved, reserved + boot[16] * fat_sectors)]
        self.model = Model()
        self.free = None

    def read_allocation(self):
        with open(self.path, "rb") as f:
            out = []
            for first, end in self.allocation:
                f.seek(first * SECTOR)
                out.append(f.read((end - first) * SECTOR))
            return out

    def murbeck_run(self, args):
        return run([self.murbeck] + args)

    def listing(self):
        """{dir path: {SHORT: (size or None for a directory, long name)}} as mdir lists it."""
        r = run(["mdir", "-/", "-a", "-i", self.path, "::"])
        if r.returncode != 0:
            # mdir -/ finds nothing in a volume without any entry.
            r = run(["mdir", "-a", "-i", self.path, "::"])
            if b"No files" not in r.stdout:
                r.returncode = 1
        if r.returncode != 0:
            raise Divergence("mdir failed: " + r.stderr.decode(errors="replace").strip())
        tree, current = {}, None
        for line in r.stdout.decode("latin-1").splitlines():
            m = re.match(r"^Directory for ::(.*)$", line)
            if m:
                current = tuple(p.upper() for p in m.group(1).split("/") if p)
                tree[current] = {}
                continue
            m = re.match(r"^\s*([\d ]+) bytes free$", line)
            if m:
                self.free = int(m.group(1).replace(" ", ""))
                continue
            m = re.match(r"^(.{8}) (.{3}) +(<DIR>|\d+) +(\S+) +(\S+)(?: (.*))?$", line)
            if m and current is not None:
                name = m.group(1).strip().upper()
                ext = m.group(2).strip().upper()
                full = name + ("." + ext if ext else "")
                if full in (".", ".."):
                    continue
                size = None if m.group(3) == "<DIR>" else int(m.group(3))
                tree[current][full] = (size, (m.group(6) or "").strip())
        return tree

    def fsck(self):
        r = run(["fsck.fat", "-n", self.path])
        out = r.stdout.decode(errors="replace").strip().splitlines()
        if r.returncode != 0 or len(out) > 2:
            raise Divergence("fsck.fat -n: exit %d\n%s" % (r.returncode, "\n".join(out[:20])))

    def read_back(self, path):
        r = run(["mtype", "-i", self.path, "::/" + "/".join(path)])
        if r.returncode != 0:
            raise Divergence("mtype %s failed: %s" % (show(path), r.stderr.decode(errors="replace").strip()))
        want = self.model.lookup(path)
        if r.stdout != want:
            at = next((i for i in range(min(len(want), len(r.stdout))) if want[i] != r.stdout[i]),
                      min(len(want), len(r.stdout)))
            raise Divergence("%s reads back %d bytes, model %d; first difference at byte %d"
                             % (show(path), len(r.stdout), len(want), at))

    def check(self, changed, full, long_names):
        tree = self.listing()
        model = self.model
        if set(tree) != set(model.dirs):
            raise Divergence("directories: mtools %s, model %s"
                             % (sorted(map(show, set(tree) - set(model.dirs))),
                                sorted(map(show, set(model.dirs) - set(tree)))))
        for d, names in model.dirs.items():
            listed = tree[d]
            if set(listed) != set(names):
                raise Divergence("%s: mtools lists %s more and %s fewer than the model"
                                 % (show(d), sorted(set(listed) - set(names)), sorted(set(names) - set(listed))))
            for n, v in names.items():
                size, long_name = listed[n]
                if (v is None) != (size is None) or (v is not None and size != len(v)):
                    raise Divergence("%s: mtools %s, model %s" % (show(d + (n,)), size,
                                                                  None if v is None else len(v)))
                # A long name, where the image keeps one, is the host name added.
                want = long_names.get(d + (n,))
                if long_name and long_name != want and long_name.upper() != n:
                    raise Divergence("%s: long name %r, added as %r" % (show(d + (n,)), long_name, want))
        self.fsck()
        for path in (list(model.files()) if full else changed):
            if model.lookup(path) not in ("missing", None):
                self.read_back(path)


def run(args, check=False, data=None):
    env = dict(os.environ, LC_ALL="C", MTOOLS_SKIP_CHECK="1")
    r = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if check and r.returncode != 0:
        sys.exit("%s: exit %d: %s" % (args[0], r.returncode, r.stderr.decode(errors="replace")))
    return r


# ---------------------------------------------------------------------------
# Operations. Each kind has a generator (the op's arguments from the model
# and the random source) and an applier (runs it and says what the model
# expects). New kinds go into OPS.

def pick_dir(rng, model):
    return rng.choice(sorted(model.dirs))


def gen_add(rng, img):
    model = img.model
    d = pick_dir(rng, model)
    names = model.entries(d)
    files = [n for n, v in names.items() if v is not None]
    if files and rng.random() < 0.25:
        # Over an existing file: replaced with -o, kept with -n.
        target = rng.choice(sorted(files))
        host = target if rng.random() < 0.5 else target.lower()
        answer = "-o" if rng.random() < 0.85 else "-n"
    else:
        for _ in range(20):
            host = host_name(rng)
            alias = host_alias(host)
            # An alias over an existing entry would depend on the alias rule
            # of the day; the soak keeps to new names for those.
            if alias not in names or (is_valid_short(host) and rng.random() < 0.2):
                break
        answer = "-o"
    c = img.cluster
    roll = rng.random()
    if roll < 0.03 and img.free is not None and img.free <= 2 << 20:
        size = max(0, img.free + rng.randint(-2 * c, 4 * c))  # around the free space: disk full, or just fits
    elif roll < 0.03:
        size = rng.randint(256 << 10, 2 << 20)  # big: the volume fills up
    elif roll < 0.45:
        size = rng.choice([0, 1, 511, 512, 513, c - 1, c, c + 1, 2 * c - 1, 2 * c, 2 * c + 1])
    else:
        size = int(rng.expovariate(1 / 6000)) % 60000
    return {"op": "add", "dir": list(d), "host": host, "answer": answer, "size": size,
            "content": rng.getrandbits(32)}


def apply_add(op, img, work):
    d = tuple(op["dir"])
    name = host_alias(op["host"])
    data = random.Random(op["content"]).randbytes(op["size"])
    folder = tempfile.mkdtemp(dir=work)
    try:
        with open(os.path.join(folder, op["host"]), "wb") as f:
            f.write(data)
        r = img.murbeck_run(["add", op["answer"], img.path, show(d), os.path.join(folder, op["host"])])
    finally:
        shutil.rmtree(folder)
    existing = img.model.lookup(d + (name,))
    if existing is None:
        return r, "refuse", None, []  # a directory of that name
    if existing != "missing" and op["answer"] == "-n":
        return r, "refuse", None, []
    def change(model):
        model.entries(d)[name] = data
    return r, "may-refuse", change, [d + (name,)]


def gen_rm(rng, img):
    model = img.model
    files = sorted(model.files())
    if files and rng.random() < 0.9:
        return {"op": "rm", "path": list(rng.choice(files))}
    d = pick_dir(rng, model)
    subdirs = [n for n, v in model.entries(d).items() if v is None]
    if subdirs and rng.random() < 0.5:
        return {"op": "rm", "path": list(d + (rng.choice(sorted(subdirs)),))}
    return {"op": "rm", "path": list(d + (short_name(rng),))}


def apply_rm(op, img, work):
    p = tuple(op["path"])
    r = img.murbeck_run(["rm", img.path, show(p)])
    if img.model.lookup(p) in ("missing", None):
        return r, "refuse", None, []
    return r, "succeed", lambda model: model.entries(p[:-1]).pop(p[-1]), []


def gen_mkdir(rng, img):
    d = pick_dir(rng, img.model)
    names = img.model.entries(d)
    if names and rng.random() < 0.1:
        return {"op": "mkdir", "path": list(d + (rng.choice(sorted(names)),))}
    name = short_name(rng)
    return {"op": "mkdir", "path": list(d + (name if rng.random() < 0.8 else name.lower(),))}


def apply_mkdir(op, img, work):
    p = tuple(op["path"])
    key = p[:-1] + (p[-1].upper(),)
    r = img.murbeck_run(["mkdir", img.path, show(p)])
    if img.model.lookup(key) != "missing":
        return r, "refuse", None, []
    def change(model):
        model.entries(key[:-1])[key[-1]] = None
        model.dirs[key] = {}
    return r, "may-refuse", change, []


def gen_rmdir(rng, img):
    dirs = sorted(d for d in img.model.dirs if d)
    if not dirs:
        return gen_mkdir(rng, img)
    empty = [d for d in dirs if not img.model.entries(d)]
    if empty and rng.random() < 0.7:
        return {"op": "rmdir", "path": list(rng.choice(empty))}
    return {"op": "rmdir", "path": list(rng.choice(dirs))}


def apply_rmdir(op, img, work):
    p = tuple(op["path"])
    r = img.murbeck_run(["rmdir", img.path, show(p)])
    if img.model.lookup(p) is not None or img.model.entries(p):
        return r, "refuse", None, []
    def change(model):
        model.entries(p[:-1]).pop(p[-1])
        del model.dirs[p]
    return r, "succeed", change, []


def gen_mv(rng, img):
    model = img.model
    entries = sorted(d + (n,) for d, names in model.dirs.items() for n in names)
    if not entries:
        return gen_mkdir(rng, img)
    src = rng.choice(entries)
    roll = rng.random()
    if roll < 0.4:
        return {"op": "mv", "src": list(src), "dst": list(src[:-1] + (short_name(rng),))}  # rename
    dst_dir = pick_dir(rng, model)
    if roll < 0.8:
        return {"op": "mv", "src": list(src), "dst": list(dst_dir)}  # into a directory
    return {"op": "mv", "src": list(src), "dst": list(dst_dir + (short_name(rng),))}  # moved and renamed


def apply_mv(op, img, work):
    model = img.model
    src, dst = tuple(op["src"]), tuple(op["dst"])
    r = img.murbeck_run(["mv", img.path, show(src), show(dst)])
    is_dir = model.lookup(src) is None
    target = dst + (src[-1],) if model.is_dir(dst) else dst[:-1] + (dst[-1].upper(),)
    if target == src:
        return r, "either", None, []  # into the directory it is in: nothing to do
    # Refused: a name that is taken, or a directory moved into itself.
    if model.lookup(target) != "missing" or (is_dir and target[:len(src)] == src):
        return r, "refuse", None, []
    return r, "may-refuse", lambda m: m.move(src, target), [target]


OPS = collections.OrderedDict([
    ("add", (45, gen_add, apply_add)),
    ("rm", (20, gen_rm, apply_rm)),
    ("mkdir", (10, gen_mkdir, apply_mkdir)),
    ("rmdir", (8, gen_rmdir, apply_rmdir)),
    ("mv", (12, gen_mv, apply_mv)),
])


def murbeck_commands(murbeck):
    r = run([murbeck, "--help"])
    text = (r.stdout + r.stderr).decode(errors="replace")
    return {k for k in OPS if re.search(r"murbeck\s+%s\b" % k, text)}


# ---------------------------------------------------------------------------

def step(img, op, work, stats, long_names):
    _, _, apply = OPS[op["op"]]
    before = img.read_allocation()
    free_before = img.free
    r, expect, change, changed = apply(op, img, work)
    err = r.stderr.decode(errors="replace").strip()
    refused = r.returncode == 1
    if r.returncode not in (0, 1):
        raise Divergence("exit %d: %s" % (r.returncode, err))
    if expect == "refuse" and not refused:
        raise Divergence("done (exit 0), the model expected a refusal")
    if expect == "succeed" and refused:
        raise Divergence("refused (exit 1): %s" % err)
    kind = op["op"]
    if expect == "either":
        stats["%s (nothing to do)" % kind] += 1
        return []
    if refused:
        stats["refused " + kind] += 1
        if expect == "may-refuse":
            # Only a full disk or a full directory may refuse such an op.
            stats["refused " + kind + " (full)"] += 1
            if not re.search(r"full|[Ee]rror (writing|creating)", err):
                raise Divergence("refused (exit 1) with room left: %s" % err)
            # With clusters to spare and room in the directory, an add or a
            # mkdir has no reason to be refused. (A fixed root counts as full
            # early: long names take entries of their own.)
            d = tuple(op["dir"]) if kind == "add" else tuple(op.get("path", [None]))[:-1]
            need = op.get("size", 0) + 3 * img.cluster
            root_full = d == () and img.root_entries and len(img.model.entries(())) * 4 >= img.root_entries
            if kind in ("add", "mkdir") and free_before is not None and free_before >= need and not root_full:
                raise Divergence("refused (exit 1) with %d bytes free: %s" % (free_before, err))
        # The allocation must be as it was (bytes left in free clusters, or
        # a freed directory slot, are no part of the volume; the listing and
        # fsck.fat check the rest).
        after = img.read_allocation()
        if after != before:
            moved = [a + i // SECTOR for (a, _), x, y in zip(img.allocation, before, after)
                     for i in range(0, len(x), SECTOR) if x[i:i + SECTOR] != y[i:i + SECTOR]]
            raise Divergence("refused (%s), but the allocation changed in sectors %s" % (err, moved[:12]))
    else:
        stats[kind] += 1
        change(img.model)
        if kind == "add":
            p = changed[0]
            long_names[p] = op["host"] if op["host"] != p[-1] else None
        if kind == "mv":
            # A long name moves with its entry.
            src, tgt = tuple(op["src"]), changed[0]
            for k in [k for k in long_names if k[:len(src)] == src]:
                v = long_names.pop(k)
                if tgt:
                    long_names[tgt + k[len(src):]] = v
        if kind in ("rm", "rmdir"):
            long_names.pop(tuple(op["path"]), None)
    return changed


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--murbeck", required=True)
    ap.add_argument("--ops", type=int, default=10000, help="operations in all, shared by the three volumes")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--work", default=None, help="folder for the images (default: a temporary one)")
    ap.add_argument("--log", default=None, help="op log (default: soak-images-SEED.log in the work folder)")
    ap.add_argument("--replay", default=None, help="run the operations of an op log instead")
    ap.add_argument("--full-every", type=int, default=100)
    a = ap.parse_args()

    murbeck = os.path.abspath(a.murbeck)
    work = os.path.abspath(a.work) if a.work else tempfile.mkdtemp(prefix="soak-images-")
    os.makedirs(work, exist_ok=True)
    available = murbeck_commands(murbeck)
    kinds = [k for k in OPS if k in available]
    weights = [OPS[k][0] for k in kinds]

    replay = None
    if a.replay:
        with open(a.replay) as f:
            replay = [json.loads(line) for line in f if line.strip()]
        log_path = None
    else:
        log_path = a.log or os.path.join(work, "soak-images-%d.log" % a.seed)
    log = open(log_path, "w") if log_path else None

    print("image soak: seed %d, %d operations, kinds: %s" % (a.seed, a.ops if not replay else len(replay),
                                                            " ".join(kinds)))
    print("  murbeck lacks: %s" % (" ".join(k for k in OPS if k not in available) or "nothing"), flush=True)
    start = time.monotonic()
    stats = collections.Counter()
    divergences = 0
    per = [a.ops // len(VOLUMES) + (1 if i < a.ops % len(VOLUMES) else 0) for i in range(len(VOLUMES))]
    for vi, (fs, mkfs_args, kib) in enumerate(VOLUMES):
        ops_here = [o for o in replay if o["fs"] == fs] if replay else None
        count = len(ops_here) if replay else per[vi]
        if count == 0:
            continue
        img = Image(fs, mkfs_args, kib, work, murbeck)
        img.listing()
        rng = random.Random("%d:%s" % (a.seed, fs))
        long_names = {}
        fs_stats = collections.Counter()
        t0 = time.monotonic()
        for n in range(count):
            if replay:
                op = ops_here[n]
            else:
                kind = rng.choices(kinds, weights)[0]
                op = OPS[kind][1](rng, img)
                op = dict(op, fs=fs, n=n)
                log.write(json.dumps(op) + "\n")
                log.flush()
            try:
                changed = step(img, op, work, fs_stats, long_names)
                full = (n + 1) % a.full_every == 0 or n + 1 == count
                img.check(changed, full, long_names)
            except Divergence as e:
                divergences += 1
                print("  DIVERGENCE on %s at op %d (seed %d): %s\n    op: %s\n    %s"
                      % (fs, op.get("n", n), a.seed, e, json.dumps(op), str(e).replace("\n", "\n    ")))
                print("    replay: soak-images.py --murbeck %s --replay %s (image left in %s)"
                      % (a.murbeck, log_path or a.replay, img.path))
                break
        files = sum(1 for _ in img.model.files())
        done = ", ".join("%s %d" % (k, fs_stats[k]) for k in kinds if fs_stats[k])
        refused = ", ".join("%s %d" % (k[8:], v) for k, v in sorted(fs_stats.items()) if k.startswith("refused"))
        print("  %-5s %5d ops in %6.1f s: %s; refused: %s; at the end %d files, %d directories, %s bytes free"
              % (fs, n + 1, time.monotonic() - t0, done, refused or "none", files, len(img.model.dirs) - 1,
                 img.free))
        stats.update(fs_stats)
        stats["ops"] += n + 1
    if log:
        log.close()
    total = stats["ops"]
    print("image soak: %d operations in %.1f s; done: %s; refused: %s; divergences: %d; op log %s"
          % (total, time.monotonic() - start,
             ", ".join("%s %d" % (k, stats[k]) for k in kinds),
             ", ".join("%s %d" % (k[8:], v) for k, v in sorted(stats.items()) if k.startswith("refused")) or "none",
             divergences, log_path or a.replay))
    if divergences == 0 and not a.work:
        shutil.rmtree(work)
    return 1 if divergences else 0


if __name__ == "__main__":
    sys.exit(main())
