"""Checks the SMS provider stand-in (the sms-standin program) as the service
meets it: a child process spoken to over HTTP, with requests signed here on
their own, with Python's hmac.

Run: SMS_STANDIN_BINARY=build/tests/standins/sms/sms-standin \
     python3 -m unittest discover -s tests/standins/sms -p '*selftest.py'
(the default is build/tests/standins/sms/sms-standin under the source tree).
"""

import base64
import hashlib
import hmac
import http.client
import json
import os
import socket
import subprocess
import threading
import time
import unittest
import uuid
from urllib.parse import quote

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BINARY = os.environ.get("SMS_STANDIN_BINARY") or os.path.join(SOURCE_DIR, "build/tests/standins/sms/sms-standin")
KEY_ID, SECRET = "selftest-id", "selftest-secret"


def enc(text):
    return quote(text.encode("utf-8"), safe="-_.~")


def signed_form(template_param, phones="13800000001", secret=SECRET):
    params = {
        "Action": "SendSms", "Format": "JSON", "RegionId": "cn-hangzhou", "SignatureMethod": "HMAC-SHA1",
        "SignatureVersion": "1.0", "Version": "2017-05-25", "AccessKeyId": KEY_ID,
        "SignatureNonce": str(uuid.uuid4()), "Timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "PhoneNumbers": phones, "SignName": "平台通知", "TemplateCode": "SMS_154950909",
        "TemplateParam": template_param,
    }
    canonical = "&".join(f"{enc(k)}={enc(v)}" for k, v in sorted(params.items()))
    to_sign = "POST&%2F&" + enc(canonical)
    digest = hmac.new((secret + "&").encode("utf-8"), to_sign.encode("utf-8"), hashlib.sha1).digest()
    params["Signature"] = base64.b64encode(digest).decode("ascii")
    return "&".join(f"{enc(k)}={enc(v)}" for k, v in params.items())


FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def send(conn, body):
    """One SendSms on `conn`; returns (status, answer)."""
    conn.request("POST", "/", body=body.encode("utf-8"), headers=FORM)
    response = conn.getresponse()
    return response.status, json.loads(response.read())


class StandinTest(unittest.TestCase):
    def setUp(self):
        self.process = subprocess.Popen(
            [BINARY, "--port", "0", "--key", f"{KEY_ID}:{SECRET}"],
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        self.port = int(line.rstrip().rstrip("/").rsplit(":", 1)[1])

    def tearDown(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()

    def connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        self.addCleanup(conn.close)
        return conn

    def control(self, method, path, body=None):
        conn = self.connection()
        conn.request(method, path, body=None if body is None else json.dumps(body))
        response = conn.getresponse()
        return response.status, json.loads(response.read())

    def stats(self):
        status, stats = self.control("GET", "/__stats")
        self.assertEqual(status, 200)
        return stats

    def set_mode(self, mode):
        status, answer = self.control("POST", "/__mode", mode)
        self.assertEqual(status, 200, answer)
        return answer

    def test_a_kept_connection_gets_each_answer_whole_in_one_read(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
            for i in range(20):
                body = signed_form(json.dumps({"n": i})).encode("utf-8")
                sock.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             b"Content-Type: application/x-www-form-urlencoded\r\n"
                             b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
                data = sock.recv(65536)
                head, _, answer = data.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                self.assertEqual(lines[0], "HTTP/1.1 200 OK")
                length = next(int(h.split(":", 1)[1]) for h in lines if h.lower().startswith("content-length:"))
                self.assertEqual(len(answer), length, f"request {i}: the answer came in pieces")
                self.assertEqual(json.loads(answer)["Code"], "OK")
                self.assertNotIn("Connection: close", lines)
            # A client that asks for the connection to end gets it ended.
            sock.sendall(b"GET /__stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := sock.recv(65536):
                data += chunk
            self.assertIn(b"\r\nConnection: close\r\n", data)

    def test_http_client_keeps_one_connection(self):
        conn = self.connection()
        first = None
        for i in range(20):
            status, answer = send(conn, signed_form(json.dumps({"n": i})))
            self.assertEqual((status, answer["Code"]), (200, "OK"))
            first = first or conn.sock
            self.assertIs(conn.sock, first, f"request {i} needed a new connection")
        # A body sent to an unknown path is read, so the connection stays in step.
        conn.request("POST", "/elsewhere", body=b"x=" + b"y" * 5000, headers=FORM)
        response = conn.getresponse()
        self.assertEqual(response.status, 404)
        response.read()
        self.assertEqual(send(conn, signed_form('{"n":"after"}'))[0], 200)
        self.assertIs(conn.sock, first)
        self.assertEqual(self.stats()["totals"]["accepted"], 21)
        self.assertEqual(self.stats()["totals"]["connections"], 1)

    def test_connections_count_those_that_carried_sends(self):
        for i in range(3):
            self.assertEqual(send(self.connection(), signed_form(json.dumps({"own": i})))[0], 200)
        self.control("GET", "/__requests")  # control connections are not counted
        self.assertEqual(self.stats()["totals"]["connections"], 3)

    def test_a_delay_holds_each_request_on_its_own(self):
        self.set_mode({"delay": 1.0})
        results = []

        def slow(n):
            results.append(send(self.connection(), signed_form(json.dumps({"slow": n}))))

        threads = [threading.Thread(target=slow, args=(n,)) for n in range(2)]
        for t in threads:
            t.start()
        # Both requests are held at once, and the control routes still answer.
        until = time.monotonic() + 10
        while self.stats()["totals"]["inFlight"] < 2:
            self.assertLess(time.monotonic(), until, "the delayed requests were not handled side by side")
            time.sleep(0.01)
        self.assertTrue(all(t.is_alive() for t in threads))
        for t in threads:
            t.join(10)
        self.assertEqual([(s, a["Code"]) for s, a in results], [(200, "OK")] * 2)
        self.assertEqual(self.stats()["totals"]["inFlight"], 0)

    def test_transient_failures_pass_after_their_count(self):
        cases = [
            {"mode": {"drop": 2}, "failed": [None, None], "counts": {"accepted": 1, "refused": 0, "dropped": 2}},
            {"mode": {"throttle": 2}, "failed": [400, 400], "counts": {"accepted": 1, "refused": 2, "dropped": 0}},
        ]
        for case in cases:
            with self.subTest(mode=case["mode"]):
                self.control("POST", "/__reset", {})
                self.assertEqual(self.set_mode(case["mode"])["drop" if "drop" in case["mode"] else "throttle"], 2)
                conn = self.connection()
                template_param = json.dumps({"case": list(case["mode"])[0]})
                for expected in case["failed"]:
                    if expected is None:
                        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
                            send(conn, signed_form(template_param))
                        conn.close()
                    else:
                        status, answer = send(conn, signed_form(template_param))
                        self.assertEqual((status, answer["Code"]), (400, "Throttling.User"))
                        self.assertEqual(answer["Message"], "Request was denied due to user flow control.")
                        self.assertIn("RequestId", answer)
                status, answer = send(conn, signed_form(template_param))
                self.assertEqual((status, answer["Code"]), (200, "OK"))

                stats = self.stats()
                self.assertEqual(stats["byTemplateParam"], {template_param: case["counts"]})
                self.assertEqual(stats["byPhoneNumbers"], {"13800000001": case["counts"]})
                self.assertEqual(stats["totals"]["throttled"], case["counts"]["refused"])
                _, requests = self.control("GET", "/__requests")
                self.assertEqual([r["answer"] for r in requests], case["failed"] + [200])
                mode = self.set_mode({})
                self.assertEqual((mode["drop"], mode["throttle"]), (0, 0))

    def test_a_request_that_fails_the_checks_leaves_the_throttle_count(self):
        self.set_mode({"throttle": 1})
        conn = self.connection()
        status, answer = send(conn, signed_form('{"a":1}', secret="wrong"))
        self.assertEqual((status, answer["Code"]), (400, "SignatureDoesNotMatch"))
        self.assertEqual(send(conn, signed_form('{"a":1}'))[1]["Code"], "Throttling.User")
        self.assertEqual(send(conn, signed_form('{"a":1}'))[1]["Code"], "OK")

    def test_a_dropped_request_used_its_nonce(self):
        self.set_mode({"drop": 1})
        body = signed_form('{"a":1}')
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            send(self.connection(), body)
        status, answer = send(self.connection(), body)
        self.assertEqual((status, answer["Code"]), (400, "InvalidParameter"))
        self.assertIn("SignatureNonce was used before", answer["Message"])

    def test_stats_count_per_template_param_and_phone_numbers(self):
        conn = self.connection()
        for template_param, phones in [('{"job":1}', "13800000001"), ('{"job":1}', "13800000001"),
                                       ('{"job":2}', "13800000001,13800000002")]:
            self.assertEqual(send(conn, signed_form(template_param, phones))[0], 200)
        self.set_mode({"mode": "refuse", "code": "isv.BUSINESS_LIMIT_CONTROL", "message": "limit"})
        self.assertEqual(send(conn, signed_form('{"job":3}'))[1]["Code"], "isv.BUSINESS_LIMIT_CONTROL")

        stats = self.stats()
        self.assertEqual(stats["byTemplateParam"], {
            '{"job":1}': {"accepted": 2, "refused": 0, "dropped": 0},
            '{"job":2}': {"accepted": 1, "refused": 0, "dropped": 0},
            '{"job":3}': {"accepted": 0, "refused": 1, "dropped": 0},
        })
        self.assertEqual(stats["byPhoneNumbers"], {
            "13800000001": {"accepted": 2, "refused": 1, "dropped": 0},
            "13800000001,13800000002": {"accepted": 1, "refused": 0, "dropped": 0},
        })
        self.assertEqual(stats["totals"], {"requests": 4, "accepted": 3, "refused": 1, "dropped": 0,
                                           "throttled": 0, "connections": 1, "inFlight": 0})
        self.control("POST", "/__reset", {})
        self.assertEqual(self.stats(), {"totals": {"requests": 0, "accepted": 0, "refused": 0, "dropped": 0,
                                                   "throttled": 0, "connections": 0, "inFlight": 0},
                                        "byTemplateParam": {}, "byPhoneNumbers": {}})

    def test_a_mode_that_makes_no_sense_is_refused(self):
        for body in [{"drop": -1}, {"throttle": "2"}, {"delay": "slow"}, [1]]:
            with self.subTest(body=body):
                self.assertEqual(self.control("POST", "/__mode", body)[0], 400)
        self.assertEqual(self.set_mode({})["drop"], 0)


if __name__ == "__main__":
    unittest.main()
