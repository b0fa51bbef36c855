#!/usr/bin/env python3
"""The main road: start-up of a command and of a file tool's call, a mock turn, the file tools."""
import json
import os
import subprocess
import sys
import shutil
import tempfile
import atexit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

work = tempfile.mkdtemp(prefix="pennorak-bench-")
atexit.register(shutil.rmtree, work, True)
env = harness.private_data_env(os.path.join(work, "data"))
db = os.path.join(work, "data", "com.zentrova.pennorak", "pennorak.db")


def invoke(name, args):
    out = subprocess.run([harness.PENNORAK, "invoke", name, json.dumps(args)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


# A store with one project and a session on the mock model.
project = os.path.join(work, "project")
os.makedirs(project)
created = invoke("create_project", {"req": {"name": "Bench", "root_path": project}})
session = invoke("create_session", {"req": {"project_id": created["id"], "title": "bench",
                                             "model": "deepseek-v4-flash"}})
subprocess.run(["sqlite3", db, f"UPDATE sessions SET model = 'mock' WHERE id = '{session['id']}'"], check=True)

list_models = [harness.PENNORAK, "invoke", "list_models", "{}"]
harness.commands("invoke list_models (whole process) vs sqlite3 'select 1'", list_models,
                 ["sqlite3", db, "select 1"], "1 project", env=env)

# A file tool's call opens no tool module, so it starts like a command
# without tools.
small = os.path.join(work, "small")
os.makedirs(small)
open(os.path.join(small, "notes.txt"), "w").close()
harness.commands("tool fs_list vs invoke list_models (goal 1.5x)", harness.tool_cmd("fs_list", "{}", small),
                 list_models, "1 file", env=env)

# A store holding 300 finished tool results of 1 MB each: the start-up
# check for interrupted calls must not read them.
full_env = harness.private_data_env(os.path.join(work, "full-data"))
full_db = os.path.join(work, "full-data", "com.zentrova.pennorak", "pennorak.db")
subprocess.run([harness.PENNORAK, "invoke", "create_project",
                json.dumps({"req": {"name": "Full", "root_path": project}})],
               env=full_env, check=True, capture_output=True)
full_project = json.loads(subprocess.run(["sqlite3", "-json", full_db, "SELECT id FROM projects"],
                                         check=True, capture_output=True, text=True).stdout)[0]["id"]
subprocess.run(["sqlite3", full_db], text=True, check=True, input=f"""
INSERT INTO sessions (id, project_id, title, model, thinking_enabled, thinking_effort, created_at, updated_at)
  VALUES ('s-full', '{full_project}', 'full', 'mock', 0, 'high', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 300)
INSERT INTO messages (id, session_id, role, content, tool_call_id, seq, created_at)
  SELECT 'm-' || k, 's-full', 'assistant', '', NULL, k, '2026-01-01T00:00:00Z' FROM n;
INSERT INTO tool_calls (id, message_id, name, args_json, result_json, status, duration_ms, created_at)
  SELECT 'c-' || substr(id, 3), id, 'fs_read', '{{}}', printf('%.1000000c', 'x'), 'done', 1, created_at FROM messages;
""")
harness.row("invoke list_models, 300 stored 1 MB results vs none (goal 1x)",
            lambda: harness.time_command(list_models, full_env), lambda: harness.time_command(list_models, env),
            "300 MB of results")

hi = [harness.PENNORAK, "invoke", "send_message",
      json.dumps({"req": {"session_id": session["id"], "content": "hi", "attachments": []}})]
harness.commands("mock 'hi' turn via invoke vs invoke list_models", hi, list_models, "1 session", env=env)

# 10,000 files: one folder of 5,000 and 50 folders of 100.
tree = os.path.join(work, "files")
flat = os.path.join(tree, "flat")
os.makedirs(flat)
for i in range(5000):
    open(os.path.join(flat, f"file-{i:05}.txt"), "w").close()
for d in range(50):
    sub = os.path.join(tree, f"dir-{d:02}")
    os.makedirs(sub)
    for i in range(100):
        name = f"note-{d:02}-{i:03}.md"
        with open(os.path.join(sub, name), "w") as f:
            f.write(name + "\n")

harness.commands("tool fs_list (5,000-entry folder) vs find -maxdepth 1",
                 harness.tool_cmd("fs_list", '{"path":"flat"}', tree), ["find", flat, "-maxdepth", "1"],
                 "10,000 files", env=env)
harness.commands("tool fs_search by name vs find -iname",
                 harness.tool_cmd("fs_search", '{"query":"note-07-"}', tree),
                 ["find", tree, "-iname", "*note-07-*"], "10,000 files", env=env)
harness.commands("tool fs_search by name vs grep -rl",
                 harness.tool_cmd("fs_search", '{"query":"note-07-"}', tree),
                 ["grep", "-rl", "note-07-", tree], "10,000 files", env=env)
