#!/usr/bin/env python3
"""The serve carrier and the store under it: a command on a kept-alive
connection, the backend cost of a mock turn, a tool step and list_messages
in a small and a large store, and a long turn that compacts at every step."""
import atexit
import http.client
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

STEP_LIMIT = 64  # the model calls of one turn


class Serve:
    """`pennorak --serve` on a private data folder, with its event stream."""

    def __init__(self, env):
        self.proc = subprocess.Popen([harness.PENNORAK, "--serve", "--port", "0"], env=env,
                                     stdout=subprocess.PIPE, text=True)
        url = urllib.parse.urlsplit(self.proc.stdout.readline().strip())
        self.port = url.port
        self.token = urllib.parse.parse_qs(url.query)["token"][0]
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port)
        self.events = queue.Queue()
        threading.Thread(target=self._read_events, daemon=True).start()
        self.call("list_models", {})  # the stream is open once a command answers
        time.sleep(0.2)

    def _read_events(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port)
        c.request("GET", f"/events?token={self.token}")
        r = c.getresponse()
        for line in r:
            line = line.decode().strip()
            if line.startswith("data: "):
                self.events.put(json.loads(line[6:]))

    def call(self, name, args, conn=None):
        c = conn or self.conn
        try:
            c.request("POST", f"/ipc/{name}?token={self.token}", body=json.dumps(args),
                      headers={"Content-Type": "application/json"})
            r = c.getresponse()
        except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
            if conn:
                raise
            # The server closed the idle connection: a new one, as a browser would.
            self.conn = c = http.client.HTTPConnection("127.0.0.1", self.port)
            c.request("POST", f"/ipc/{name}?token={self.token}", body=json.dumps(args),
                      headers={"Content-Type": "application/json"})
            r = c.getresponse()
        body = r.read()
        if r.status != 200:
            sys.exit(f"bench: {name} failed ({r.status}): {body[:300]}")
        return json.loads(body)

    def call_new_connection(self, name, args):
        c = http.client.HTTPConnection("127.0.0.1", self.port)
        try:
            return self.call(name, args, c)
        finally:
            c.close()

    def turn(self, session_id, text):
        """Seconds from the send to the end of the turn, and the tool steps seen."""
        while not self.events.empty():
            self.events.get_nowait()
        start = time.perf_counter()
        self.call("send_message", {"req": {"session_id": session_id, "content": text, "attachments": []}})
        steps = 0
        while True:
            e = self.events.get(timeout=300)
            if e.get("session_id") != session_id:
                continue
            kind = e.get("kind")
            if kind == "tool_result":
                steps += 1
            if kind in ("turn_complete", "error", "turn_cancelled"):
                return time.perf_counter() - start, steps

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


def new_store(work, name):
    data = os.path.join(work, name)
    env = harness.private_data_env(data)
    return env, os.path.join(data, "com.zentrova.pennorak", "pennorak.db")


def make_project(serve, db, root, files):
    os.makedirs(root, exist_ok=True)
    for i in range(files):
        open(os.path.join(root, f"file-{i:05}.txt"), "w").close()
    project = serve.call("create_project", {"req": {"name": os.path.basename(root), "root_path": root}})
    session = serve.call("create_session", {"req": {"project_id": project["id"], "title": "bench",
                                                     "model": "deepseek-v4-flash"}})
    subprocess.run(["sqlite3", db, f"UPDATE sessions SET model = 'mock' WHERE id = '{session['id']}'"], check=True)
    return project["id"], session["id"]


def seed_messages(db, project_id, sessions, per_session):
    """Sessions of user, assistant (with one tool call) and tool messages."""
    sql = f"""
WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < {sessions}),
     m(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM m WHERE k < {per_session})
INSERT INTO sessions (id, project_id, title, model, thinking_enabled, thinking_effort, created_at, updated_at)
  SELECT 'seed-' || n, '{project_id}', 'seed', 'mock', 0, 'high', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM s;
WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < {sessions}),
     m(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM m WHERE k < {per_session})
INSERT INTO messages (id, session_id, role, content, tool_call_id, seq, created_at)
  SELECT 'm-' || n || '-' || k, 'seed-' || n,
         CASE k % 3 WHEN 1 THEN 'user' WHEN 2 THEN 'assistant' ELSE 'tool' END,
         printf('%.200c', 'x'), CASE k % 3 WHEN 0 THEN 'c-' || n || '-' || (k - 1) END, k,
         '2026-01-01T00:00:00Z' FROM s, m;
INSERT INTO tool_calls (id, message_id, name, args_json, result_json, status, duration_ms, created_at)
  SELECT 'c-' || substr(id, 3), id, 'fs_list', '{{"path":"."}}', '{{"entries":[]}}', 'done', 1, created_at
  FROM messages WHERE id LIKE 'm-%' AND role = 'assistant';
"""
    subprocess.run(["sqlite3", db], input=sql, text=True, check=True)


def reference_listing(db):
    """The same two reads of one session with the sqlite3 program."""
    return ["sqlite3", db,
            "SELECT id, session_id, role, content, reasoning_content, tool_call_id, seq, created_at, archived, "
            "attachments_json, provider_state_json FROM messages WHERE session_id = 'seed-7' AND archived = 0 "
            "ORDER BY seq; SELECT tc.* FROM tool_calls tc JOIN messages m ON m.id = tc.message_id "
            "WHERE m.session_id = 'seed-7' ORDER BY m.seq, tc.rowid"]


work = tempfile.mkdtemp(prefix="pennorak-bench-serve-")
atexit.register(shutil.rmtree, work, True)

def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


# --- A command on a kept-alive connection, and the backend cost of a turn.
env, db = new_store(work, "small")
serve = Serve(env)
try:
    _, hi_session = make_project(serve, db, os.path.join(work, "hi-project"), 10)
    harness.row("serve: list_models on a kept-alive connection vs a new one",
                lambda: timed(lambda: serve.call("list_models", {})),
                lambda: timed(lambda: serve.call_new_connection("list_models", {})), "127.0.0.1",
                runs=200, warmup=20)
    harness.row("serve: backend cost of a mock 'hi' turn vs list_models",
                lambda: serve.turn(hi_session, "hi")[0],
                lambda: timed(lambda: serve.call("list_models", {})), "1 session, kept-alive", runs=30)
finally:
    serve.stop()

# --- A tool step and list_messages, in a store of 1,000 and of 100,000 messages.
per_step = {}
for label, sessions in (("1,000", 1), ("100,000", 100)):
    env, db = new_store(work, f"store-{sessions}")
    serve = Serve(env)
    try:
        project_id, session_id = make_project(serve, db, os.path.join(work, f"files-{sessions}"), 1000)
        serve.stop()
        seed_messages(db, project_id, sessions, 1000)
        serve = Serve(env)
        times = []
        for _ in range(3):
            elapsed, steps = serve.turn(session_id, "列出目录")
            times.append(elapsed / max(steps, 1))
        per_step[label] = sorted(times)[1]
        if sessions == 100:
            harness.row("serve: list_messages (1,000 of 100,000 messages) vs sqlite3",
                        lambda: timed(lambda: serve.call("list_messages", {"sessionId": "seed-7"})),
                        lambda: harness.time_command(reference_listing(db)), "100,000 messages")
    finally:
        serve.stop()
    if sessions == 100:
        listing = [harness.PENNORAK, "invoke", "list_messages", json.dumps({"sessionId": "seed-7"})]
        harness.commands("invoke list_messages (1,000 of 100,000 messages) vs sqlite3", listing,
                         reference_listing(db), "100,000 messages", env=env)

harness.print_row(f"'列出' turn, per tool step: 100,000 vs 1,000 stored messages", per_step["100,000"],
                  per_step["1,000"], "1,000 files, 64 steps")

# --- A long turn over a long history: 64 steps each listing 1,000 files, in a
# session that already holds one such turn, so every check compacts; against
# the same turns over 10 files, which never reach the window's threshold.
env, db = new_store(work, "long-turn")
serve = Serve(env)
try:
    long_projects = {n: make_project(serve, db, os.path.join(work, f"long-{n}"), n)[0] for n in (1000, 10)}

    def long_turn_step(files):
        session = serve.call("create_session", {"req": {"project_id": long_projects[files], "title": "long",
                                                         "model": "deepseek-v4-flash"}})["id"]
        subprocess.run(["sqlite3", db, f"UPDATE sessions SET model = 'mock' WHERE id = '{session}'"], check=True)
        serve.turn(session, "列出目录")
        elapsed, steps = serve.turn(session, "列出目录")
        return elapsed / max(steps, 1)

    harness.row("serve: 2nd '列出' turn, per step: 1,000 vs 10 files", lambda: long_turn_step(1000),
                lambda: long_turn_step(10), "64 steps, compacting", runs=5, warmup=1)
finally:
    serve.stop()
