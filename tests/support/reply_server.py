#!/usr/bin/env python3
"""A small HTTP server that answers every request with one fixed reply, for
benchmarks that want their server in a process of its own.

HTTP/1.1 with keep-alive; each connection has its own thread; each answer
(head and body) goes out in one write with TCP_NODELAY, so a kept connection
never waits on the client's delayed ACK. Request bodies are read and dropped.

Usage: reply_server.py --port 8091 [--host 127.0.0.1] [--status 200]
                       [--content-type application/json] [--body TEXT]
"""

import argparse
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Server(ThreadingHTTPServer):
    request_queue_size = 128
    daemon_threads = True


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > 0:
            self.rfile.read(length)
        reply = self.server.reply
        head = [f"HTTP/1.1 {reply['status']} {self.responses.get(reply['status'], ('',))[0]}",
                f"Content-Type: {reply['type']}", f"Content-Length: {len(reply['body'])}"]
        if self.close_connection:
            head.append("Connection: close")
        self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + reply["body"])

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = answer


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--content-type", default="application/json")
    p.add_argument("--body", default="{}")
    args = p.parse_args()
    server = Server((args.host, args.port), Handler)
    server.reply = {"status": args.status, "type": args.content_type, "body": args.body.encode("utf-8")}
    print(f"reply server listening on http://{args.host}:{server.server_address[1]}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
