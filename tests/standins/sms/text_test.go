package main

// The texts requests are checked against and answered with: the provider's
// percent-encoding, the quoting in problem texts, numbers and JSON as the
// answers and the control routes write them.

import "testing"

func TestPercentEncodingBothWays(t *testing.T) {
	encoded := []struct{ text, want string }{
		{"a-b_c.d~e", "a-b_c.d~e"},
		{"a b+c/é", "a%20b%2Bc%2F%C3%A9"},
		{`{"k":1}`, "%7B%22k%22%3A1%7D"},
		{"%", "%25"},
	}
	for _, c := range encoded {
		if got := percentEncode(c.text); got != c.want {
			t.Errorf("percentEncode(%q) = %q, want %q", c.text, got, c.want)
		}
	}
	decoded := []struct {
		text, want string
		ok         bool
	}{
		{"a%20b", "a b", true},
		{"%zz%4", "%zz%4", true}, // no two hex digits: left as it is
		{"%C3%A9", "é", true},
		{"é%C3%A9", "éé", true},
		{"a+b", "a+b", true},   // '+' is no space
		{"%C3", "", false},     // half a character
		{"%C3é%A9", "", false}, // a character between the escapes splits them
		{"%ED%A0%80", "", false},
	}
	for _, c := range decoded {
		got, ok := percentDecode(c.text)
		if ok != c.ok || ok && got != c.want {
			t.Errorf("percentDecode(%q) = %q, %v; want %q, %v", c.text, got, ok, c.want, c.ok)
		}
	}
}

func TestQuotedValuesInProblemTexts(t *testing.T) {
	cases := []struct{ text, want string }{
		{"plain", "'plain'"},
		{"", "''"},
		{"it's", `"it's"`},
		{`a'b"c`, `'a\'b"c'`},
		{"tab\tnl\n\x01\x7f\u00a0é😀\\", `'tab\tnl\n\x01\x7f\xa0é😀\\'`},
	}
	for _, c := range cases {
		if got := quoteText(c.text); got != c.want {
			t.Errorf("quoteText(%q) = %s, want %s", c.text, got, c.want)
		}
	}
}

func TestIntegersAsCommandLinesAndHeadersGiveThem(t *testing.T) {
	cases := []struct {
		text string
		want int64
		ok   bool
	}{
		{"8090", 8090, true}, {" 12 ", 12, true}, {"+7", 7, true}, {"-5", -5, true}, {"1_000", 1000, true},
		{"٤٠٤", 404, true}, {"", 0, false}, {"12a", 0, false}, {"1__0", 0, false}, {"_1", 0, false}, {"-", 0, false},
	}
	for _, c := range cases {
		got, ok := parseInteger(c.text)
		if ok != c.ok || ok && got.Int64() != c.want {
			t.Errorf("parseInteger(%q) = %v, %v; want %d, %v", c.text, got, ok, c.want, c.ok)
		}
	}
}

func TestJSONWrittenAsTheAnswersHaveIt(t *testing.T) {
	floats := []struct {
		value float64
		want  string
	}{
		{1, "1.0"}, {0.0001, "0.0001"}, {1e-05, "1e-05"}, {1e16, "1e+16"}, {1.5e16, "1.5e+16"},
		{123456789012345.6, "123456789012345.6"}, {2.5, "2.5"}, {1e22, "1e+22"},
	}
	for _, c := range floats {
		if got := string(AppendJSON(nil, Float(c.value))); got != c.want {
			t.Errorf("float %v written %s, want %s", c.value, got, c.want)
		}
	}
	parsed, err := ParseJSON(`{"b": [1, 2.0, true, null], "a": "é\u0001\"", "b": {"x": -0}}`)
	if err != nil {
		t.Fatal(err)
	}
	// A repeated member keeps its first place and its last value.
	if got, want := string(AppendJSON(nil, parsed)), `{"b": {"x": 0}, "a": "é\u0001\""}`; got != want {
		t.Errorf("written %s, want %s", got, want)
	}
}

func TestJSONErrorsNameThePlace(t *testing.T) {
	cases := []struct{ text, want string }{
		{`{"a": 1,}`, "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
		{`{"a" 1}`, "Expecting ':' delimiter: line 1 column 6 (char 5)"},
		{`[1 2]`, "Expecting ',' delimiter: line 1 column 4 (char 3)"},
		{``, "Expecting value: line 1 column 1 (char 0)"},
		{"{\"a\": \"x\ny\"}", "Invalid control character at: line 1 column 9 (char 8)"},
		{`{"a": "\q"}`, `Invalid \escape: line 1 column 8 (char 7)`},
		{`{"a": "u`, "Unterminated string starting at: line 1 column 7 (char 6)"},
		{`{} x`, "Extra data: line 1 column 4 (char 3)"},
		{"\n\n  {", "Expecting property name enclosed in double quotes: line 3 column 4 (char 5)"},
		{`nul`, "Expecting value: line 1 column 1 (char 0)"},
		{`01`, "Extra data: line 1 column 2 (char 1)"},
	}
	for _, c := range cases {
		_, err := ParseJSON(c.text)
		if err == nil || err.Error() != c.want {
			t.Errorf("ParseJSON(%q) error %v, want %s", c.text, err, c.want)
		}
	}
}
