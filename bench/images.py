#!/usr/bin/env python3
"""Image headers: image_info against vipsheader on the same 200 images."""
import atexit
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

work = tempfile.mkdtemp(prefix="pennorak-bench-images-")
atexit.register(shutil.rmtree, work, True)
env = harness.private_data_env(os.path.join(work, "data"))
project = os.path.join(work, "project")
os.makedirs(os.path.join(project, "img"))

# 200 images of the four formats image_info reads, made with libvips.
kinds = ["png", "jpg", "gif", "webp"]
names = []
for i in range(200):
    name = f"img/{i:03d}.{kinds[i % 4]}"
    subprocess.run(["vips", "black", os.path.join(project, name), str(320 + i), str(200 + i)], check=True)
    names.append(name)

# image_info takes 20 paths a call, so both sides run ten processes of 20.
batches = [names[i:i + 20] for i in range(0, 200, 20)]
ours = " && ".join(shlex.join(harness.tool_cmd("image_info", json.dumps({"paths": b}), project)) + " >/dev/null"
                   for b in batches)
ref = " && ".join(shlex.join(["vipsheader", *[os.path.join(project, n) for n in b]]) + " >/dev/null"
                  for b in batches)
harness.commands("image_info, 10 calls of 20 vs vipsheader, 10 runs of 20", ["sh", "-c", ours], ["sh", "-c", ref],
                 "200 images", env=env)
