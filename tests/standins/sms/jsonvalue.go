package main

// JSON values that keep the order of an object's members, with the text
// the stand-in has always written: ", " and ": " between members, non-ASCII
// characters as they are, floats in their shortest form with a ".0" or an
// exponent, and the error texts its control routes have always answered.

import (
	"math"
	"math/big"
	"strconv"
	"strings"
	"unicode/utf16"
	"unicode/utf8"
)

type kind uint8

const (
	kindNull kind = iota
	kindBool
	kindInt
	kindFloat
	kindString
	kindArray
	kindObject
)

// Value is one JSON value. Values are never changed once made, so they may
// be shared between goroutines.
type Value struct {
	kind  kind
	truth bool
	num   *big.Int
	float float64
	text  string
	items []Value
	obj   *Object
}

func Null() Value               { return Value{} }
func Bool(b bool) Value         { return Value{kind: kindBool, truth: b} }
func Int(n int64) Value         { return Value{kind: kindInt, num: big.NewInt(n)} }
func BigInt(n *big.Int) Value   { return Value{kind: kindInt, num: n} }
func Float(f float64) Value     { return Value{kind: kindFloat, float: f} }
func String(s string) Value     { return Value{kind: kindString, text: s} }
func Array(items []Value) Value { return Value{kind: kindArray, items: items} }
func ObjectValue(o *Object) Value {
	return Value{kind: kindObject, obj: o}
}

// IsString tells whether the value is the string s.
func (v Value) IsString(s string) bool { return v.kind == kindString && v.text == s }

// Number is the value as a count or a number of seconds: booleans count as
// 0 and 1; ok is false for anything that is not a number.
func (v Value) Number() (float64, bool) {
	switch v.kind {
	case kindBool:
		if v.truth {
			return 1, true
		}
		return 0, true
	case kindInt:
		f, _ := new(big.Float).SetInt(v.num).Float64()
		return f, true
	case kindFloat:
		return v.float, true
	}
	return 0, false
}

// Count is an integer value (booleans count as 0 and 1); ok is false for
// anything else.
func (v Value) Count() (*big.Int, bool) {
	switch v.kind {
	case kindBool:
		if v.truth {
			return big.NewInt(1), true
		}
		return big.NewInt(0), true
	case kindInt:
		return v.num, true
	}
	return nil, false
}

// Text is the value written into a text: strings as they are, the rest as
// the stand-in has always written them (None, True, numbers, ...).
func (v Value) Text() string {
	switch v.kind {
	case kindString:
		return v.text
	case kindNull:
		return "None"
	case kindBool:
		if v.truth {
			return "True"
		}
		return "False"
	}
	return v.literal()
}

// literal writes a value inside a container's text form.
func (v Value) literal() string {
	switch v.kind {
	case kindString:
		return quoteText(v.text)
	case kindNull, kindBool:
		return v.Text()
	case kindInt:
		return v.num.String()
	case kindFloat:
		return floatText(v.float, "nan", "inf")
	case kindArray:
		parts := make([]string, len(v.items))
		for i, item := range v.items {
			parts[i] = item.literal()
		}
		return "[" + strings.Join(parts, ", ") + "]"
	}
	parts := make([]string, len(v.obj.keys))
	for i, key := range v.obj.keys {
		parts[i] = quoteText(key) + ": " + v.obj.values[key].literal()
	}
	return "{" + strings.Join(parts, ", ") + "}"
}

// Object is a JSON object in the order its members were first set. Not safe
// for concurrent change.
type Object struct {
	keys   []string
	values map[string]Value
}

func NewObject() *Object { return &Object{values: map[string]Value{}} }

// Set replaces a member's value where it stands, or appends the member.
func (o *Object) Set(key string, v Value) {
	if _, ok := o.values[key]; !ok {
		o.keys = append(o.keys, key)
	}
	o.values[key] = v
}

func (o *Object) Get(key string) (Value, bool) {
	v, ok := o.values[key]
	return v, ok
}

func (o *Object) Keys() []string { return o.keys }

// Copy is a shallow copy: the values themselves never change.
func (o *Object) Copy() *Object {
	c := &Object{keys: append([]string(nil), o.keys...), values: make(map[string]Value, len(o.values))}
	for k, v := range o.values {
		c.values[k] = v
	}
	return c
}

// AppendJSON appends the value's JSON text.
func AppendJSON(out []byte, v Value) []byte {
	switch v.kind {
	case kindNull:
		return append(out, "null"...)
	case kindBool:
		if v.truth {
			return append(out, "true"...)
		}
		return append(out, "false"...)
	case kindInt:
		return v.num.Append(out, 10)
	case kindFloat:
		return append(out, floatText(v.float, "NaN", "Infinity")...)
	case kindString:
		return AppendJSONString(out, v.text)
	case kindArray:
		out = append(out, '[')
		for i, item := range v.items {
			if i > 0 {
				out = append(out, ", "...)
			}
			out = AppendJSON(out, item)
		}
		return append(out, ']')
	}
	return AppendJSONObject(out, v.obj)
}

func AppendJSONObject(out []byte, o *Object) []byte {
	out = append(out, '{')
	for i, key := range o.keys {
		if i > 0 {
			out = append(out, ", "...)
		}
		out = AppendJSONString(out, key)
		out = append(out, ": "...)
		out = AppendJSON(out, o.values[key])
	}
	return append(out, '}')
}

// AppendJSONString escapes only the quote, the backslash and control
// characters; other characters go out as their UTF-8.
func AppendJSONString(out []byte, s string) []byte {
	out = append(out, '"')
	start := 0
	for i := 0; i < len(s); i++ {
		c := s[i]
		if c >= 0x20 && c != '"' && c != '\\' {
			continue
		}
		out = append(out, s[start:i]...)
		switch c {
		case '"':
			out = append(out, `\"`...)
		case '\\':
			out = append(out, `\\`...)
		case '\n':
			out = append(out, `\n`...)
		case '\r':
			out = append(out, `\r`...)
		case '\t':
			out = append(out, `\t`...)
		case '\b':
			out = append(out, `\b`...)
		case '\f':
			out = append(out, `\f`...)
		default:
			out = append(out, `\u00`...)
			out = append(out, "0123456789abcdef"[c>>4], "0123456789abcdef"[c&15])
		}
		start = i + 1
	}
	out = append(out, s[start:]...)
	return append(out, '"')
}

// floatText: the shortest digits that read back as f, in positional form
// with at least one decimal (1.0, 0.0001) for exponents from -4 to 15 and in
// exponent form (1e+16, 1.5e-05) beyond.
func floatText(f float64, nan, inf string) string {
	switch {
	case math.IsNaN(f):
		return nan
	case math.IsInf(f, 1):
		return inf
	case math.IsInf(f, -1):
		return "-" + inf
	}
	exp := strconv.FormatFloat(f, 'e', -1, 64)
	mark := strings.IndexByte(exp, 'e')
	power, _ := strconv.Atoi(exp[mark+1:])
	if power < -4 || power >= 16 {
		return exp
	}
	fixed := strconv.FormatFloat(f, 'f', -1, 64)
	if !strings.ContainsAny(fixed, ".") {
		fixed += ".0"
	}
	return fixed
}

// JSONError is a body that is no JSON text, with the place it went wrong.
type JSONError struct {
	what string
	doc  []rune
	pos  int
}

func (e *JSONError) Error() string {
	line, col := 1, e.pos+1
	for i := 0; i < e.pos && i < len(e.doc); i++ {
		if e.doc[i] == '\n' {
			line++
			col = e.pos - i
		}
	}
	return e.what + ": line " + strconv.Itoa(line) + " column " + strconv.Itoa(col) + " (char " +
		strconv.Itoa(e.pos) + ")"
}

// ParseJSON reads one JSON text; NaN, Infinity and -Infinity are numbers,
// and a repeated member keeps its first place with its last value.
func ParseJSON(text string) (Value, error) {
	p := &jsonParser{doc: []rune(text)}
	if len(p.doc) > 0 && p.doc[0] == 0xfeff {
		return Value{}, p.fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0)
	}
	v, end, err := p.value(p.skip(0))
	if err != nil {
		return Value{}, err
	}
	if end = p.skip(end); end != len(p.doc) {
		return Value{}, p.fail("Extra data", end)
	}
	return v, nil
}

type jsonParser struct{ doc []rune }

func (p *jsonParser) fail(what string, pos int) error {
	return &JSONError{what: what, doc: p.doc, pos: pos}
}

func (p *jsonParser) skip(i int) int {
	for i < len(p.doc) && (p.doc[i] == ' ' || p.doc[i] == '\t' || p.doc[i] == '\n' || p.doc[i] == '\r') {
		i++
	}
	return i
}

func (p *jsonParser) word(i int, w string) bool {
	return strings.HasPrefix(string(p.doc[i:minInt(i+len(w), len(p.doc))]), w)
}

func minInt(a, b int) int {
	if a < b {
		return a
	}
	return b
}

// value reads the value at i and returns where it ends.
func (p *jsonParser) value(i int) (Value, int, error) {
	if i >= len(p.doc) {
		return Value{}, i, p.fail("Expecting value", i)
	}
	switch c := p.doc[i]; {
	case c == '"':
		s, end, err := p.str(i + 1)
		return String(s), end, err
	case c == '{':
		return p.object(i + 1)
	case c == '[':
		return p.array(i + 1)
	case c == 'n' && p.word(i, "null"):
		return Null(), i + 4, nil
	case c == 't' && p.word(i, "true"):
		return Bool(true), i + 4, nil
	case c == 'f' && p.word(i, "false"):
		return Bool(false), i + 5, nil
	case c == 'N' && p.word(i, "NaN"):
		return Float(math.NaN()), i + 3, nil
	case c == 'I' && p.word(i, "Infinity"):
		return Float(math.Inf(1)), i + 8, nil
	case c == '-' && p.word(i, "-Infinity"):
		return Float(math.Inf(-1)), i + 9, nil
	}
	return p.number(i)
}

func isDigit(r rune) bool { return r >= '0' && r <= '9' }

func (p *jsonParser) digits(i int) int {
	for i < len(p.doc) && isDigit(p.doc[i]) {
		i++
	}
	return i
}

func (p *jsonParser) number(start int) (Value, int, error) {
	i := start
	if i < len(p.doc) && p.doc[i] == '-' {
		i++
	}
	switch {
	case i < len(p.doc) && p.doc[i] == '0':
		i++
	case i < len(p.doc) && isDigit(p.doc[i]):
		i = p.digits(i)
	default:
		return Value{}, start, p.fail("Expecting value", start)
	}
	integer := i
	if i+1 < len(p.doc) && p.doc[i] == '.' && isDigit(p.doc[i+1]) {
		i = p.digits(i + 1)
	}
	if i+1 < len(p.doc) && (p.doc[i] == 'e' || p.doc[i] == 'E') {
		j := i + 1
		if p.doc[j] == '+' || p.doc[j] == '-' {
			j++
		}
		if j < len(p.doc) && isDigit(p.doc[j]) {
			i = p.digits(j)
		}
	}
	text := string(p.doc[start:i])
	if i == integer {
		n, _ := new(big.Int).SetString(text, 10)
		return BigInt(n), i, nil
	}
	f, _ := strconv.ParseFloat(text, 64) // out of range gives +-Inf, as it should
	return Float(f), i, nil
}

// str reads a string whose opening quote is just before i.
func (p *jsonParser) str(i int) (string, int, error) {
	begin := i - 1
	var out strings.Builder
	for {
		if i >= len(p.doc) {
			return "", i, p.fail("Unterminated string starting at", begin)
		}
		c := p.doc[i]
		switch {
		case c == '"':
			return out.String(), i + 1, nil
		case c < 0x20:
			return "", i, p.fail("Invalid control character at", i)
		case c != '\\':
			out.WriteRune(c)
			i++
			continue
		}
		i++
		if i >= len(p.doc) {
			return "", i, p.fail("Unterminated string starting at", begin)
		}
		r, next, err := p.escape(i)
		if err != nil {
			return "", i, err
		}
		out.WriteRune(r)
		i = next
	}
}

var simpleEscapes = map[rune]rune{'"': '"', '\\': '\\', '/': '/', 'b': '\b', 'f': '\f', 'n': '\n', 'r': '\r', 't': '\t'}

// escape reads the escape whose backslash is just before i.
func (p *jsonParser) escape(i int) (rune, int, error) {
	if r, ok := simpleEscapes[p.doc[i]]; ok {
		return r, i + 1, nil
	}
	if p.doc[i] != 'u' {
		return 0, i, p.fail("Invalid \\escape", i-1)
	}
	unit, ok := p.hex4(i + 1)
	if !ok {
		return 0, i, p.fail("Invalid \\uXXXX escape", i-1)
	}
	next := i + 5
	if utf16.IsSurrogate(rune(unit)) && unit < 0xdc00 && p.word(next, "\\u") {
		if low, ok := p.hex4(next + 2); ok && low >= 0xdc00 && low <= 0xdfff {
			return utf16.DecodeRune(rune(unit), rune(low)), next + 6, nil
		}
	}
	if utf16.IsSurrogate(rune(unit)) {
		return utf8.RuneError, next, nil // a lone half has no UTF-8 form
	}
	return rune(unit), next, nil
}

func (p *jsonParser) hex4(i int) (uint16, bool) {
	if i+4 > len(p.doc) {
		return 0, false
	}
	var unit uint16
	for _, c := range p.doc[i : i+4] {
		if c > 0x7f {
			return 0, false
		}
		d, ok := hexValue(byte(c))
		if !ok {
			return 0, false
		}
		unit = unit<<4 | uint16(d)
	}
	return unit, true
}

func (p *jsonParser) object(i int) (Value, int, error) {
	obj := NewObject()
	i = p.skip(i)
	if i < len(p.doc) && p.doc[i] == '}' {
		return ObjectValue(obj), i + 1, nil
	}
	for {
		if i >= len(p.doc) || p.doc[i] != '"' {
			return Value{}, i, p.fail("Expecting property name enclosed in double quotes", i)
		}
		key, end, err := p.str(i + 1)
		if err != nil {
			return Value{}, end, err
		}
		i = p.skip(end)
		if i >= len(p.doc) || p.doc[i] != ':' {
			return Value{}, i, p.fail("Expecting ':' delimiter", i)
		}
		v, end, err := p.value(p.skip(i + 1))
		if err != nil {
			return Value{}, end, err
		}
		obj.Set(key, v)
		i = p.skip(end)
		if i < len(p.doc) && p.doc[i] == '}' {
			return ObjectValue(obj), i + 1, nil
		}
		if i >= len(p.doc) || p.doc[i] != ',' {
			return Value{}, i, p.fail("Expecting ',' delimiter", i)
		}
		i = p.skip(i + 1)
	}
}

func (p *jsonParser) array(i int) (Value, int, error) {
	items := []Value{}
	i = p.skip(i)
	if i < len(p.doc) && p.doc[i] == ']' {
		return Array(items), i + 1, nil
	}
	for {
		v, end, err := p.value(i)
		if err != nil {
			return Value{}, end, err
		}
		items = append(items, v)
		i = p.skip(end)
		if i < len(p.doc) && p.doc[i] == ']' {
			return Array(items), i + 1, nil
		}
		if i >= len(p.doc) || p.doc[i] != ',' {
			return Value{}, i, p.fail("Expecting ',' delimiter", i)
		}
		i = p.skip(i + 1)
	}
}
