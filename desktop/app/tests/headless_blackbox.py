#!/usr/bin/env python3
"""zarp-desktop-headless from outside: its JSON-lines protocol, with the real
project daemon that its set-up launches, on the real ports; and every example
line of docs/commands.md sent to it as a user would paste it.

Usage: headless_blackbox.py <path of zarp-desktop-headless>

Runs with temporary HOME, XDG_CONFIG_HOME and XDG_DATA_HOME; needs no daemon
running on 127.0.0.1:7047 when it starts; stops the daemon it launched.
"""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import zmq

PROGRAM = None
USER = "6fa459ea-ee8a-3ca4-894e-db77e160355e"


def port_in_use(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def identity_answers():
    ctx = zmq.Context.instance()
    s = ctx.socket(zmq.REQ)
    s.setsockopt(zmq.LINGER, 0)
    s.setsockopt(zmq.RCVTIMEO, 2000)
    s.connect("tcp://127.0.0.1:7047")
    try:
        s.send(b'{"Config":"Id"}')
        return s.recv() == b'"zarp local project daemon"'
    except zmq.Again:
        return False
    finally:
        s.close()


def fake_opener(folder, record):
    """An xdg-open that appends each of its arguments to `record` as a line."""
    os.makedirs(folder)
    opener = os.path.join(folder, "xdg-open")
    with open(opener, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" >> '%s'\n" % record)
    os.chmod(opener, 0o755)


class Headless:
    def __init__(self, env):
        self.proc = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.buffer = b""

    def send(self, obj_or_text):
        text = obj_or_text if isinstance(obj_or_text, str) else json.dumps(obj_or_text, separators=(",", ":"))
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def line(self, patience=20.0):
        deadline = time.monotonic() + patience
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line within %.0f s" % patience)
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError("the output ended")
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()


def launch(cls, prefix):
    """Starts the program for the test class `cls` with temporary HOME and
    XDG folders below `cls.root`, a fake xdg-open first on PATH, and reads its
    first lines: the daemon it launched and its readiness."""
    if port_in_use(7047):
        raise unittest.SkipTest("a process listens on 127.0.0.1:7047 already")
    cls.root = tempfile.mkdtemp(prefix=prefix)
    cls.config = os.path.join(cls.root, "config")
    os.makedirs(os.path.join(cls.config, "zarp-local"))
    cls.env = {
        "HOME": cls.root,
        "XDG_CONFIG_HOME": cls.config,
        "XDG_DATA_HOME": os.path.join(cls.root, "data"),
        # First on PATH: the fake xdg-open.
        "PATH": os.path.join(cls.root, "bin") + ":/usr/bin:/bin",
    }
    fake_opener(os.path.join(cls.root, "bin"), os.path.join(cls.root, "opened"))
    cls.daemon_pid = None
    cls.app = Headless(cls.env)
    first = json.loads(cls.app.line())
    cls.first = first
    if "daemon_launched" in first:
        cls.daemon_pid = first["daemon_launched"]
    cls.ready = cls.app.line() if cls.daemon_pid else json.dumps(first, separators=(",", ":"))


def shut_down(cls):
    """Ends the program of `cls` and the daemon it launched, and removes its
    folders."""
    if cls.app.proc.poll() is None:
        cls.app.proc.kill()
        cls.app.proc.wait()
    if cls.daemon_pid:
        try:
            os.kill(cls.daemon_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + 10
        while port_in_use(7047) and time.monotonic() < deadline:
            time.sleep(0.05)
    shutil.rmtree(cls.root, ignore_errors=True)


def reply_to(app, request):
    """The reply to `request` (a JSON text or object), passing over the
    events and channel messages that come first."""
    text = request if isinstance(request, str) else json.dumps(request, separators=(",", ":"))
    app.send(text)
    wanted = json.loads(text)["id"]
    deadline = time.monotonic() + 20
    while True:
        line = app.line(patience=max(0.1, deadline - time.monotonic()))
        got = json.loads(line)
        if "id" in got and got["id"] == wanted and ("resolve" in got or "reject" in got):
            return line


class HeadlessProtocol(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        launch(cls, "zarp-blackbox-")

    @classmethod
    def tearDownClass(cls):
        shut_down(cls)

    def request(self, line):
        self.app.send(line)
        return self.app.line()

    def test_1_launched_and_ready(self):
        self.assertIn("daemon_launched", self.first)
        self.assertIsInstance(self.first["daemon_launched"], int)
        self.assertEqual(self.ready, '{"ready":true}')
        self.assertTrue(identity_answers())
        # The set-up started the search database on a fresh file of its own.
        database = os.path.join(self.env["XDG_DATA_HOME"], "zarp-desktop",
                                "resource_db.%d.sqlite3" % self.app.proc.pid)
        deadline = time.monotonic() + 10
        while not os.path.exists(database) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(database), database)

    def test_2_replies(self):
        cases = [
            # No "users.json" yet.
            ({"id": 1, "cmd": "login", "args": {"email": "a@b.c"}, "window": "main"},
             '{"id":1,"reject":{"GetUser":{"LoadUserManifest":{"Io":"NotFound"}}}}'),
            ({"id": "two", "cmd": "user_count"}, '{"id":"two","reject":{"Io":"NotFound"}}'),
            ({"id": 3, "cmd": "logout", "window": "other"},
             '{"id":3,"reject":"Command logout not allowed by ACL"}'),
            ({"id": 4, "cmd": "plugin:store|get", "args": {"key": "k"}},
             '{"id":4,"reject":"Command plugin:store|get not allowed by ACL"}'),
            ({"id": 5, "cmd": "Login"}, '{"id":5,"reject":"command Login not found"}'),
            ({"id": 6, "cmd": "create_project", "args": {"path": "/p"}},
             '{"id":6,"reject":"invalid args `user` for command `create_project`: '
             'command create_project missing required key user"}'),
            ({"id": 7, "cmd": "create_project", "args": {"raw": "AAE="}},
             '{"id":7,"reject":"invalid args `user` for command `create_project`: '
             'the arguments are raw bytes, not a JSON object"}'),
            ({"id": 8, "cmd": "trigger_analysis", "args": {"rx": 3}},
             '{"id":8,"reject":"invalid args `rx` for command `trigger_analysis`: '
             'invalid type: integer `3`, expected a channel reference"}'),
            ("garbage, no JSON", '{"id":null,"reject":"not a request: expected value at line 1 column 1"}'),
            ('{"cmd":"logout"}', '{"id":null,"reject":"not a request: \\"id\\" is missing"}'),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.request(line), expected)

    def test_2c_broken_huge_and_wrong_lines(self):
        # Broken after its id: answered with that id.
        line = self.request('{"id":21,"cmd":"logout","args":{"a":')
        self.assertTrue(line.startswith('{"id":21,"reject":"not a request: '), line)
        # Over the bound of 64 MiB: rejected unread, with the id of its head.
        huge = '{"id":22,"cmd":"login","args":{"email":"' + "a" * (64 << 20) + '"}}'
        self.assertEqual(self.request(huge),
                         '{"id":22,"reject":"not a request: the line is longer than 67108864 bytes, '
                         'the most that is read; it was not read"}')
        # A wrong-typed value is shown by its first 100 bytes only.
        line = self.request({"id": 23, "cmd": "app_settings_update", "args": {"update": "x" * 5000}})
        self.assertEqual(line, '{"id":23,"reject":"invalid args `update` for command `app_settings_update`: '
                         'invalid type: string \\"' + "x" * 100 + '\\"... (the first 100 of 5000 bytes), '
                         'expected struct Settings"}')
        # Reading goes on after them.
        self.assertEqual(self.request({"id": 24, "cmd": "target_os"}), '{"id":24,"resolve":"linux"}')

    def test_2b_plugin_permissions(self):
        # The same table as the in-process test: both front doors answer alike.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "plugin_permissions.json")) as f:
            rows = json.load(f)
        for n, row in enumerate(rows, start=100):
            request = {"id": n, "cmd": row["cmd"], "args": row.get("args", {})}
            expected = {"id": n}
            expected.update({k: row[k] for k in ("resolve", "reject") if k in row})
            with self.subTest(cmd=row["cmd"]):
                self.assertEqual(json.loads(self.request(request)), expected)
        # From another window or a page that is not ours, every key is refused.
        for n, cmd in enumerate(["login"] + [row["cmd"] for row in rows], start=200):
            refused = {"id": n, "reject": "Command %s not allowed by ACL" % cmd}
            for caller in ({"window": "settings"}, {"origin": "https://example.com"}):
                with self.subTest(cmd=cmd, caller=caller):
                    request = dict({"id": n, "cmd": cmd}, **caller)
                    self.assertEqual(json.loads(self.request(request)), refused)

    def test_3_event(self):
        # The active user changes on disk; the daemon publishes it and the
        # listener passes it on as an event of the user's topic.
        local = os.path.join(self.config, "zarp-local")
        users = [{"rid": USER, "created": "2024-01-02T03:04:05Z", "email": "a@b.c", "name": None}]
        for name, content in (("users.json", users), ("local_config.json", {"user": USER})):
            tmp = os.path.join(local, ".~zarptmp.blackbox")
            with open(tmp, "w") as f:
                json.dump(content, f)
            os.rename(tmp, os.path.join(local, name))
        deadline = time.monotonic() + 10
        while True:
            event = json.loads(self.app.line(patience=max(0.1, deadline - time.monotonic())))
            if event.get("event") == "zarp:user":
                break
        self.assertIsInstance(event["payload"], list)
        self.assertEqual(list(event["payload"][0]["kind"].keys()), ["User"])

    def answer(self, request):
        """The reply to `request`, passing over the events that come first."""
        return reply_to(self.app, request)

    def test_3b_project_commands(self):
        # A project of one child container "/a", registered by rewriting the
        # manifest as the programs do.
        project = os.path.join(self.root, "proj")
        created = "2024-01-02T03:04:05Z"
        rid = "0190a6f0-0000-7000-8000-000000000001"
        files = {
            ".zarp/project.json": {"rid": rid, "name": "proj", "description": None, "data_root": "data",
                                   "analysis_root": None, "meta_level": 0},
            ".zarp/project_settings.json": {"local_format_version": "0.11.1", "created": created,
                                            "creator": None, "permissions": {}},
            ".zarp/analyses.json": [],
        }
        for folder, cid in (("data", "0190a6f0-0000-7000-8000-000000000002"),
                            ("data/a", "0190a6f0-0000-7000-8000-000000000003")):
            files[folder + "/.zarp/container.json"] = {
                "rid": cid, "properties": {"name": os.path.basename(folder), "kind": None, "description": None,
                                           "tags": [], "metadata": {}}, "analyses": []}
            files[folder + "/.zarp/assets.json"] = []
            files[folder + "/.zarp/container_settings.json"] = {"creator": None, "created": created,
                                                                "permissions": {}}
        for name, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(project, name)), exist_ok=True)
            with open(os.path.join(project, name), "w") as f:
                json.dump(content, f)
        local = os.path.join(self.config, "zarp-local")
        tmp = os.path.join(local, ".~zarptmp.manifest")
        with open(tmp, "w") as f:
            json.dump([project], f)
        os.rename(tmp, os.path.join(local, "project_manifest.json"))

        empty = {"kind": None, "description": None, "tags": {"insert": [], "remove": []},
                 "metadata": {"add": [], "update": [], "remove": []}}
        deadline = time.monotonic() + 10
        while True:
            known = self.answer({"id": 20, "cmd": "container_properties_update_bulk",
                                 "args": {"project": rid, "containers": [], "update": json.dumps(empty)}})
            if known == '{"id":20,"resolve":[]}' or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(known, '{"id":20,"resolve":[]}')

        edit = dict(empty, kind="k")
        cases = [
            ({"cmd": "container_rename", "args": {"project": rid, "container": "/", "name": "x"}},
             '"reject":"InvalidPath"'),
            ({"cmd": "container_rename", "args": {"project": rid, "container": "/a", "name": "x/y"}},
             '"reject":"InvalidName"'),
            ({"cmd": "container_trash", "args": {"project": rid, "container": "/a/.."}}, '"reject":"InvalidPath"'),
            ({"cmd": "container_properties_update_bulk",
              "args": {"project": rid, "containers": ["/missing", "/a"], "update": json.dumps(edit)}},
             '"resolve":[{"Err":{"Load":{"Io":"NotFound"}}},{"Ok":null}]'),
            ({"cmd": "create_child_container", "args": {"project": rid, "path": "/"}}, '"reject":"AlreadyResource"'),
            ({"cmd": "remove_all_flags", "args": {"project": self.root, "container": "/", "resource": "r"}},
             '"reject":"ProjectNotFound"'),
            ({"cmd": "container_trash", "args": {"project": rid, "container": "/a"}}, '"resolve":null'),
        ]
        for n, (request, expected) in enumerate(cases, start=21):
            with self.subTest(request=request):
                self.assertEqual(self.answer(dict(request, id=n)), '{"id":%d,%s}' % (n, expected))
        trashed = os.path.join(self.env["XDG_DATA_HOME"], "Trash", "files", "a", ".zarp", "container.json")
        with open(trashed) as f:
            self.assertEqual(json.load(f)["properties"]["kind"], "k")
        self.assertFalse(os.path.exists(os.path.join(project, "data", "a")))

    def test_3c_users_and_settings(self):
        # After test_3 the daemon holds one user, the active one.
        self.assertEqual(self.answer({"id": 40, "cmd": "user_count"}), '{"id":40,"resolve":1}')
        deadline = time.monotonic() + 10
        while True:
            settings = self.answer({"id": 41, "cmd": "user_settings"})
            if settings != '{"id":41,"resolve":null}' or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(json.loads(settings)["resolve"]["desktop"], {"Ok": {"input_debounce_ms": 250}})
        update = {"disable_analysis_after": "Success"}
        cases = [
            ({"cmd": "user_settings_analysis_update", "args": {"user": USER, "update": update}}, '"resolve":null'),
            ({"cmd": "user_settings_analysis_update",
              "args": {"user": "0190a6f0-0000-7000-8000-0000000000ff", "update": update}},
             '"reject":"NotActiveUser"'),
            ({"cmd": "app_settings"}, '"resolve":{"update_channel":"stable"}'),
            ({"cmd": "app_settings_update", "args": {"update": {"update_channel": "none"}}}, '"resolve":null'),
            ({"cmd": "app_settings"}, '"resolve":{"update_channel":"none"}'),
            ({"cmd": "login", "args": {"email": "x@y.z"}}, '"reject":"InvalidCredentials"'),
            ({"cmd": "delete_project", "args": {"project": self.root}}, '"reject":"ProjectNotFound"'),
            ({"cmd": "project_settings", "args": {"project": self.config}}, '"reject":"ProjectNotFound"'),
        ]
        for n, (request, expected) in enumerate(cases, start=42):
            with self.subTest(request=request):
                self.assertEqual(self.answer(dict(request, id=n)), '{"id":%d,%s}' % (n, expected))
        with open(os.path.join(self.config, "zarp-desktop", "desktop_settings.json")) as f:
            self.assertEqual(f.read(), '{\n  "update_channel": "none"\n}')
        with open(os.path.join(self.config, "zarp-desktop", "settings", USER + ".json")) as f:
            self.assertEqual(json.load(f), {"input_debounce_ms": 250, "disable_analysis_after": "Success"})
    def test_3c_files_and_the_system(self):
        # The project of test_3b; its data folder is the root container "/".
        rid = "0190a6f0-0000-7000-8000-000000000001"
        data = os.path.join(self.root, "proj", "data")
        source = os.path.join(self.root, "drop me; $(x).txt")
        with open(source, "w") as f:
            f.write("abc")
        cases = [
            ({"cmd": "target_os", "args": {"raw": "/wE="}}, '"resolve":"linux"'),
            ({"cmd": "pick_folder", "args": {"title": "T"}}, '"resolve":null'),
            ({"cmd": "pick_file_with_location", "args": {"title": "T", "dir": self.root}}, '"resolve":null'),
            ({"cmd": "file_size", "args": {"paths": [source, os.path.join(self.root, "none")]}},
             '"reject":[[%s,"NotFound"]]' % json.dumps(os.path.join(self.root, "none"))),
            ({"cmd": "open_file", "args": {"path": source}}, '"resolve":null'),
            ({"cmd": "open_file", "args": {"path": self.root + "/../x"}}, '"reject":"InvalidInput"'),
            ({"cmd": "add_file_system_resources",
              "args": {"resources": [{"project": rid, "path": source, "parent": "/", "action": "Copy"}] * 2}},
             '"resolve":null'),
            ({"cmd": "add_file_system_resources",
              "args": {"resources": [{"project": rid, "path": source, "parent": "/..", "action": "Copy"}]}},
             '"reject":"InvalidPath"'),
            ({"cmd": "container_duplicate", "args": {"project": rid, "container": "/"}}, '"reject":"InvalidPath"'),
            ({"cmd": "project_add_analyses", "args": {"project": rid, "resources": []}},
             '"reject":"NoAnalysisRoot"'),
        ]
        for n, (request, expected) in enumerate(cases, start=40):
            with self.subTest(request=request):
                self.assertEqual(self.answer(dict(request, id=n)), '{"id":%d,%s}' % (n, expected))
        with open(os.path.join(self.root, "opened")) as f:
            self.assertEqual(f.read(), source + "\n")
        names = sorted(n for n in os.listdir(data) if n.startswith("drop me"))
        self.assertEqual(names, ["drop me; $(x) (1).txt", "drop me; $(x).txt"])
    def test_3d_analysis_run(self):
        # The project of test_3b gets an analysis folder and one script that
        # its root container runs; the run's progress and its end arrive as
        # lines of the channel.
        project = os.path.join(self.root, "proj")
        ok = "0190a6f0-0000-7000-8000-000000000010"
        os.makedirs(os.path.join(project, "analysis"), exist_ok=True)
        with open(os.path.join(project, "analysis", "ok.py"), "w") as f:
            f.write("import sys\nsys.stdout.write('ok')\n")
        script = {"type": "Script", "rid": ok, "path": "ok.py", "name": None, "description": None,
                  "env": {"language": "Python", "cmd": "python3", "args": [], "env": {}}, "creator": None,
                  "created": "2024-01-02T03:04:05Z"}

        def replace(name, change):
            path = os.path.join(project, name)
            with open(path) as f:
                content = json.load(f)
            content = change(content)
            tmp = os.path.join(os.path.dirname(path), ".~zarptmp.run")
            with open(tmp, "w") as f:
                json.dump(content, f)
            os.rename(tmp, path)

        replace(".zarp/project.json", lambda p: dict(p, analysis_root="analysis"))
        replace(".zarp/analyses.json", lambda a: [script])
        replace("data/.zarp/container.json",
                lambda c: dict(c, analyses=[{"analysis": ok, "autorun": True, "priority": 0}]))
        rid = "0190a6f0-0000-7000-8000-000000000001"
        done = None
        deadline = time.monotonic() + 15
        for n in range(40, 80):
            # The channel's lines may come before the call's reply.
            self.app.send({"id": n, "cmd": "trigger_analysis",
                           "args": {"rx": {"channel": n}, "project": rid, "root": "/",
                                    "disableAnalysisAfter": "False"}})
            prefix = '{"channel":%d,"message":' % n
            reply = last = None
            while reply is None or (reply == '{"id":%d,"resolve":null}' % n and last is None):
                line = self.app.line(patience=20)
                if json.loads(line).get("id") == n:
                    reply = line
                elif line.startswith(prefix + '{"Done"'):
                    last = line
                elif line.startswith(prefix):
                    self.assertRegex(line, r'^\{"channel":\d+,"message":\{"Progress":\{"completed":\d+,'
                                           r'"remaining":\d+\}\}\}$')
            if last is not None and '"stdout":[111,107]' in last:
                done = last
                break
            if time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertIsNotNone(done, "the run never ran the script")
        self.assertIn('"analysis":"%s","status":{"Complete":{"status":{"code":0},"stdout":[111,107],'
                      '"stderr":[]}}}' % ok, done)

    def test_4_end_of_input(self):
        # Replies of commands already started come before the end. Events
        # of the changes that the earlier tests made to their project may
        # still be on their way, and come first on a busy machine.
        self.app.send({"id": 9, "cmd": "file_size", "args": {"paths": []}})
        self.app.proc.stdin.close()
        line = self.app.line()
        while "event" in json.loads(line):
            line = self.app.line()
        self.assertEqual(line, '{"id":9,"resolve":[]}')
        self.assertEqual(self.app.proc.wait(timeout=20), 0)
        self.assertTrue(identity_answers(), "the daemon is left running")


# The ids and the home folder that the example lines of docs/commands.md use,
# which the test replaces by those of its own session.
DOC_USER = "3f2b9c1e-6a4d-4e8f-9b1a-2c7d5e0f8a61"
DOC_PROJECT = "9a1c2e3f-4b5d-4c6e-8f70-1a2b3c4d5e6f"
DOC_ANALYSIS = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9"
DOC_ASSET = "7b8c9d0e-1f2a-4b3c-8d4e-5f6a7b8c9d0e"
DOC_HOME = "/home/ada"
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
# What a rejection says when the program did not take a request's shape.
SHAPE_REFUSALS = ("unknown field", "unknown variant", "missing field", "invalid type", "invalid value",
                  "invalid args", "not a request", "not found", "not allowed")


def doc_example_lines():
    """Every example line of docs/commands.md (indented by four spaces,
    beginning with "{"), in the file's order."""
    with open(os.path.join(SOURCE, "docs", "commands.md")) as f:
        return [line[4:].rstrip("\n") for line in f if line.startswith("    {")]


class HeadlessDocExamples(unittest.TestCase):
    """Every example line of docs/commands.md, the first session's first,
    sent as it stands (its ids and its home folder made this session's) to
    the program against the first session's project: none is refused for
    its shape."""

    @classmethod
    def setUpClass(cls):
        launch(cls, "zarp-doc-examples-")

    @classmethod
    def tearDownClass(cls):
        shut_down(cls)

    def wait_for(self, request, found):
        """The first reply to `request` from which `found` takes a value,
        asked again until then."""
        deadline = time.monotonic() + 20
        while True:
            value = found(json.loads(reply_to(self.app, request)).get("resolve"))
            if value is not None:
                return value
            self.assertLess(time.monotonic(), deadline, "never answered as needed: %s" % request)
            time.sleep(0.1)

    def test_every_example_line_is_taken(self):
        home = self.root
        field = os.path.join(home, "field")
        os.makedirs(os.path.join(field, "site a"))
        os.makedirs(os.path.join(home, "trial"))
        for name, text in (("field/site a/reads.csv", "sample,value\ns1,1\n"), ("reads2.csv", "sample,value\n"),
                           ("count.py", "print(1)\n")):
            with open(os.path.join(home, name), "w") as f:
                f.write(text)
        shutil.copy(os.path.join(SOURCE, "docs", "analyses", "summarize.py"), home)

        lines = doc_example_lines()
        self.assertGreaterEqual(len(lines), 65)
        ids = {DOC_HOME: home}
        refused = []
        for line in lines:
            request = line
            for doc, ours in ids.items():
                request = request.replace(doc, ours)
            reply = json.loads(reply_to(self.app, request))
            why = json.dumps(reply.get("reject", ""))
            if any(words in why for words in SHAPE_REFUSALS):
                refused.append("%s\n  -> %s" % (line, why))
            command = json.loads(request)["cmd"]
            # The ids that the later lines need, as the first session finds them.
            if command == "register_user" and "resolve" in reply:
                ids[DOC_USER] = reply["resolve"]["rid"]
            elif command == "user_projects" and DOC_PROJECT not in ids:
                ids[DOC_PROJECT] = self.wait_for(request, lambda projects: next(
                    (data["properties"]["Ok"]["rid"] for folder, data in projects or [] if folder == field), None))
                resources = {"id": 0, "cmd": "project_resources", "args": {"project": ids[DOC_PROJECT]}}
                ids[DOC_ASSET] = self.wait_for(resources, lambda answer: next(
                    (asset["inner"]["rid"] for node in answer[2]["Present"]["nodes"] if node["name"] == "site a"
                     for asset in node["assets"]["Ok"] if asset["inner"]["path"] == "reads.csv"), None))
            elif command == "project_add_analyses" and DOC_ANALYSIS not in ids:
                resources = {"id": 0, "cmd": "project_resources", "args": {"project": ids[DOC_PROJECT]}}
                ids[DOC_ANALYSIS] = self.wait_for(resources, lambda answer: next(
                    (a["properties"]["rid"] for a in answer[1]["analyses"]["Ok"]), None))
        self.assertEqual(refused, [], "example lines refused for their shape:\n" + "\n".join(refused))
        self.assertEqual(sorted(ids), sorted([DOC_HOME, DOC_USER, DOC_PROJECT, DOC_ASSET, DOC_ANALYSIS]))


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
