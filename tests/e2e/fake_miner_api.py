#!/usr/bin/env python3
"""A miner's API for the end-to-end tests, running under the miner's process name.

    fake_miner_api.py NAME MODE PORT_FILE [ANSWER_FILE]

Sets its process name to NAME (what the agent sees in /proc/<pid>/stat), listens on 127.0.0.1 on
a free port, writes the port to PORT_FILE and serves until killed. MODE:
  lolminer FILE   GET /summary answers FILE; other paths 404
  xmrig FILE      GET /2/summary answers FILE; other paths 404
  any FILE        every GET answers FILE
  silent          accepts and never answers
  ssh             sends an SSH banner and waits
  tls             answers with a TLS alert record
  http500         every request gets 500
  huge            a 10 MB answer without a length
  hostile         JSON with NaN, strings for numbers and nested arrays
"""
import ctypes
import os
import socket
import sys
import threading

name, mode, port_file = sys.argv[1], sys.argv[2], sys.argv[3]
answer = open(sys.argv[4], "rb").read() if len(sys.argv) > 4 and sys.argv[4] else b""
libc = ctypes.CDLL(None)
libc.prctl(15, name.encode()[:15], 0, 0, 0)  # PR_SET_NAME

PATHS = {"lolminer": b"/summary", "xmrig": b"/2/summary"}
HOSTILE = (b'{"Algorithms":[{"Performance_Unit":"Mh/s","Total_Performance":NaN,'
           b'"Worker_Performance":["61.2",[[1]],-5]}],"Workers":[{"PCIE_Address":[1]}]}')


def reply(conn, status, body, length=True):
    head = b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\n" % status
    if length:
        head += b"Content-Length: %d\r\n" % len(body)
    conn.sendall(head + b"\r\n" + body)


def serve(conn):
    try:
        if mode == "ssh":
            conn.sendall(b"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n")
            conn.recv(4096)
            threading.Event().wait(30)
            return
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        path = request.split(b" ")[1] if request.count(b" ") >= 2 else b""
        if mode == "silent":
            threading.Event().wait(30)
        elif mode == "tls":
            conn.sendall(b"\x15\x03\x03\x00\x02\x02\x46")
        elif mode == "http500":
            reply(conn, 500, b"internal error")
        elif mode == "huge":
            conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
            block = b"[" * 65536
            for _ in range(160):
                conn.sendall(block)
        elif mode == "hostile":
            reply(conn, 200, HOSTILE)
        elif mode == "any" or PATHS.get(mode) == path:
            reply(conn, 200, answer)
        else:
            reply(conn, 404, b"not found")
    except OSError:
        pass
    finally:
        conn.close()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
tmp = port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(tmp, port_file)
while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
