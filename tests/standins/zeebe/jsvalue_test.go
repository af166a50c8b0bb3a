package main

import (
	"encoding/json"
	"math"
	"testing"
)

func TestToKey(t *testing.T) {
	cases := []struct {
		raw, key, err string
	}{
		{`77`, "77", ""},
		{`"4242"`, "4242", ""},
		{`2251799813685249`, "2251799813685249", ""},
		{`"9223372036854775807"`, "9223372036854775807", ""},
		{`" 12 "`, "12", ""},
		{`""`, "0", ""},
		{`"0x10"`, "16", ""},
		{`"-5"`, "-5", ""},
		{`true`, "1", ""},
		{`1.5`, "", "RangeError: The number 1.5 cannot be converted to a BigInt because it is not an integer"},
		{`"x"`, "", "SyntaxError: Cannot convert x to a BigInt"},
		{`"1.5"`, "", "SyntaxError: Cannot convert 1.5 to a BigInt"},
		{`"0x"`, "", "SyntaxError: Cannot convert 0x to a BigInt"},
		{`null`, "", "TypeError: Cannot convert null to a BigInt"},
	}
	for _, c := range cases {
		key, err := toKey(json.RawMessage(c.raw))
		got := ""
		if err != nil {
			got = err.Error()
		}
		if key != c.key || got != c.err {
			t.Errorf("toKey(%s) = %q, %q; want %q, %q", c.raw, key, got, c.key, c.err)
		}
	}
}

// Variables and custom headers reach the worker as JSON text: given as text
// they pass unchanged, given as a value they are printed compactly, members
// in the order given and numbers in their shortest form.
func TestJSONText(t *testing.T) {
	cases := []struct {
		raw  string // "" for a missing member
		want string
	}{
		{``, "{}"},
		{`"{\"a\": 1}"`, `{"a": 1}`},
		{`{ "z": 1, "a": [true, null, "x"] }`, `{"z":1,"a":[true,null,"x"]}`},
		{`{"n": 1.0, "m": 1e2, "big": 1e21, "small": 1.5e-7, "neg": -0.0}`,
			`{"n":1,"m":100,"big":1e+21,"small":1.5e-7,"neg":0}`},
		{`{"s": "line\nbreak \"q\" \u00e9 <tag> \u0001"}`, `{"s":"line\nbreak \"q\" é <tag> \u0001"}`},
		{`{"big": 12345678901234567, "e": 1E5, "slash": "a\/b", "int": -42}`,
			`{"big":12345678901234568,"e":100000,"slash":"a/b","int":-42}`},
		{`null`, "null"},
		{`[]`, "[]"},
		{`{"nested": {"b": {}, "a": []}}`, `{"nested":{"b":{},"a":[]}}`},
	}
	for _, c := range cases {
		var raw json.RawMessage
		if c.raw != "" {
			raw = json.RawMessage(c.raw)
		}
		if got := jsonText(raw, "{}"); got != c.want {
			t.Errorf("jsonText(%s) = %s; want %s", c.raw, got, c.want)
		}
	}
}

// A member that is missing, null, false, 0 or "" takes its default.
func TestMemberDefaults(t *testing.T) {
	cases := []struct {
		raw    string
		number float64
		text   string
	}{
		{``, 7, "dflt"},
		{`null`, 7, "dflt"},
		{`false`, 7, "dflt"},
		{`0`, 7, "dflt"},
		{`""`, 7, "dflt"},
		{`3`, 3, "3"},
		{`"12"`, 12, "12"},
		{`true`, 1, "true"},
		{`2.5`, 2.5, "2.5"},
		{`"sms-2"`, math.NaN(), "sms-2"},
	}
	for _, c := range cases {
		var raw json.RawMessage
		if c.raw != "" {
			raw = json.RawMessage(c.raw)
		}
		number := numberOr(raw, 7)
		if number != c.number && !(math.IsNaN(number) && math.IsNaN(c.number)) {
			t.Errorf("numberOr(%s) = %v; want %v", c.raw, number, c.number)
		}
		if text := textOr(raw, "dflt"); text != c.text {
			t.Errorf("textOr(%s) = %q; want %q", c.raw, text, c.text)
		}
	}
}

func TestParseFault(t *testing.T) {
	cases := []struct {
		body string
		want string // the fault as listed, or the error
	}{
		{`{}`, `{"rpc":"*","code":0,"count":1,"delayMs":0}`},
		{`{"rpc":"CompleteJob","code":5,"message":"gone","count":2,"delayMs":150,"jobKey":77,"apply":1}`,
			`{"rpc":"CompleteJob","code":5,"message":"gone","count":2,"delayMs":150,"jobKey":"77","apply":true}`},
		{`{"rpc":"FailJob","code":16.0,"jobKey":"0x10"}`, `{"rpc":"FailJob","code":16,"count":1,"delayMs":0,"jobKey":"16"}`},
		{`{"rpc":"CompleteJobs"}`, "Error: rpc must be '*' or one of ActivateJobs, CompleteJob, FailJob, Topology"},
		{`{"code":17}`, "Error: code must be a gRPC status code, 0 to 16"},
		{`{"code":2.5}`, "Error: code must be a gRPC status code, 0 to 16"},
		{`{"code":"5"}`, "Error: code must be a gRPC status code, 0 to 16"},
		{`{"jobKey":"x"}`, "SyntaxError: Cannot convert x to a BigInt"},
	}
	for _, c := range cases {
		body, err := parseObject(json.RawMessage(c.body), "rpc")
		if err != nil {
			t.Fatalf("parseObject(%s): %v", c.body, err)
		}
		got := ""
		if f, err := parseFault(body); err != nil {
			got = err.Error()
		} else {
			got = string(printJSON(f))
		}
		if got != c.want {
			t.Errorf("parseFault(%s) = %s; want %s", c.body, got, c.want)
		}
	}
}
