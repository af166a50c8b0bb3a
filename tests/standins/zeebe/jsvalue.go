package main

// The control interface takes loosely typed JSON: a member may be missing,
// null, a number or a string, and the tests lean on how such values were
// always read (a missing or false member takes its default, a key may be a
// number or a decimal string, variables may be an object or its text). These
// helpers read a raw JSON value those ways.

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"math"
	"math/big"
	"strconv"
	"strings"
	"unicode/utf8"
)

// object is a JSON object's members, still raw. A missing member is nil.
type object map[string]json.RawMessage

// parseObject reads a JSON object; any other value reads as an object without
// members (only null is refused, as reading a member of null fails).
func parseObject(raw json.RawMessage, member string) (object, error) {
	if isNull(raw) {
		return nil, fmt.Errorf("TypeError: Cannot read properties of null (reading '%s')", member)
	}
	var members object
	if json.Unmarshal(raw, &members) != nil {
		return object{}, nil
	}
	return members, nil
}

// asString is a JSON string's value; ok is false for any other value.
func asString(raw json.RawMessage) (string, bool) {
	var v interface{}
	if json.Unmarshal(raw, &v) != nil {
		return "", false
	}
	s, ok := v.(string)
	return s, ok
}

func isNull(raw json.RawMessage) bool { return string(bytes.TrimSpace(raw)) == "null" }

// decode reads a raw value; a missing member (nil) reads as undefined.
func decode(raw json.RawMessage) (v interface{}, defined bool) {
	if raw == nil || json.Unmarshal(raw, &v) != nil {
		return nil, false
	}
	return v, true
}

// truthy: false for a missing member, null, false, 0, NaN and "".
func truthy(raw json.RawMessage) bool {
	v, defined := decode(raw)
	return defined && isTruthy(v)
}

func isTruthy(v interface{}) bool {
	switch x := v.(type) {
	case nil:
		return false
	case bool:
		return x
	case float64:
		return x != 0 && !math.IsNaN(x)
	case string:
		return x != ""
	}
	return true
}

// toNumber converts a value the way a numeric context does: numbers as they
// are, numeric strings parsed, true 1, false/null/"" 0, anything else NaN.
func toNumber(raw json.RawMessage) float64 {
	v, defined := decode(raw)
	if !defined {
		return math.NaN()
	}
	return numberOf(v)
}

func numberOf(v interface{}) float64 {
	switch x := v.(type) {
	case nil:
		return 0
	case bool:
		if x {
			return 1
		}
		return 0
	case float64:
		return x
	case string:
		s := strings.TrimSpace(x)
		if s == "" {
			return 0
		}
		if f, err := strconv.ParseFloat(s, 64); err == nil {
			return f
		}
	}
	return math.NaN()
}

// numberOr is `value || fallback` for a numeric member.
func numberOr(raw json.RawMessage, fallback float64) float64 {
	v, _ := decode(raw)
	return numberOrValue(v, fallback)
}

func numberOrValue(v interface{}, fallback float64) float64 {
	if !isTruthy(v) {
		return fallback
	}
	return numberOf(v)
}

// toInt32 wraps a number into 32 bits as an integer conversion does (NaN 0).
func toInt32(f float64) int32 {
	if math.IsNaN(f) || math.IsInf(f, 0) {
		return 0
	}
	return int32(uint32(int64(math.Mod(math.Trunc(f), 4294967296))))
}

// toText is the text of a value: strings as they are, numbers as printed,
// objects and lists as their generic forms.
func toText(raw json.RawMessage) string {
	v, _ := decode(raw)
	return textOf(v)
}

func textOf(v interface{}) string {
	switch x := v.(type) {
	case nil:
		return "null"
	case bool:
		return strconv.FormatBool(x)
	case float64:
		return formatNumber(x)
	case string:
		return x
	case []interface{}:
		parts := make([]string, len(x))
		for i, e := range x {
			if e != nil {
				parts[i] = textOf(e)
			}
		}
		return strings.Join(parts, ",")
	}
	return "[object Object]"
}

// textOr is `value || fallback` for a text member, then its text.
func textOr(raw json.RawMessage, fallback string) string {
	v, _ := decode(raw)
	return textOrValue(v, fallback)
}

func textOrValue(v interface{}, fallback string) string {
	if !isTruthy(v) {
		return fallback
	}
	return textOf(v)
}

// formatNumber prints a number the shortest way that reads back the same,
// in plain decimals from 1e-6 up to 1e21 and with an exponent outside.
func formatNumber(f float64) string {
	switch {
	case math.IsNaN(f):
		return "NaN"
	case math.IsInf(f, 1):
		return "Infinity"
	case math.IsInf(f, -1):
		return "-Infinity"
	case f == 0:
		return "0"
	}
	if a := math.Abs(f); a >= 1e-6 && a < 1e21 {
		return strconv.FormatFloat(f, 'f', -1, 64)
	}
	s := strconv.FormatFloat(f, 'e', -1, 64)
	mantissa, exponent, _ := strings.Cut(s, "e")
	sign, digits := exponent[:1], strings.TrimLeft(exponent[1:], "0")
	return mantissa + "e" + sign + digits
}

// jsNumber is a number from the control interface as it is shown back: NaN
// and infinities as null, others printed by formatNumber.
type jsNumber float64

func (n jsNumber) MarshalJSON() ([]byte, error) {
	f := float64(n)
	if math.IsNaN(f) || math.IsInf(f, 0) {
		return []byte("null"), nil
	}
	return []byte(formatNumber(f)), nil
}

// toKey reads a job key given as a number or a string (decimal, or 0x/0o/0b
// prefixed; blank means 0) and returns it in decimal.
func toKey(raw json.RawMessage) (string, error) {
	var v interface{}
	if err := json.Unmarshal(raw, &v); err != nil {
		return "", err
	}
	switch x := v.(type) {
	case nil:
		return "", errors.New("TypeError: Cannot convert null to a BigInt")
	case bool:
		if x {
			return "1", nil
		}
		return "0", nil
	case float64:
		if x != math.Trunc(x) || math.IsInf(x, 0) {
			return "", fmt.Errorf("RangeError: The number %s cannot be converted to a BigInt because it is not an integer", formatNumber(x))
		}
		n, _ := big.NewFloat(x).Int(nil)
		return n.String(), nil
	case string:
		if n, ok := parseBigInt(strings.TrimSpace(x)); ok {
			return n.String(), nil
		}
		return "", fmt.Errorf("SyntaxError: Cannot convert %s to a BigInt", x)
	}
	return "", fmt.Errorf("SyntaxError: Cannot convert %s to a BigInt", textOf(v))
}

func parseBigInt(s string) (*big.Int, bool) {
	if s == "" {
		return new(big.Int), true
	}
	base := 10
	if len(s) > 1 && s[0] == '0' {
		switch s[1] {
		case 'x', 'X':
			base = 16
		case 'o', 'O':
			base = 8
		case 'b', 'B':
			base = 2
		}
	}
	if base != 10 {
		s = s[2:]
		if s == "" || s[0] == '+' || s[0] == '-' {
			return nil, false
		}
	}
	return new(big.Int).SetString(s, base)
}

// keyToInt64 is a decimal key as the 64-bit integer it travels as.
func keyToInt64(key string) int64 {
	if n, err := strconv.ParseInt(key, 10, 64); err == nil {
		return n
	}
	if n, ok := new(big.Int).SetString(key, 10); ok {
		return int64(n.Uint64())
	}
	return 0
}

// jsonText is a member that carries JSON as text: a string as it is, any
// other value printed compactly with its members in their order.
func jsonText(raw json.RawMessage, fallback string) string {
	if raw == nil {
		return fallback
	}
	if s, ok := asString(raw); ok {
		return s
	}
	return string(compactJSON(raw))
}

// compactJSON prints a valid JSON value without white space, numbers in
// their shortest form and strings with only the escapes JSON requires.
// Numbers and strings already in that form are copied as they are.
func compactJSON(raw []byte) []byte {
	out := make([]byte, 0, len(raw))
	for i := 0; i < len(raw); {
		switch c := raw[i]; {
		case c == '"':
			end := stringEnd(raw, i)
			out = appendString(out, raw[i:end])
			i = end
		case c == '-' || (c >= '0' && c <= '9'):
			end := i + 1
			for end < len(raw) && strings.IndexByte("0123456789+-.eE", raw[end]) >= 0 {
				end++
			}
			out = appendNumber(out, raw[i:end])
			i = end
		case c == ' ' || c == '\t' || c == '\n' || c == '\r':
			i++
		default:
			out = append(out, c)
			i++
		}
	}
	return out
}

// stringEnd is the index after the string that starts at raw[start].
func stringEnd(raw []byte, start int) int {
	for i := start + 1; i < len(raw); i++ {
		switch raw[i] {
		case '\\':
			i++
		case '"':
			return i + 1
		}
	}
	return len(raw)
}

func appendString(out, quoted []byte) []byte {
	if bytes.IndexByte(quoted, '\\') < 0 && utf8.Valid(quoted) {
		return append(out, quoted...)
	}
	var s string
	_ = json.Unmarshal(quoted, &s)
	var text bytes.Buffer
	writeString(&text, s)
	return append(out, text.Bytes()...)
}

func appendNumber(out, number []byte) []byte {
	if isShortInteger(number) {
		return append(out, number...)
	}
	f, _ := strconv.ParseFloat(string(number), 64)
	if math.IsInf(f, 0) {
		return append(out, "null"...)
	}
	return append(out, formatNumber(f)...)
}

// isShortInteger: an integer without leading zeros that a double holds
// exactly, which prints as it is.
func isShortInteger(number []byte) bool {
	digits := bytes.TrimPrefix(number, []byte("-"))
	if len(digits) == 0 || len(digits) > 15 || (digits[0] == '0' && len(number) > 1) {
		return false
	}
	for _, d := range digits {
		if d < '0' || d > '9' {
			return false
		}
	}
	return true
}

// writeString quotes a string escaping only what JSON requires.
func writeString(out *bytes.Buffer, s string) {
	out.WriteByte('"')
	for _, r := range s {
		switch {
		case r == '"':
			out.WriteString(`\"`)
		case r == '\\':
			out.WriteString(`\\`)
		case r == '\b':
			out.WriteString(`\b`)
		case r == '\f':
			out.WriteString(`\f`)
		case r == '\n':
			out.WriteString(`\n`)
		case r == '\r':
			out.WriteString(`\r`)
		case r == '\t':
			out.WriteString(`\t`)
		case r < 0x20:
			fmt.Fprintf(out, `\u%04x`, r)
		case r == utf8.RuneError:
			out.WriteRune(utf8.RuneError)
		default:
			out.WriteRune(r)
		}
	}
	out.WriteByte('"')
}
