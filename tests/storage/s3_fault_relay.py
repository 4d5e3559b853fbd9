#!/usr/bin/env python3
"""An HTTP relay before a test's S3 server, for the tests of faults.

  s3_fault_relay.py UPSTREAM_PORT DIR

Listens on a free loopback port and prints "port=N" once it does. Every
request is passed to 127.0.0.1:UPSTREAM_PORT with its headers unchanged (the
Host header too, which the signature covers) and noted as "METHOD PATH" in
DIR/requests. The first word of DIR/mode (read on each request) says what
happens to the replies of object reads (GETs of a path with a key):
  pass      the reply as the server gave it (also without the file)
  down      the connection is closed before any reply
  500       "500 Internal Server Error" with an S3 error body
  cut       the headers, then half of the body, then the connection closes
  length    Content-Length one more than the body, which is sent whole
  etag      the ETag replaced by the MD5 of other bytes
  slow      30 s before the body
Other requests always pass.
"""

import http.client
import http.server
import os
import socket
import sys
import threading
import time

UPSTREAM = int(sys.argv[1])
DIR = sys.argv[2]
LOCK = threading.Lock()


def mode():
    try:
        with open(os.path.join(DIR, "mode")) as f:
            words = f.read().split()
            return words[0] if words else "pass"
    except OSError:
        return "pass"


def is_object(path):
    bare = path.split("?", 1)[0].strip("/")
    return "/" in bare


class Relay(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def relay(self):
        with LOCK:
            with open(os.path.join(DIR, "requests"), "a") as f:
                f.write("%s %s\n" % (self.command, self.path))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        fault = mode() if self.command == "GET" and is_object(self.path) else "pass"
        if fault == "down":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if fault == "500":
            text = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>InternalError'
                    b"</Code><Message>the relay failed this request</Message></Error>")
            self.send_response(500)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)
            return
        conn = http.client.HTTPConnection("127.0.0.1", UPSTREAM, timeout=60)
        headers = {k: v for k, v in self.headers.items()}
        conn.request(self.command, self.path, body=body, headers=headers)
        reply = conn.getresponse()
        data = reply.read()
        conn.close()
        self.send_response(reply.status, reply.reason)
        for k, v in reply.getheaders():
            lk = k.lower()
            if lk in ("content-length", "transfer-encoding", "connection"):
                continue
            if lk == "etag" and fault == "etag":
                v = '"0123456789abcdef0123456789abcdef"'
            self.send_header(k, v)
        sent = data
        declared = len(data)
        if fault == "cut":
            sent = data[: len(data) // 2]
        elif fault == "length":
            declared = len(data) + 1
        self.send_header("Content-Length", str(declared))
        if fault in ("cut", "length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if fault == "slow":
            self.wfile.flush()
            time.sleep(30)
        try:
            self.wfile.write(sent)
            self.wfile.flush()
        except OSError:
            pass
        if fault in ("cut", "length"):
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    do_GET = relay
    do_PUT = relay
    do_HEAD = relay
    do_DELETE = relay
    do_POST = relay


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
    server.daemon_threads = True
    print("port=%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
