#!/usr/bin/env python3
"""Seeds the fuzz corpus from what the real daemon writes and answers.

Starts `tovalo` in the foreground on a temporary HOME over a small tree,
sends every kind of request over its socket, and keeps: each request frame
(fuzz/corpus/request), each response body (corpus/response), the daemon's
index.bin (corpus/index_file), its config.toml (corpus/config) and the query
texts with an order byte (corpus/query). Run by hand after a format change:
    fuzz/make_seeds.py build/src/cli/tovalo
"""
import json, os, shutil, socket, struct, subprocess, sys, tempfile, time

here = os.path.dirname(os.path.abspath(__file__))
exe = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/src/cli/tovalo")
home = tempfile.mkdtemp(prefix="tvs.", dir="/tmp")
tree = os.path.join(home, "t")
for d in ["docs/old", "src/lib", "媒体", "node_modules/x"]:
    os.makedirs(os.path.join(tree, d))
for f in ["docs/report.pdf", "docs/old/Report-2019.PDF", "src/main.cpp", "src/lib/util.cpp", "媒体/照片.jpg",
          "cafe\u0301.md", "node_modules/x/index.js"]:
    open(os.path.join(tree, f), "w").write("x")
data = os.path.join(home, "Library/Application Support/tovalo")
env = {"PATH": "/usr/bin:/bin", "HOME": home, "TVL_ROOTS": tree, "TVL_FOREGROUND": "1"}
daemon = subprocess.Popen([exe, "start"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
sock_path = os.path.join(data, "daemon.sock")

def exchange(body):
    frame = struct.pack("<I", len(body)) + body
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sock_path)
    s.sendall(frame)
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.close()
    return frame, got[4:]

def save(kind, name, data_bytes):
    d = os.path.join(here, "corpus", kind)
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, "seed-" + name), "wb").write(data_bytes)

for _ in range(500):
    try:
        _, st = exchange(b'{"msg":"status","v":1}')
        if json.loads(st)["state"] == "ready":
            break
    except Exception:
        pass
    time.sleep(0.02)

queries = ["report", "*.cpp", "path:docs report", "case: Report", "whole: main", "照片", "caf\u00e9", "r?p*t", "a b c"]
requests = [
    ("status", {"msg": "status", "v": 1}),
    ("exclude-list", {"msg": "exclude_list", "v": 1}),
    ("exclude-add", {"msg": "exclude_add", "v": 1, "path": tree + "/src/lib"}),
    ("exclude-remove", {"msg": "exclude_remove", "v": 1, "path": tree + "/src/lib"}),
    ("exclude-add-2", {"msg": "exclude_add", "v": 1, "path": tree + "/媒体"}),
    ("version-2", {"msg": "status", "v": 2}),
    ("empty-query", {"msg": "query", "v": 1, "query": " ", "limit": 10}),
]
for i, q in enumerate(queries):
    for sort in [None, "name", "size", "mtime", "path"]:
        r = {"msg": "query", "v": 1, "query": q, "limit": 100}
        if sort:
            r["sort"] = sort
            r["desc"] = i % 2 == 0
        requests.append(("query-%d-%s" % (i, sort or "relevance"), r))
    save("query", "%d" % i, bytes([i * 37 % 256]) + q.encode())
for name, r in requests:
    body = json.dumps(r, ensure_ascii=False, separators=(",", ":")).encode()
    frame, resp = exchange(body)
    save("request", name, frame)
    save("response", name, resp)
    time.sleep(0.05)
for _ in range(500):
    _, st = exchange(b'{"msg":"status","v":1}')
    if json.loads(st)["state"] == "ready":
        break
    time.sleep(0.02)
frame, resp = exchange(b'{"msg":"stop","v":1}')
save("request", "stop", frame)
save("response", "stop", resp)
daemon.wait(10)
save("index_file", "daemon", open(os.path.join(data, "index.bin"), "rb").read())
save("config", "daemon", open(os.path.join(data, "config.toml"), "rb").read())
shutil.rmtree(home)
print("seeded", os.path.join(here, "corpus"))
