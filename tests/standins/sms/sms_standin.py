#!/usr/bin/env python3
"""A stand-in for the SMS provider's SendSms endpoint, for tests and demos.

It checks every request on its own terms (form encoding, the fixed common
parameters, the timestamp and nonce, and the signature, recomputed here with
Python's hmac module), records it, and answers the way the provider does:

  ok       200 {"Code": "OK", "Message": "OK", "BizId": ..., "RequestId": ...}
  refuse   200 {"Code": <code>, "Message": <message>, "RequestId": ...}   (a business refusal)
  status   <status> {"RequestId", "HostId", "Code", "Message", "Recommend"} (a gateway refusal)

A request that fails the checks gets the gateway's own refusal whatever the
mode: 400 SignatureDoesNotMatch, 404 InvalidAccessKeyId.NotFound, 400
MissingPhoneNumbers, 400 InvalidParameter (and the problem list is recorded),
200 isv.MOBILE_COUNT_OVER_LIMIT for more than 1,000 numbers in one request.

Two counted, transient failures come on top of the mode, for retry tests:
  drop N      the next N requests are read and checked, then the connection
              is closed without an answer
  throttle N  the next N requests that pass the checks get the API gateway's
              flow-control refusal: 400 Throttling.User
then the stand-in answers by its mode again. Every reply goes out in one
write on a kept (HTTP/1.1) connection; each connection has its own thread.

Usage:
  sms_standin.py --port 8090 [--host 127.0.0.1] [--key ID:SECRET ...]
                 [--mode ok|refuse|status] [--status 400] [--code C] [--message M]
                 [--record FILE]

Control (loopback HTTP, JSON):
  POST /__mode      {"mode": "refuse", "code": "isv.BUSINESS_LIMIT_CONTROL", "message": "..."}
                    {"mode": "status", "status": 404, "code": "...", "message": "..."}
                    {"delay": 2.5}  (seconds each request waits before it is answered)
                    {"drop": 2}, {"throttle": 3}  (counts of requests, see above)
  GET  /__requests  the recorded requests: [{"params": {...}, "problems": [...], "answer": <status>}]
  GET  /__stats     counts: {"totals": {...}, "byTemplateParam": {...}, "byPhoneNumbers": {...}};
                    totals.connections: connections that carried SendSms requests
  POST /__reset     forgets the recorded requests, the counts and the nonces seen

Demo: sms_standin.py --port 8090 --key demo-id:demo-secret
      SMS_ALIYUN_ENDPOINT=http://127.0.0.1:8090/ sms -c sms.yaml
Secrets are never printed or recorded.
"""

import argparse
import base64
import hashlib
import hmac
import json
import re
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote, unquote

COMMON = {
    "Action": "SendSms",
    "Format": "JSON",
    "RegionId": "cn-hangzhou",
    "SignatureMethod": "HMAC-SHA1",
    "SignatureVersion": "1.0",
    "Version": "2017-05-25",
}
MAX_NUMBERS = 1000  # numbers one request may carry
BUSINESS = {"PhoneNumbers", "SignName", "TemplateCode", "TemplateParam"}
ALLOWED = set(COMMON) | BUSINESS | {"AccessKeyId", "SignatureNonce", "Timestamp", "Signature"}
THROTTLED = (400, "Throttling.User", "Request was denied due to user flow control.")
COUNTERS = ("drop", "throttle")
TIMESTAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$")
NONCE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def enc(text):
    """Percent-encoding of the provider: only A-Z a-z 0-9 - _ . ~ stay."""
    return quote(text.encode("utf-8"), safe="-_.~")


def signature(params, secret):
    canonical = "&".join(f"{enc(k)}={enc(v)}" for k, v in sorted(params.items()) if k != "Signature")
    to_sign = "POST&" + enc("/") + "&" + enc(canonical)
    digest = hmac.new((secret + "&").encode("utf-8"), to_sign.encode("utf-8"), hashlib.sha1).digest()
    return base64.b64encode(digest).decode("ascii")


def parse_form(body):
    """Returns (params, problems): every pair must be in canonical percent-encoding."""
    params, problems = {}, []
    for piece in body.split("&") if body else []:
        name, sep, value = piece.partition("=")
        if not sep:
            problems.append(f"pair without '=': {piece!r}")
            continue
        try:
            dn, dv = unquote(name, errors="strict"), unquote(value, errors="strict")
        except UnicodeDecodeError:
            problems.append(f"not UTF-8 once decoded: {name}")
            continue
        if enc(dn) != name or enc(dv) != value:
            problems.append(f"not canonically encoded: {name}")
        if dn in params:
            problems.append(f"repeated parameter: {dn}")
        params[dn] = dv
    return params, problems


def counts():
    return {"accepted": 0, "refused": 0, "dropped": 0}


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.keys = dict(k.split(":", 1) for k in args.key)
        self.mode = {"mode": args.mode, "status": args.status, "code": args.code, "message": args.message,
                     "delay": 0, "drop": 0, "throttle": 0}
        self.requests = []
        self.nonces = set()
        self.record_file = args.record
        self.in_flight = 0
        self.forget()

    def forget(self):
        self.totals = {"requests": 0, "throttled": 0, "connections": 0, **counts()}
        self.by_template = {}
        self.by_phones = {}

    def take(self, counter):
        """Uses up one of a counted failure; True when there was one left."""
        if self.mode.get(counter, 0) <= 0:
            return False
        self.mode[counter] -= 1
        return True

    def count(self, params, outcome, throttled):
        self.totals["requests"] += 1
        self.totals[outcome] += 1
        self.totals["throttled"] += int(throttled)
        for table, name in ((self.by_template, "TemplateParam"), (self.by_phones, "PhoneNumbers")):
            if name in params:
                table.setdefault(params[name], counts())[outcome] += 1

    def stats(self):
        return {"totals": {**self.totals, "inFlight": self.in_flight},
                "byTemplateParam": self.by_template, "byPhoneNumbers": self.by_phones}


def mode_update(body):
    """The checked members of a POST /__mode body; raises ValueError."""
    update = json.loads(body or "{}")
    if not isinstance(update, dict):
        raise ValueError("the body must be a JSON object")
    for name in COUNTERS:
        if name in update and (not isinstance(update[name], int) or update[name] < 0):
            raise ValueError(f"{name} must be a count, 0 or more")
    if "delay" in update and (not isinstance(update["delay"], (int, float)) or update["delay"] < 0):
        raise ValueError("delay must be seconds, 0 or more")
    return update


class Server(ThreadingHTTPServer):
    request_queue_size = 128  # many senders may connect at once


class Handler(BaseHTTPRequestHandler):
    server_version = "sms-standin"
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def setup(self):
        super().setup()
        self.carried_send = False  # this connection has carried a SendSms request

    def reply(self, status, obj):
        """Writes the whole answer, head and body, in one send: a head and a
        body sent apart wait on the peer's delayed ACK on a kept connection."""
        data = json.dumps(obj, ensure_ascii=False).encode("utf-8")
        head = [f"{self.protocol_version} {status} {self.responses.get(status, ('',))[0]}",
                f"Server: {self.version_string()}",
                f"Date: {self.date_time_string()}",
                "Content-Type: application/json;charset=utf-8",
                f"Content-Length: {len(data)}"]
        if self.close_connection:
            head.append("Connection: close")
        elif self.request_version == "HTTP/1.0":
            head.append("Connection: keep-alive")
        self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + data)

    def body(self):
        """Reads the request body: always, so that a kept connection stays in step."""
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8") if length > 0 else ""

    def do_GET(self):
        state = self.server.state
        self.body()
        if self.path == "/__requests":
            with state.lock:
                return self.reply(200, state.requests)
        if self.path == "/__stats":
            with state.lock:
                return self.reply(200, state.stats())
        self.reply(404, {"Code": "NotFound", "Message": "unknown path"})

    def do_POST(self):
        state = self.server.state
        body = self.body()
        if self.path == "/__mode":
            try:
                update = mode_update(body)
            except ValueError as err:
                return self.reply(400, {"Code": "InvalidMode", "Message": str(err)})
            with state.lock:
                state.mode.update(update)
                return self.reply(200, state.mode)
        if self.path == "/__reset":
            with state.lock:
                state.requests.clear()
                state.nonces.clear()
                state.forget()
            return self.reply(200, {})
        if self.path != "/":
            return self.reply(404, {"Code": "NotFound", "Message": "unknown path"})
        with state.lock:
            state.in_flight += 1
            if not self.carried_send:
                self.carried_send = True
                state.totals["connections"] += 1
        try:
            self.send_sms(state, body)
        finally:
            with state.lock:
                state.in_flight -= 1

    def check(self, state, params, problems):
        """Gateway checks; returns (status, code, message) of a refusal, or None."""
        ctype = self.headers.get("Content-Type", "")
        if not ctype.startswith("application/x-www-form-urlencoded"):
            problems.append(f"Content-Type is {ctype!r}")
        for name, value in COMMON.items():
            if params.get(name) != value:
                problems.append(f"{name} is {params.get(name)!r}, want {value!r}")
        for name in sorted(set(params) - ALLOWED):
            problems.append(f"unexpected parameter {name}")
        for name in sorted(BUSINESS - set(params)):
            problems.append(f"missing parameter {name}")
        if not TIMESTAMP.match(params.get("Timestamp", "")):
            problems.append("Timestamp is not YYYY-MM-DDThh:mm:ssZ")
        nonce = params.get("SignatureNonce", "")
        if not NONCE.match(nonce):
            problems.append("SignatureNonce is not a UUID")
        elif nonce in state.nonces:
            problems.append("SignatureNonce was used before")
        state.nonces.add(nonce)
        if problems:
            return 400, "InvalidParameter", "; ".join(problems)
        key_id = params.get("AccessKeyId", "")
        if not key_id:
            return 400, "MissingAccessKeyId", "AccessKeyId is mandatory for this action."
        if key_id not in state.keys:
            return 404, "InvalidAccessKeyId.NotFound", "Specified access key is not found."
        if not hmac.compare_digest(params.get("Signature", ""), signature(params, state.keys[key_id])):
            problems.append("signature does not match")
            return 400, "SignatureDoesNotMatch", "Specified signature is not matched with our calculation."
        if not params.get("PhoneNumbers"):
            return 400, "MissingPhoneNumbers", "PhoneNumbers is mandatory for this action."
        if len(params["PhoneNumbers"].split(",")) > MAX_NUMBERS:
            return 200, "isv.MOBILE_COUNT_OVER_LIMIT", f"More than {MAX_NUMBERS} numbers in one request."
        return None

    def send_sms(self, state, body):
        params, problems = parse_form(body)
        request_id = str(uuid.uuid4()).upper()
        # The counted failures belong to the requests in the order they
        # arrive, whatever their delay.
        with state.lock:
            refusal = self.check(state, params, problems)
            mode = dict(state.mode)
            dropped = state.take("drop")
            throttled = not dropped and refusal is None and state.take("throttle")
        time.sleep(float(mode.get("delay", 0)))  # a slow provider, for time-limit tests
        with state.lock:
            if dropped:
                status, code, message = None, None, None
            elif refusal is not None:
                status, code, message = refusal
            elif throttled:
                status, code, message = THROTTLED
            elif mode["mode"] == "refuse":
                status, code, message = 200, mode["code"], mode["message"]
            elif mode["mode"] == "status":
                status, code, message = int(mode["status"]), mode["code"], mode["message"]
            else:
                status, code, message = 200, "OK", "OK"
            entry = {"params": params, "problems": problems, "answer": status, "code": code}
            if dropped:
                entry["dropped"] = True
            state.requests.append(entry)
            outcome = "dropped" if dropped else "accepted" if (status, code) == (200, "OK") else "refused"
            state.count(params, outcome, throttled)
            if state.record_file:
                with open(state.record_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, ensure_ascii=False) + "\n")
        if dropped:
            self.close_connection = True  # the connection closes with no answer
            return None
        if status == 200 and code == "OK":
            return self.reply(200, {"Code": "OK", "Message": "OK", "BizId": "900619746936498440^0",
                                    "RequestId": request_id})
        if status == 200:
            return self.reply(200, {"Code": code, "Message": message, "RequestId": request_id})
        return self.reply(status, {"RequestId": request_id, "HostId": "dysmsapi.aliyuncs.com", "Code": code,
                                   "Message": message,
                                   "Recommend": f"https://next.api.aliyun.com/troubleshoot?q={code}&product=Dysmsapi"})


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--key", action="append", default=[], help="ID:SECRET of an accepted key pair")
    p.add_argument("--mode", choices=["ok", "refuse", "status"], default="ok")
    p.add_argument("--status", type=int, default=400)
    p.add_argument("--code", default="isv.BUSINESS_LIMIT_CONTROL")
    p.add_argument("--message", default="触发分钟级流控Permits:1")
    p.add_argument("--record", help="append each request (JSON per line) to this file")
    args = p.parse_args()
    server = Server((args.host, args.port), Handler)
    server.state = State(args)
    print(f"sms stand-in listening on http://{args.host}:{server.server_address[1]}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
