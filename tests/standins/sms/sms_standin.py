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
MissingPhoneNumbers, 400 InvalidParameter (and the problem list is recorded).

Usage:
  sms_standin.py --port 8090 [--host 127.0.0.1] [--key ID:SECRET ...]
                 [--mode ok|refuse|status] [--status 400] [--code C] [--message M]
                 [--record FILE]

Control (loopback HTTP, JSON):
  POST /__mode      {"mode": "refuse", "code": "isv.BUSINESS_LIMIT_CONTROL", "message": "..."}
                    {"mode": "status", "status": 404, "code": "...", "message": "..."}
                    {"delay": 2.5}  (seconds to wait before answering)
  GET  /__requests  the recorded requests: [{"params": {...}, "problems": [...], "answer": <status>}]
  POST /__reset     forgets the recorded requests and the nonces seen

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
BUSINESS = {"PhoneNumbers", "SignName", "TemplateCode", "TemplateParam"}
ALLOWED = set(COMMON) | BUSINESS | {"AccessKeyId", "SignatureNonce", "Timestamp", "Signature"}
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


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.keys = dict(k.split(":", 1) for k in args.key)
        self.mode = {"mode": args.mode, "status": args.status, "code": args.code, "message": args.message}
        self.requests = []
        self.nonces = set()
        self.record_file = args.record


class Handler(BaseHTTPRequestHandler):
    server_version = "sms-standin"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def reply(self, status, obj):
        data = json.dumps(obj, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json;charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8")

    def do_GET(self):
        state = self.server.state
        if self.path == "/__requests":
            with state.lock:
                return self.reply(200, state.requests)
        self.reply(404, {"Code": "NotFound", "Message": "unknown path"})

    def do_POST(self):
        state = self.server.state
        if self.path == "/__mode":
            with state.lock:
                state.mode.update(json.loads(self.body()))
                return self.reply(200, state.mode)
        if self.path == "/__reset":
            with state.lock:
                state.requests.clear()
                state.nonces.clear()
            return self.reply(200, {})
        if self.path != "/":
            return self.reply(404, {"Code": "NotFound", "Message": "unknown path"})
        self.send_sms(state)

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
        return None

    def send_sms(self, state):
        params, problems = parse_form(self.body())
        request_id = str(uuid.uuid4()).upper()
        with state.lock:
            refusal = self.check(state, params, problems)
            mode = dict(state.mode)
        time.sleep(float(mode.get("delay", 0)))  # a slow provider, for time-limit tests
        with state.lock:
            if refusal is not None:
                status, code, message = refusal
            elif mode["mode"] == "refuse":
                status, code, message = 200, mode["code"], mode["message"]
            elif mode["mode"] == "status":
                status, code, message = int(mode["status"]), mode["code"], mode["message"]
            else:
                status, code, message = 200, "OK", "OK"
            entry = {"params": params, "problems": problems, "answer": status, "code": code}
            state.requests.append(entry)
            if state.record_file:
                with open(state.record_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, ensure_ascii=False) + "\n")
        if status == 200 and code == "OK":
            return self.reply(200, {"Code": "OK", "Message": "OK", "BizId": "900619746936498440^0",
                                    "RequestId": request_id})
        if status == 200:
            return self.reply(200, {"Code": code, "Message": message, "RequestId": request_id})
        self.reply(status, {"RequestId": request_id, "HostId": "dysmsapi.aliyuncs.com", "Code": code,
                            "Message": message, "Recommend": "https://next.api.aliyun.com/troubleshoot"})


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
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.state = State(args)
    print(f"sms stand-in listening on http://{args.host}:{server.server_address[1]}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
