#!/usr/bin/env python3
"""Hostile local load against a running agent server (the bench server):
the peak memory of many large request bodies sent at once, and how long a
client with the token waits for /health while other local connections are
held open. Prints figures; asserts nothing.
    agent-load.py <server pid> <agent folder> [bodies] [body MiB]"""
import json, socket, sys, threading, time

pid, folder = int(sys.argv[1]), sys.argv[2]
bodies = int(sys.argv[3]) if len(sys.argv) > 3 else 40
mib = int(sys.argv[4]) if len(sys.argv) > 4 else 8
rec = json.load(open(f"{folder}/gearloft.json"))
port, token = rec["port"], rec["token"]


def status_kib(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def request(head, body=b"", read=True):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head + body)
    if not read:
        return s
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    return data


def post_call(i, pad, answers):
    body = json.dumps({"id": f"b{i}", "tool": "catalog.list"}).encode() + pad
    head = (f"POST /call HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    answers[i] = request(head, body)


def health_seconds():
    head = f"GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\nConnection: close\r\n\r\n".encode()
    start = time.monotonic()
    answer = request(head)
    return time.monotonic() - start, answer.split(b" ", 2)[1].decode() if answer else "none"


before = status_kib("VmRSS")
pad = b" " * (mib * 1024 * 1024 - 64)
answers = [b""] * bodies
threads = [threading.Thread(target=post_call, args=(i, pad, answers)) for i in range(bodies)]
for t in threads:
    t.start()
for t in threads:
    t.join()
ok = sum(b'"ok":true' in a for a in answers)
busy = sum(b'"code":"busy"' in a for a in answers)
print(f"{bodies} bodies of {mib} MiB at once: {ok} answered, {busy} busy; "
      f"resident before {before // 1024} MB, peak {status_kib('VmHWM') // 1024} MB")

# 200 idle connections without the token, 150 event streams never read.
idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(200)]
events = f"GET /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n".encode()
streams = [request(events, read=False) for _ in range(150)]
stop = False


def reopen():
    while not stop:
        time.sleep(0.05)
        for i, s in enumerate(idle):
            s.setblocking(False)
            try:
                gone = s.recv(1) == b""
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                s.close()
                idle[i] = socket.create_connection(("127.0.0.1", port))


keeper = threading.Thread(target=reopen)
keeper.start()
waits, statuses = [], {}
for _ in range(50):
    seconds, status = health_seconds()
    waits.append(seconds)
    statuses[status] = statuses.get(status, 0) + 1
    time.sleep(0.1)
stop = True
keeper.join()
waits.sort()
print(f"/health under 200 idle connections and 150 unread streams: statuses {statuses}, "
      f"median {waits[len(waits) // 2] * 1000:.1f} ms, slowest {waits[-1] * 1000:.1f} ms")
