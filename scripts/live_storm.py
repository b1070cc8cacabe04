#!/usr/bin/python3
"""Checks that zarp-project-daemon converges under a live storm of file-system
work, from outside, as a user's programs would do it.

    scripts/live_storm.py [DAEMON] [--writers 4] [--seconds 40] [--seed 1]
                          [--kill-at S] [--restart-pause 0] [--settle 180]
                          [--quiet 4] [--max-entries 30000] [--no-links] [--keep]
                          [--pace 1] [--weight OP=W ...]

DAEMON defaults to build/bin/zarp-project-daemon. Run it with /usr/bin/python3
(it needs python3-zmq, and rsync and tar for its writers). It
  1. makes a temporary HOME, XDG_CONFIG_HOME and XDG_DATA_HOME with one
     registered project whose data folder holds a few hundred folders of
     small files;
  2. refuses to start when anything listens on 127.0.0.1:7047 or 7048, or
     when the project's tests hold /tmp/zarp-ports.lock (the ports are
     fixed), then starts the daemon and waits for its identity;
  3. runs N writer threads for T seconds doing random mixed work in the data
     folder (mkdir, rm -rf, mv, cp -r, rsync -a, tar -x, three kinds of
     editor save, file create/rename/delete, symbolic links), every
     operation logged with its time in logs/ops.log;
  4. with --kill-at S, kills the daemon with SIGKILL S seconds in and starts
     it again (after --restart-pause seconds);
  5. waits until the record files stop changing, nothing is published and
     the daemon's graph answers the same for a few seconds (at most --settle
     seconds, else "no verdict: not settled");
  6. compares: the graph the running daemon holds against the one a freshly
     started daemon loads from the same folders, the record files before and
     after that fresh start (it must write nothing), and the records on disk
     against the folders and files they describe;
  7. prints one verdict line, "converged (N containers)", "DIVERGED: ..." or
     "no verdict: ...", and where the logs are. Exit status 0 only when
     converged, 1 when diverged, 2 without verdict.

Every daemon it starts is stopped when it ends, whatever happens. The temp
folder is removed when converged, unless --keep; its logs/ folder is kept
always (the path is printed).
"""
import argparse
import atexit
import collections
import errno
import fcntl
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import uuid

import zmq

QUERY_PORT, UPDATE_PORT = 7047, 7048
QUERY_ENDPOINT = "tcp://127.0.0.1:%d" % QUERY_PORT
UPDATE_ENDPOINT = "tcp://127.0.0.1:%d" % UPDATE_PORT
PORTS_LOCK = "/tmp/zarp-ports.lock"  # what the project's tests on the real ports hold
IDENTITY = b'"zarp local project daemon"'
RECORDS = ("container.json", "container_settings.json", "assets.json")
TMP_PREFIX = ".~zarptmp."
CREATED = "2024-01-02T03:04:05Z"
CAP = 20  # differences printed per kind
# A file removed this many seconds before the kill -9 may have gone before
# the killed daemon handled its removal: its entry then stays, since no
# restart can tell it from an entry kept on purpose for a missing file (or,
# for an archiver's placeholder that a link replaced, from a listed link).
KILL_WINDOW = 3.0


def now_text():
    t = time.time()
    return time.strftime("%H:%M:%S", time.localtime(t)) + ".%03d" % int((t % 1) * 1000)


def port_open(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(value, f, indent=2)


def container_records(folder, name):
    """A container's three records, as the programs write them."""
    write_json(os.path.join(folder, ".zarp", "container.json"),
               {"rid": str(uuid.uuid4()), "properties": {"name": name, "kind": None, "description": None,
                                                         "tags": [], "metadata": {}}, "analyses": []})
    write_json(os.path.join(folder, ".zarp", "container_settings.json"),
               {"creator": None, "created": CREATED, "permissions": {}})
    write_json(os.path.join(folder, ".zarp", "assets.json"), [])


# ---------------------------------------------------------------- the tree

def walk_folders(data):
    """The folders of the data tree as graph loading enters them: folders
    (not links to folders), not ".zarp", not hidden. The tool writes no
    ignore file, so no ignore rule applies."""
    stack = [data]
    while stack:
        folder = stack.pop()
        yield folder
        try:
            with os.scandir(folder) as it:
                for e in it:
                    if not e.name.startswith(".") and e.is_dir(follow_symlinks=False):
                        stack.append(e.path)
        except OSError:
            pass


def graph_path(data, folder):
    rel = os.path.relpath(folder, data)
    return "/" if rel == "." else "/" + rel


def every_entry(data):
    """(folder, name, is_dir) of everything below `data`, hidden folders
    included, links not followed."""
    stack = [data]
    while stack:
        folder = stack.pop()
        try:
            with os.scandir(folder) as it:
                for e in it:
                    is_dir = e.is_dir(follow_symlinks=False)
                    yield folder, e.name, is_dir
                    if is_dir:
                        stack.append(e.path)
        except OSError:
            pass


def record_files(data):
    """Path → (size, mtime_ns, inode) of every file in a ".zarp" folder below
    `data`, and the temporary files of writes (".~zarptmp.*") anywhere."""
    records, temps = {}, []
    for folder, name, is_dir in every_entry(data):
        path = os.path.join(folder, name)
        if name.startswith(TMP_PREFIX):
            temps.append(path)
        elif not is_dir and os.path.basename(folder) == ".zarp":
            try:
                st = os.lstat(path)
                records[path] = (st.st_size, st.st_mtime_ns, st.st_ino)
            except OSError:
                pass
    return records, temps


def snapshot_records(data):
    contents = {}
    for path in record_files(data)[0]:
        try:
            with open(path, "rb") as f:
                contents[path] = f.read()
        except OSError:
            pass
    return contents


def count_entries(folder, limit):
    n = 0
    for _ in every_entry(folder):
        n += 1
        if n > limit:
            break
    return n


def seed_tree(data, rng, links):
    """About 400 folders of a few small files, and "pack", 40 folders of 50
    files (with two links, unless `links` is false), to be archived once the
    daemon gave it records."""
    folders = 0
    for i in range(12):
        for j in range(8):
            for k in range(3):
                leaf = os.path.join(data, "s%d" % i, "t%d" % j, "u%d" % k)
                os.makedirs(leaf, exist_ok=True)
    for folder in list(walk_folders(data)):
        if folder == data:
            continue
        folders += 1
        for n in range(rng.randint(1, 4)):
            with open(os.path.join(folder, "a%d.txt" % n), "w") as f:
                f.write("seed %d %s\n" % (n, folder[-12:]))
    pack = os.path.join(data, "pack")
    for i in range(40):
        folder = os.path.join(pack, "p%d" % i) if i % 4 else os.path.join(pack, "p%d" % i, "q")
        os.makedirs(folder, exist_ok=True)
        for n in range(50):
            with open(os.path.join(folder, "r%d.csv" % n), "w") as f:
                f.write("%d,%d\n" % (i, n))
    if links:
        os.symlink("r0.csv", os.path.join(pack, "p1", "link-to-r0"))
        os.symlink("../p2", os.path.join(pack, "p1", "link-to-p2"))
    return folders


def make_archives(data, root):
    """Two archives of "pack": one with the records of every other folder
    (a tree copied from another project, in part), one without records."""
    pack = os.path.join(data, "pack")
    with_records = os.path.join(root, "pack-records.tar")
    plain = os.path.join(root, "pack-plain.tar")
    numbered = re.compile(r"^pack/p(\d+)(/q)?/\.zarp(/|$)")

    def half(info):
        m = numbered.match(info.name)
        return None if m and int(m.group(1)) % 2 else info

    with tarfile.open(with_records, "w") as tar:
        tar.add(pack, arcname="pack", filter=half)
    with tarfile.open(plain, "w") as tar:
        tar.add(pack, arcname="pack", filter=lambda i: None if "/.zarp" in i.name else i)
    return [with_records, plain]


# ---------------------------------------------------------------- daemons

class Daemon:
    """One daemon process, its stderr copied to a log file line by line
    with the time of each line. SIGTERM comes to it when this tool dies
    (setpriv --pdeathsig), so it never outlives the tool on the ports."""
    started = []

    def __init__(self, program, env, log_path):
        self.log_path = log_path
        self.log = open(log_path, "a")
        cmd = [program]
        if shutil.which("setpriv"):
            cmd = ["setpriv", "--pdeathsig", "TERM", "--", program]
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.PIPE)
        Daemon.started.append(self)
        self.copier = threading.Thread(target=self._copy, daemon=True)
        self.copier.start()

    def _copy(self):
        for line in self.proc.stderr:
            self.log.write(now_text() + " " + line.decode(errors="replace"))
            self.log.flush()

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def kill9(self):
        self.proc.kill()
        return self.proc.wait()

    def terminate(self, patience):
        """SIGTERM; the exit status, or None when it did not end in time
        (then it is killed)."""
        if not self.alive():
            return self.proc.returncode
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=patience)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def close(self):
        self.copier.join(timeout=5)
        self.log.close()


def stop_every_daemon():
    for d in Daemon.started:
        if d.alive():
            d.terminate(10)


def identity_answers(timeout_ms=1000):
    ctx = zmq.Context.instance()
    s = ctx.socket(zmq.REQ)
    s.setsockopt(zmq.LINGER, 0)
    s.setsockopt(zmq.RCVTIMEO, timeout_ms)
    s.setsockopt(zmq.SNDTIMEO, timeout_ms)
    s.connect(QUERY_ENDPOINT)
    try:
        s.send(b'{"Config":"Id"}')
        return s.recv() == IDENTITY
    except zmq.ZMQError:
        return False
    finally:
        s.close()


def wait_for_identity(daemon, patience=60):
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        if not daemon.alive():
            return False
        if identity_answers():
            return True
        time.sleep(0.2)
    return False


class Client:
    """Queries on 7047; a REQ socket made anew after a time-out."""

    def __init__(self, timeout_ms=20000):
        self.timeout_ms = timeout_ms
        self.socket = None

    def _open(self):
        self.socket = zmq.Context.instance().socket(zmq.REQ)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.socket.setsockopt(zmq.RCVTIMEO, self.timeout_ms)
        self.socket.setsockopt(zmq.SNDTIMEO, self.timeout_ms)
        self.socket.connect(QUERY_ENDPOINT)

    def ask(self, query):
        """The parsed reply, or None after a time-out."""
        if self.socket is None:
            self._open()
        try:
            self.socket.send(json.dumps(query).encode())
            return json.loads(self.socket.recv())
        except zmq.ZMQError:
            self.close()
            return None

    def close(self):
        if self.socket is not None:
            self.socket.close()
            self.socket = None


class Updates:
    """Counts what the daemon publishes on 7048, and when it last did."""

    def __init__(self):
        self.last = time.monotonic()
        self.count = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        s = zmq.Context.instance().socket(zmq.SUB)
        s.setsockopt(zmq.LINGER, 0)
        s.setsockopt(zmq.SUBSCRIBE, b"")
        s.setsockopt(zmq.RCVTIMEO, 200)
        s.connect(UPDATE_ENDPOINT)
        while not self.stopping.is_set():
            try:
                s.recv()
                self.last = time.monotonic()
                self.count += 1
            except zmq.Again:
                pass
        s.close()

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)


def graph_map(reply):
    """Graph path → canonical text of the container, from a State Graph
    reply (sibling order left aside: it follows the disk's listing order)."""
    if isinstance(reply, dict) and "Ok" in reply and len(reply) == 1:
        reply = reply["Ok"]
    if not isinstance(reply, dict) or "nodes" not in reply or "children" not in reply:
        return None
    nodes, children = reply["nodes"], reply["children"]
    out, stack = {}, [(0, "/")]
    while stack:
        index, path = stack.pop()
        out[path] = json.dumps(nodes[index], sort_keys=True)
        for child in children[index]:
            name = nodes[child]["name"]
            stack.append((child, "/" + name if path == "/" else path + "/" + name))
    return out


# ---------------------------------------------------------------- the ops log

class OpsLog:
    """One line per operation: wall time, seconds into the storm, writer,
    operation with paths relative to the data folder, outcome. Also keeps
    where copies went (followed through later moves), to tell a copied
    temporary file from one the daemon left."""

    def __init__(self, path, data):
        self.data = data
        self.f = open(path, "w")
        self.lock = threading.Lock()
        self.t0 = time.monotonic()
        self.copies = []
        self.gone = []  # (wall time, name) of each file removed or renamed away
        # By folder, the wall time of the last rename of its own name (a move
        # under the same name is none), followed through later moves.
        self.renamed = {}
        self.f.write("# data folder %s\n" % data)

    def rel(self, path):
        r = os.path.relpath(path, self.data)
        return "/" if r == "." else r

    def line(self, who, text):
        with self.lock:
            self.f.write("%s +%8.3f %s %s\n" % (now_text(), time.monotonic() - self.t0, who, text))
            self.f.flush()

    def copied(self, dest):
        with self.lock:
            self.copies.append(os.path.normpath(dest))

    def moved(self, src, dst):
        src, dst = os.path.normpath(src), os.path.normpath(dst)
        follow = lambda c: dst + c[len(src):] if c == src or c.startswith(src + "/") else c
        with self.lock:
            self.copies = [follow(c) for c in self.copies]
            self.renamed = {follow(f): t for f, t in self.renamed.items() if not (f == dst or f.startswith(dst + "/"))}
            if os.path.basename(src) != os.path.basename(dst):
                self.renamed[dst] = time.time()

    def renamed_at(self, folder):
        """When the folder's own name was last renamed, or None."""
        with self.lock:
            return self.renamed.get(os.path.normpath(folder))

    def file_went(self, path):
        with self.lock:
            self.gone.append((time.time(), os.path.basename(path)))

    def gone_between(self, start, end):
        with self.lock:
            return {name for when, name in self.gone if start <= when <= end}

    def in_a_copy(self, path):
        with self.lock:
            return any(path == c or path.startswith(c + "/") for c in self.copies)

    def close(self):
        self.f.close()


# ---------------------------------------------------------------- the writers

class Shared:
    """What the writers share: the folders of the tree as last listed (the
    lister refreshes it every second) and whether the tree is over its bound."""

    def __init__(self, data, max_entries, pace):
        self.data = data
        self.max_entries = max_entries
        self.pace = pace
        self.folders = list(walk_folders(data))
        self.too_big = False
        self.stopping = threading.Event()

    def lister(self):
        while not self.stopping.is_set():
            folders = list(walk_folders(self.data))
            entries = sum(1 for _ in every_entry(self.data))
            self.folders = folders
            self.too_big = entries > self.max_entries
            self.stopping.wait(1.0)


class Failed(Exception):
    pass


class Interrupted(Exception):
    pass


def run(cmd, timeout=60):
    try:
        done = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failed("timed out")
    if done.returncode != 0:
        first = done.stderr.decode(errors="replace").strip().splitlines()
        raise Failed("status %d: %s" % (done.returncode, first[0] if first else ""))


class Writer:
    def __init__(self, n, seed, shared, ops, archives, end, links, weights=None):
        self.n = n
        self.rng = random.Random(seed * 1000 + n)
        self.shared = shared
        self.ops = ops
        self.archives = archives
        self.end = end
        self.next = 0
        self.count = collections.Counter()
        self.thread = threading.Thread(target=self.loop, name="writer-%d" % n, daemon=True)
        self.weights = [
            (self.mkdir, 10), (self.mkdir_p, 5), (self.rm_rf, 5), (self.mv_rename, 6), (self.mv_into, 6),
            (self.mv_into_new_sibling, 3), (self.cp_r, 3), (self.rsync, 3), (self.untar, 1),
            (self.save_in_place, 6), (self.save_by_rename, 6), (self.save_with_backup, 6),
            (self.file_create, 12), (self.file_rename, 6), (self.file_delete, 6),
        ]
        if links:
            self.weights += [(self.link_to_file, 3), (self.link_to_folder, 3), (self.link_remove, 2)]
        given = weights or {}
        self.weights = [(op, given.get(op.__name__, w)) for op, w in self.weights]
        self.weights = [(op, w) for op, w in self.weights if w > 0]

    # -- choosing

    def fresh(self, stem):
        self.next += 1
        return "w%d%s%d" % (self.n, stem, self.next)

    def folder(self, root=True):
        folders = self.shared.folders
        if not root:
            folders = folders[1:]  # the first is the data folder
        if not folders:
            raise Failed("no folder")
        return self.rng.choice(folders)

    def file_in(self, folder):
        try:
            files = [e.path for e in os.scandir(folder) if e.is_file(follow_symlinks=False)
                     and not e.name.startswith(".")]
        except OSError as e:
            raise Failed(errno.errorcode.get(e.errno, str(e)))
        if not files:
            raise Failed("no file in " + self.ops.rel(folder))
        return self.rng.choice(files)

    def some_file(self):
        for _ in range(5):
            try:
                return self.file_in(self.folder())
            except Failed:
                pass
        raise Failed("no file found")

    def outside(self, src):
        """A folder that is not `src` nor below it."""
        for _ in range(10):
            into = self.folder()
            if into != src and not into.startswith(src + "/"):
                return into
        raise Failed("no folder outside " + self.ops.rel(src))

    def text(self):
        return "%s %d\n" % (self.fresh("x"), self.rng.randint(0, 10 ** 6)) * self.rng.randint(1, 20)

    # -- folders

    def mkdir(self):
        path = os.path.join(self.folder(), self.fresh("d"))
        os.mkdir(path)
        return "mkdir " + self.ops.rel(path)

    def mkdir_p(self):
        path = os.path.join(self.folder(), *[self.fresh("n") for _ in range(self.rng.randint(2, 4))])
        run(["mkdir", "-p", path])
        return "mkdir -p " + self.ops.rel(path)

    def rm_rf(self, target=None):
        if target is None:
            # Whole branches go less often than leaves, the folders right
            # below the data folder never (only shrink() takes one, once the
            # tree is over its bound), and nothing below a few hundred
            # folders: without pauses the removals would soon leave nothing
            # to work on.
            if len(self.shared.folders) < 300:
                raise Failed("tree small")
            target = self.folder(root=False)
            if self.ops.rel(target).count("/") < 2 and self.rng.random() < 0.8:
                target = self.folder(root=False)
            if "/" not in self.ops.rel(target):
                raise Failed("a top folder")
        what = "rm -rf " + self.ops.rel(target)
        # A pass can stop half-way when the daemon writes a record in a
        # folder being emptied; run again, as a user would.
        for attempt in range(5):
            try:
                run(["rm", "-rf", target])
            except Failed as e:
                self.ops.line("w%d" % self.n, "%s -> pass %d failed (%s), again" % (what, attempt + 1, e))
            if not os.path.lexists(target):
                return what
        raise Failed("still there after 5 passes: " + what)

    def mv(self, src, dst):
        run(["mv", "-T", src, dst])
        self.ops.moved(src, dst)
        return "mv -T %s %s" % (self.ops.rel(src), self.ops.rel(dst))

    def mv_rename(self):
        src = self.folder(root=False)
        return self.mv(src, os.path.join(os.path.dirname(src), self.fresh("r")))

    def mv_into(self):
        src = self.folder(root=False)
        return self.mv(src, os.path.join(self.outside(src), self.fresh("m")))

    def mv_into_new_sibling(self):
        src = self.folder(root=False)
        sibling = os.path.join(os.path.dirname(src), self.fresh("s"))
        os.mkdir(sibling)
        return "mkdir %s; %s" % (self.ops.rel(sibling), self.mv(src, os.path.join(sibling, os.path.basename(src))))

    def copy_source(self):
        if self.shared.too_big:
            return None
        src = self.folder(root=False)
        if count_entries(src, 1500) > 1500:
            raise Failed("source too big: " + self.ops.rel(src))
        return src

    def shrink(self):
        """In place of a copy once the tree is over its bound: a top folder
        goes, one until the lister counts again (every writer removing one at
        once would empty the tree)."""
        if not self.shared.too_big:
            return "over the bound (shrunk already)"
        self.shared.too_big = False
        tops = [f for f in self.shared.folders[1:] if os.path.dirname(f) == self.shared.data]
        return "over the bound: " + self.rm_rf(self.rng.choice(tops)) if tops else "over the bound"

    def copy_with(self, prefix, command, end=""):
        """Copies a folder beside it: `command`, then the source and the
        destination, each followed by `end`."""
        src = self.copy_source()
        if src is None:
            return self.shrink()
        dst = os.path.join(self.outside(src), self.fresh(prefix))
        self.ops.copied(dst)
        run(command + [src + end, dst + end])
        return "%s %s%s %s%s" % (" ".join(command), self.ops.rel(src), end, self.ops.rel(dst), end)

    def cp_r(self):
        return self.copy_with("c", ["cp", "-r", "-T"])

    def rsync(self):
        return self.copy_with("y", ["rsync", "-a"], "/")

    def untar(self):
        if self.shared.too_big:
            return self.shrink()
        archive = self.rng.choice(self.archives)
        dst = os.path.join(self.folder(), self.fresh("t"))
        os.mkdir(dst)
        self.ops.copied(dst)
        run(["tar", "-xf", archive, "-C", dst])
        return "mkdir %s; tar -xf %s -C %s" % (self.ops.rel(dst), os.path.basename(archive), self.ops.rel(dst))

    # -- files

    def save_in_place(self):
        path = self.some_file()
        with open(path, "r+") as f:  # no O_CREAT: a file gone meanwhile is a failure
            f.truncate(0)
            f.write(self.text())
        return "save in place " + self.ops.rel(path)

    def save_by_rename(self):
        path = self.some_file()
        folder, name = os.path.split(path)
        tmp = os.path.join(folder, self.rng.choice([".%s.swp" % name, name + ".new", ".goutputstream-" + self.fresh("g")]))
        with open(tmp, "w") as f:
            f.write(self.text())
        os.rename(tmp, path)
        return "save by rename %s (through %s)" % (self.ops.rel(path), os.path.basename(tmp))

    def save_with_backup(self):
        path = self.some_file()
        backup = path + "~"
        os.rename(path, backup)
        with open(path, "w") as f:
            f.write(self.text())
        os.unlink(backup)
        return "save with backup %s (through %s)" % (self.ops.rel(path), os.path.basename(backup))

    def file_create(self):
        path = os.path.join(self.folder(), self.fresh("f") + ".txt")
        with open(path, "x") as f:
            f.write(self.text())
        return "create " + self.ops.rel(path)

    def file_rename(self):
        path = self.some_file()
        into = os.path.dirname(path) if self.rng.random() < 0.7 else self.folder()
        dst = os.path.join(into, self.fresh("g") + ".txt")
        os.rename(path, dst)
        self.ops.file_went(path)
        return "rename file %s %s" % (self.ops.rel(path), self.ops.rel(dst))

    def file_delete(self):
        path = self.some_file()
        os.unlink(path)
        self.ops.file_went(path)
        return "delete " + self.ops.rel(path)

    def link(self, target):
        folder = self.folder()
        path = os.path.join(folder, self.fresh("l"))
        os.symlink(os.path.relpath(target, folder), path)
        return "ln -s %s %s" % (os.path.relpath(target, folder), self.ops.rel(path))

    def link_to_file(self):
        return self.link(self.some_file())

    def link_to_folder(self):
        return self.link(self.folder())

    def link_remove(self):
        folder = self.folder()
        links = [e.path for e in os.scandir(folder) if e.is_symlink()]
        if not links:
            raise Failed("no link in " + self.ops.rel(folder))
        path = self.rng.choice(links)
        os.unlink(path)
        return "rm link " + self.ops.rel(path)

    # -- the loop

    def pause(self):
        r = self.rng.random()
        if r < 0.7:
            pause = self.rng.uniform(0, 0.03)
        elif r < 0.95:
            pause = self.rng.uniform(0.03, 0.3)
        else:
            pause = self.rng.uniform(0.3, 1.0)
        return pause * self.shared.pace

    def loop(self):
        ops, weights = zip(*self.weights)
        while time.monotonic() < self.end and not self.shared.stopping.is_set():
            op = self.rng.choices(ops, weights)[0]
            try:
                text = op()
                outcome = "ok"
                self.count["ok"] += 1
            except (Failed, OSError) as e:
                text = op.__name__
                if isinstance(e, OSError) and e.errno:
                    outcome = "failed: %s %s" % (errno.errorcode.get(e.errno, e.strerror),
                                                 self.ops.rel(e.filename) if e.filename else "")
                else:
                    outcome = "failed: %s" % e
                self.count["failed"] += 1
            self.ops.line("w%d" % self.n, "%s -> %s" % (text, outcome))
            time.sleep(self.pause())


# ---------------------------------------------------------------- settling and checks

def disk_signature(data):
    folders = sorted(walk_folders(data))
    return folders, record_files(data)


def settle(daemon, client, updates, project, data, bound, quiet):
    """Waits until the record files (and the folders) stopped changing,
    nothing was published and the graph answer stayed the same, all for
    `quiet` seconds. The graph map and the seconds it took, or None and why
    not."""
    start = time.monotonic()
    deadline = start + bound
    last_sig = last_graph = None
    sig_since = graph_since = start
    queries_same = 0
    while time.monotonic() < deadline:
        if not daemon.alive():
            return None, "the daemon exited with status %s" % daemon.proc.returncode, time.monotonic() - start
        now = time.monotonic()
        sig = disk_signature(data)
        if sig != last_sig:
            last_sig, sig_since = sig, now
        graph = graph_map(client.ask({"State": {"Graph": project}}))
        if graph is None or graph != last_graph:
            last_graph, graph_since, queries_same = graph, now, 0
        else:
            queries_same += 1
        now = time.monotonic()
        if (graph is not None and queries_same >= 2 and now - sig_since >= quiet and now - graph_since >= quiet
                and now - updates.last >= quiet):
            return graph, None, now - start
        time.sleep(1.0)
    return None, "not settled within %d s" % bound, time.monotonic() - start


def check_records(data, renamed_while_watched=lambda folder: True):
    """What is wrong with the records on disk, each as (kind, graph path,
    text): every folder of the tree has its three records, "container.json"
    of a folder renamed while a daemon watched (`renamed_while_watched`)
    names the folder (a stored name that differs from its folder is a user's
    otherwise), "assets.json" lists exactly the regular files of the folder
    (links are no files, as graph loading lists them), container and asset
    ids are unique."""
    problems = []
    container_ids = collections.defaultdict(list)
    asset_ids = collections.defaultdict(list)
    folders = list(walk_folders(data))
    for folder in folders:
        where = graph_path(data, folder)
        missing = [r for r in RECORDS if not os.path.isfile(os.path.join(folder, ".zarp", r))]
        if missing:
            problems.append(("missing records", where, ", ".join(missing)))

        def load(name):
            try:
                with open(os.path.join(folder, ".zarp", name), "rb") as f:
                    return json.loads(f.read())
            except FileNotFoundError:
                return None
            except (OSError, ValueError) as e:
                problems.append(("unreadable record", where, "%s: %s" % (name, e)))
                return None

        props = load("container.json")
        if isinstance(props, dict):
            name = (props.get("properties") or {}).get("name")
            if folder != data and name != os.path.basename(folder) and renamed_while_watched(folder):
                problems.append(("wrong name", where, "\"container.json\" names %r" % name))
            container_ids[props.get("rid")].append(where)
        assets = load("assets.json")
        if isinstance(assets, list):
            listed = collections.Counter(a.get("path") for a in assets if isinstance(a, dict))
            for a in assets:
                if isinstance(a, dict):
                    asset_ids[a.get("rid")].append(where + " " + str(a.get("path")))
            try:
                present = collections.Counter(e.name for e in os.scandir(folder) if e.is_file(follow_symlinks=False))
            except OSError:
                present = collections.Counter()
            extra = sorted((listed - present).elements())
            # An entry naming a link is told apart: graph loading lists no
            # link, whatever it points to.
            links = [n for n in extra if n and os.path.islink(os.path.join(folder, n))]
            extra = [n for n in extra if n not in links]
            unlisted = sorted((present - listed).elements())
            if extra or unlisted:
                problems.append(("assets differ", where, "listed, no file here: %s; files not listed: %s"
                                 % (", ".join(extra) or "-", ", ".join(unlisted) or "-")))
            for name in links:
                target = os.path.join(folder, name)
                problems.append(("link listed as an asset", where, "%s -> %s (%s)" % (
                    name, os.readlink(target), "a folder" if os.path.isdir(target) else
                    "a file" if os.path.isfile(target) else "nothing")))
    for rid, where in container_ids.items():
        if len(where) > 1:
            problems.append(("shared container id", where[0], "%s also at %s" % (rid, ", ".join(where[1:]))))
    for rid, where in asset_ids.items():
        if len(where) > 1:
            problems.append(("shared asset id", where[0].split(" ")[0], "%s: %s" % (rid, "; ".join(where))))
    return folders, sorted(problems)


def node_difference(held, fresh):
    """The members of two container texts that differ, both sides."""
    a, b = json.loads(held), json.loads(fresh)
    parts = []
    for key in sorted(set(a) | set(b)):
        if a.get(key) != b.get(key):
            parts.append("%s: running %s | fresh %s" % (key, shorten(json.dumps(a.get(key))),
                                                        shorten(json.dumps(b.get(key)))))
    return "; ".join(parts)


def shorten(text, most=700):
    return text if len(text) <= most else text[:most] + "...(%d bytes)" % len(text)


def trace(ops_path, paths, most=40):
    """The ops-log lines that touch each (graph path, names): those naming
    the path or anything below it, its own name when a writer made it
    (w<N>..., unique, so it finds the folder under earlier paths), and the
    names given with it (entries of its records)."""
    with open(ops_path) as f:
        lines = f.readlines()
    out = {}
    for path, extra in paths:
        rel = path.lstrip("/")
        own = os.path.basename(rel)
        keys = [rel] if rel else []
        keys += ([own] if re.match(r"^w\d+[a-z]\d+$", own) else []) + sorted(extra)
        pattern = re.compile("|".join(r"(?<!\w)%s(?!\w)" % re.escape(k) for k in keys if k) or r"(?!)")
        hits = [l.rstrip("\n") for l in lines if pattern.search(l)]
        if len(hits) > most:
            hits = hits[:10] + ["... %d lines left out" % (len(hits) - most)] + hits[10 - most:]
        out[path] = hits
    return out


# ---------------------------------------------------------------- the run

def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("daemon", nargs="?", default=os.path.join(here, "build", "bin", "zarp-project-daemon"))
    p.add_argument("--writers", type=int, default=4)
    p.add_argument("--seconds", type=float, default=40)
    p.add_argument("--pace", type=float, default=1.0,
                   help="a factor on the writers' pauses between operations (0: none)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--kill-at", type=float, default=None, help="SIGKILL the daemon this many seconds in, and restart it")
    p.add_argument("--restart-pause", type=float, default=0.0)
    p.add_argument("--settle", type=float, default=180, help="bound on waiting for quiet, in seconds")
    p.add_argument("--quiet", type=float, default=4, help="seconds without change that count as quiet")
    p.add_argument("--max-entries", type=int, default=30000, help="no copies or unpacking past this many entries")
    p.add_argument("--no-links", action="store_true", help="no symbolic links, in the seeded tree nor in the storm")
    p.add_argument("--keep", action="store_true", help="keep the temp folder")
    p.add_argument("--weight", action="append", default=[], metavar="OP=W",
                   help="a writer operation's weight (untar=10; 0 leaves it out), repeatable")
    args = p.parse_args()
    weights = {}
    for given in args.weight:
        op, _, w = given.partition("=")
        if not hasattr(Writer, op) or not w.isdigit():
            p.error("--weight takes an operation of the writers and a whole number: %s" % given)
        weights[op] = int(w)

    report_lines = []

    def report(text=""):
        print(text, flush=True)
        report_lines.append(text)

    def finish(verdict, code, root=None, keep=True):
        stop_every_daemon()
        print(verdict)
        if root:
            logs = os.path.join(root, "logs")
            with open(os.path.join(logs, "report.txt"), "w") as f:
                f.write("\n".join(report_lines + [verdict]) + "\n")
            if keep:
                print("temp folder kept: %s" % root)
            else:
                kept = tempfile.mkdtemp(prefix="zarp-live-storm-logs-")
                for name in os.listdir(logs):
                    shutil.move(os.path.join(logs, name), kept)
                shutil.rmtree(root, ignore_errors=True)
                logs = kept
            print("logs: %s (ops.log, daemon-*.log, report.txt)" % logs)
        sys.exit(code)

    if not os.access(args.daemon, os.X_OK):
        finish("no verdict: no program at %s" % args.daemon, 2)
    # A writer's tool that is missing would fail every one of its
    # operations, and the run would look like one that raced.
    missing = [tool for tool in ("cp", "rsync", "tar") if shutil.which(tool) is None]
    if missing:
        finish("no verdict: not installed: %s" % ", ".join(missing), 2)
    # The ports are fixed: never beside another daemon or the project's tests.
    lock = open(PORTS_LOCK, "a")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        finish("no verdict: %s is held (the project's tests on the real ports are running)" % PORTS_LOCK, 2)
    for port in (QUERY_PORT, UPDATE_PORT):
        if port_open(port):
            finish("no verdict: something listens on 127.0.0.1:%d already; not starting" % port, 2)

    atexit.register(stop_every_daemon)

    def on_signal(signum, _frame):
        raise Interrupted("stopped by signal %d" % signum)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)

    root = os.path.realpath(tempfile.mkdtemp(prefix="zarp-live-storm-"))
    print("temp folder: %s" % root, flush=True)
    logs = os.path.join(root, "logs")
    os.makedirs(logs)
    shared = None
    updates = None
    client = Client()
    try:
        # -- the project
        config = os.path.join(root, "config")
        project = os.path.join(root, "proj")
        data = os.path.join(project, "data")
        write_json(os.path.join(project, ".zarp", "project.json"),
                   {"rid": str(uuid.uuid4()), "name": "proj", "description": None, "data_root": "data",
                    "analysis_root": None, "meta_level": 0})
        write_json(os.path.join(project, ".zarp", "project_settings.json"),
                   {"local_format_version": "0.11.1", "created": CREATED, "creator": None, "permissions": {}})
        write_json(os.path.join(project, ".zarp", "analyses.json"), [])
        os.makedirs(data)
        container_records(data, "data")
        write_json(os.path.join(config, "zarp-local", "project_manifest.json"), [project])
        write_json(os.path.join(config, "zarp-local", "users.json"), [])
        write_json(os.path.join(config, "zarp-local", "local_config.json"), {"user": None})
        seeded = seed_tree(data, random.Random(args.seed), not args.no_links)
        env = dict(os.environ, HOME=root, XDG_CONFIG_HOME=config, XDG_DATA_HOME=os.path.join(root, "share"))
        report("daemon %s; seed %d, %d writers, %g s%s%s" % (
            args.daemon, args.seed, args.writers, args.seconds, ", no links" if args.no_links else "",
            ", kill -9 at %g s (restart after %g s)" % (args.kill_at, args.restart_pause) if args.kill_at is not None else ""))

        # -- the daemon, settled on the seeded tree
        daemon_number = [0]

        def start_daemon(label):
            daemon_number[0] += 1
            d = Daemon(args.daemon, env, os.path.join(logs, "daemon-%d-%s.log" % (daemon_number[0], label)))
            if not wait_for_identity(d):
                status = d.proc.poll()
                raise RuntimeError("the %s daemon did not answer its identity (%s)"
                                   % (label, "exited with status %s" % status if status is not None else "no answer"))
            return d

        daemon = start_daemon("storm")
        updates = Updates()
        graph, why, took = settle(daemon, client, updates, project, data, args.settle, args.quiet)
        if graph is None:
            finish("no verdict: the first start did not settle: %s" % why, 2, root)
        report("seeded %d folders (and pack); first start settled in %.1f s with %d containers"
               % (seeded, took, len(graph)))
        archives = make_archives(data, root)

        # -- the storm
        ops = OpsLog(os.path.join(logs, "ops.log"), data)
        shared = Shared(data, args.max_entries, args.pace)
        lister = threading.Thread(target=shared.lister, daemon=True)
        lister.start()
        end = time.monotonic() + args.seconds
        writers = [Writer(n, args.seed, shared, ops, archives, end, not args.no_links, weights) for n in range(args.writers)]
        for w in writers:
            w.thread.start()
        killed = None  # the wall time of the kill
        unwatched_until = None  # when the restarted daemon began: what changed before it is unseen
        crashed = None
        storm_start = time.monotonic()
        while any(w.thread.is_alive() for w in writers):
            if not daemon.alive():
                crashed = daemon.proc.returncode
                ops.line("tool", "the daemon (pid %d) exited with status %s" % (daemon.pid, crashed))
                shared.stopping.set()
                break
            if args.kill_at is not None and killed is None and time.monotonic() - storm_start >= args.kill_at:
                ops.line("tool", "kill -9 daemon pid %d" % daemon.pid)
                daemon.kill9()
                killed = time.time()
                daemon.close()
                time.sleep(args.restart_pause)
                unwatched_until = time.time()
                daemon = start_daemon("restarted")
                ops.line("tool", "daemon restarted, pid %d, answering" % daemon.pid)
            time.sleep(0.1)
        for w in writers:
            w.thread.join(timeout=120)
        shared.stopping.set()
        lister.join(timeout=30)
        ops.line("tool", "storm over")
        counts = collections.Counter()
        for w in writers:
            counts.update(w.count)
        report("storm: %d operations done, %d failed (raced or nothing to work on); %d updates published so far"
               % (counts["ok"], counts["failed"], updates.count))
        if crashed is not None:
            finish("DIVERGED: the daemon exited with status %s during the storm (see its log)" % crashed, 1, root)

        def settled(which, label):
            """The graph once `which` is quiet; the run ends when it never is."""
            graph, why, took = settle(which, client, updates, project, data, args.settle, args.quiet)
            if graph is None:
                if "exited" in why:
                    finish("DIVERGED: %s%s" % (label, why), 1, root)
                finish("no verdict: %s%s" % (label, why), 2, root)
            return graph, took

        # -- settling
        graph, took = settled(daemon, "")
        report("settled %.1f s after the storm: %d containers" % (took, len(graph)))
        running_projects = client.ask({"State": "Projects"})
        divergences = []

        # -- the running daemon stops; what it left on disk
        status = daemon.terminate(10)
        if status != 0:
            divergences.append("the running daemon %s on SIGTERM"
                               % ("did not end within 10 s" if status is None else "exited with status %s" % status))
        daemon.close()
        for _ in range(100):
            if not port_open(QUERY_PORT):
                break
            time.sleep(0.1)
        left = snapshot_records(data)
        # A folder renamed while no daemon watched, or in the KILL_WINDOW
        # before the kill -9 (its name's write may have been cut short), keeps
        # the name it is stored by: only a rename the daemon saw names it.
        def renamed_while_watched(folder):
            at = ops.renamed_at(folder)
            return at is not None and not (killed is not None and killed - KILL_WINDOW <= at <= unwatched_until)

        folders, problems = check_records(data, renamed_while_watched)
        temps = record_files(data)[1]

        # -- a fresh daemon on the same folders
        fresh_daemon = start_daemon("fresh")
        fresh, took = settled(fresh_daemon, "the fresh daemon: ")
        report("fresh start settled in %.1f s: %d containers" % (took, len(fresh)))
        fresh_projects = client.ask({"State": "Projects"})
        after = snapshot_records(data)
        status = fresh_daemon.terminate(10)
        if status != 0:
            divergences.append("the fresh daemon %s on SIGTERM"
                               % ("did not end within 10 s" if status is None else "exited with status %s" % status))
        fresh_daemon.close()

        # -- compare
        differing = []
        for path in sorted(set(graph) | set(fresh)):
            if path not in fresh:
                differing.append((path, "held by the running daemon only: " + shorten(graph[path])))
            elif path not in graph:
                differing.append((path, "loaded by the fresh daemon only: " + shorten(fresh[path])))
            elif graph[path] != fresh[path]:
                differing.append((path, node_difference(graph[path], fresh[path])))
        on_disk = {graph_path(data, f) for f in folders}
        unheld = sorted(on_disk - set(fresh))
        not_on_disk = sorted(set(fresh) - on_disk)
        written = sorted(p for p in set(left) | set(after) if left.get(p) != after.get(p))
        # A temporary file is a write of the daemon killed with -9 when it was
        # written in the KILL_WINDOW before the kill (a write waits for its
        # flush before it is put in place, which under a heavy load takes
        # most of a second); else one that a copy (cp -r, rsync -a, tar) took
        # along when its tree was copied in flight; else the daemon left it.
        def written_at(path):
            try:
                return os.lstat(path).st_mtime
            except OSError:
                return None

        cut_short = [t for t in temps if killed is not None and written_at(t) is not None
                     and killed - KILL_WINDOW <= written_at(t) <= killed + 0.1]
        copied = [t for t in temps if t not in cut_short and ops.in_a_copy(os.path.dirname(os.path.dirname(t)))]
        unexplained = [t for t in temps if t not in cut_short and t not in copied]

        def section(title, items):
            if not items:
                return
            report("%s: %d" % (title, len(items)))
            for item in items[:CAP]:
                report("  " + item)
            if len(items) > CAP:
                report("  ... %d more" % (len(items) - CAP))

        section("graph paths where the running daemon and a fresh one differ", ["%s: %s" % d for d in differing])
        section("folders on disk that the fresh daemon does not hold", unheld)
        section("graph paths of the fresh daemon that are no folder on disk", not_on_disk)
        section("record files the fresh start wrote (left lacking by the running daemon)",
                ["%s (%s)" % (os.path.relpath(p, data), "new" if p not in left else "removed" if p not in after
                              else "changed") for p in written])
        # An entry of a file that went just before the kill -9 (KILL_WINDOW),
        # or while the daemon was down, is the limit of a restart, when
        # nothing else differs in its list.
        def lost_with_kill(problem):
            kind, where, text = problem
            if killed is not None and kind == "link listed as an asset":
                # An archiver's placeholder file that its link replaced: the
                # link was made when the file went (a link's change time is
                # its making; a copy of it is made later).
                try:
                    made = os.lstat(os.path.join(data, where[1:], text.split(" -> ")[0])).st_ctime
                except OSError:
                    return False
                return killed - KILL_WINDOW <= made <= unwatched_until
            if killed is None or kind != "assets differ":
                return False
            extra, _, unlisted = text[len("listed, no file here: "):].partition("; files not listed: ")
            went = ops.gone_between(killed - KILL_WINDOW, unwatched_until)
            return unlisted == "-" and all(name in went for name in extra.split(", "))

        kill_window = [p for p in problems if lost_with_kill(p)]
        problems = [p for p in problems if p not in kill_window]
        section("records that do not match the disk", ["%s %s: %s" % p for p in problems])
        problem_kinds = collections.Counter(p[0] for p in problems)
        if running_projects != fresh_projects:
            divergences.append("State Projects differs")
            report("State Projects: running %s\n  fresh %s" % (shorten(json.dumps(running_projects)),
                                                               shorten(json.dumps(fresh_projects))))
        section("temporary files of writes cut short by the kill -9 (known residue, no divergence)",
                [os.path.relpath(t, data) for t in cut_short])
        section("entries of files removed (or replaced by a link) in the %g s before the kill -9 or while the daemon was down (known residue, no divergence)" % KILL_WINDOW,
                ["%s: %s" % (p[1], p[2]) for p in kill_window])
        section("temporary files copied with a tree while a record was written (known residue, no divergence)",
                [os.path.relpath(t, data) for t in copied])
        section("temporary files left by the daemon (neither the kill nor a copy explains them)",
                [os.path.relpath(t, data) for t in unexplained])
        for title, items in (("graph paths differ", differing), ("folders not held", unheld),
                             ("held paths not on disk", not_on_disk), ("record files written by a fresh start", written)):
            if items:
                divergences.append("%d %s" % (len(items), title))
        divergences += ["%d %s" % (n, kind) for kind, n in sorted(problem_kinds.items())]
        if unexplained:
            divergences.append("%d temporary files left" % len(unexplained))
        for d in Daemon.started:
            with open(d.log_path, errors="replace") as f:
                levels = collections.Counter(l.split(" ")[1] for l in f if len(l.split(" ")) > 2)
            report("%s: %d ERROR, %d WARN lines" % (os.path.basename(d.log_path), levels["ERROR"], levels["WARN"]))

        traced = collections.defaultdict(set)
        for path, text in differing + [(p[1], p[2]) for p in problems]:
            # The names of entries and folders, not those of a link's target.
            traced[path].update(re.findall(r"\bw\d+[a-z]\d+", text.split(" -> ")[0]))
        for path in unheld + [graph_path(data, os.path.dirname(os.path.dirname(p))) for p in written]:
            traced[path]
        if traced:
            with open(os.path.join(logs, "trace.txt"), "w") as f:
                for path, hits in trace(os.path.join(logs, "ops.log"), sorted(traced.items())[:200]).items():
                    f.write("== %s\n%s\n" % (path, "\n".join(hits) or "(no operation names it)"))
            report("ops-log lines touching each differing path: %s" % os.path.join(logs, "trace.txt"))
        ops.close()
        if divergences:
            finish("DIVERGED: " + "; ".join(divergences), 1, root)
        finish("converged (%d containers)" % len(fresh), 0, root, keep=args.keep)
    except (RuntimeError, Interrupted) as e:
        finish("no verdict: %s" % e, 2, root)
    finally:
        if shared is not None:
            shared.stopping.set()
        stop_every_daemon()
        if updates is not None:
            updates.stop()
        client.close()


if __name__ == "__main__":
    main()
