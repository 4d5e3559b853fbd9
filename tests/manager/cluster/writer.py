#!/usr/bin/env python3
"""A 9P2000.L writer for the cluster tests: through the proxy on
127.0.0.1:1565 it creates FILE in the volume ANAME and writes block after
block (block i at offset i * SIZE, its bytes Block(i)), DEPTH requests in
flight. One line per reply to OUT, flushed at once, the times in epoch
seconds of this machine's clock:

  ack I SENT RECEIVED     the write of block I was acknowledged
  err I ERRNO SENT RECEIVED
  closed TIME             the connection ended (the writer exits)

It ends on SIGTERM or after COUNT blocks (0: no limit).

usage: writer.py ANAME FILE OUT [SIZE 4096] [DEPTH 4] [PAUSE_MS 20] [COUNT 0]
"""
import os
import socket
import struct
import sys
import threading
import time


def block(i, size):
    return bytes((ord("a") + (i * 7 + k) % 26) for k in range(size))


def pstr(x):
    return struct.pack("<H", len(x)) + x.encode()


def main():
    aname, name, out_path = sys.argv[1:4]
    size = int(sys.argv[4]) if len(sys.argv) > 4 else 4096
    depth = int(sys.argv[5]) if len(sys.argv) > 5 else 4
    pause = (int(sys.argv[6]) if len(sys.argv) > 6 else 20) / 1000.0
    count = int(sys.argv[7]) if len(sys.argv) > 7 else 0
    out = open(out_path, "w", buffering=1)
    s = socket.create_connection(("127.0.0.1", 1565))

    def recv_exact(n):
        data = b""
        while len(data) < n:
            c = s.recv(n - len(data))
            if not c:
                return None
            data += c
        return data

    def recv_frame():
        hdr = recv_exact(7)
        if hdr is None:
            return None
        size_, rt, tag = struct.unpack("<IBH", hdr)
        body = recv_exact(size_ - 7)
        if body is None:
            return None
        return rt, tag, body

    def rpc(t, body):
        s.sendall(struct.pack("<IBH", 7 + len(body), t, 1) + body)
        f = recv_frame()
        if f is None:
            sys.exit("connection closed in set-up")
        if f[0] == 7:
            sys.exit("set-up error %d after type %d" % (struct.unpack("<I", f[2][:4])[0], t))
        return f[2]

    rpc(100, struct.pack("<I", 65536) + pstr("9P2000.L"))
    rpc(104, struct.pack("<II", 1, 0xFFFFFFFF) + pstr("root") + pstr(aname) + struct.pack("<I", 0))
    rpc(110, struct.pack("<IIH", 1, 2, 0))
    rpc(14, struct.pack("<I", 2) + pstr(name) + struct.pack("<III", 0o102, 0o644, 0))

    slots = threading.Semaphore(depth)
    lock = threading.Lock()
    inflight = {}  # tag -> (block, sent)

    def receiver():
        while True:
            f = recv_frame()
            now = time.time()
            if f is None:
                out.write("closed %.6f\n" % now)
                out.close()
                os._exit(0)
            rt, tag, body = f
            with lock:
                i, sent = inflight.pop(tag, (None, None))
            if i is None:
                continue
            if rt == 119 and struct.unpack("<I", body[:4])[0] == size:
                out.write("ack %d %.6f %.6f\n" % (i, sent, now))
            else:
                code = struct.unpack("<I", body[:4])[0] if rt == 7 else -rt
                out.write("err %d %d %.6f %.6f\n" % (i, code, sent, now))
            slots.release()

    threading.Thread(target=receiver, daemon=True).start()
    i = 0
    while count == 0 or i < count:
        slots.acquire()
        tag = 10 + i % 60000
        data = struct.pack("<IQI", 2, i * size, size) + block(i, size)
        with lock:
            inflight[tag] = (i, time.time())
        s.sendall(struct.pack("<IBH", 7 + len(data), 118, tag) + data)
        i += 1
        time.sleep(pause)
    while True:
        with lock:
            if not inflight:
                break
        time.sleep(0.01)
    out.close()


if __name__ == "__main__":
    main()
