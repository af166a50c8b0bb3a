package main

// Texts as the provider's gateway and the stand-in's earlier users know
// them: the provider's percent-encoding, quoted values in problem texts and
// integers in the forms a command line or a control body may give them.

import (
	"math/big"
	"strconv"
	"strings"
	"unicode"
	"unicode/utf8"
)

const upperHex = "0123456789ABCDEF"

// percentEncode is the provider's percent-encoding of a text's UTF-8
// bytes: only A-Z a-z 0-9 - _ . ~ stay as they are.
func percentEncode(text string) string {
	keep := 0
	for i := 0; i < len(text); i++ {
		if unreserved(text[i]) {
			keep++
		}
	}
	if keep == len(text) {
		return text
	}
	var out strings.Builder
	out.Grow(len(text) + 2*(len(text)-keep))
	for i := 0; i < len(text); i++ {
		c := text[i]
		if unreserved(c) {
			out.WriteByte(c)
			continue
		}
		out.WriteByte('%')
		out.WriteByte(upperHex[c>>4])
		out.WriteByte(upperHex[c&15])
	}
	return out.String()
}

func unreserved(c byte) bool {
	return c >= 'A' && c <= 'Z' || c >= 'a' && c <= 'z' || c >= '0' && c <= '9' || c == '-' || c == '_' ||
		c == '.' || c == '~'
}

func hexValue(c byte) (byte, bool) {
	switch {
	case c >= '0' && c <= '9':
		return c - '0', true
	case c >= 'a' && c <= 'f':
		return c - 'a' + 10, true
	case c >= 'A' && c <= 'F':
		return c - 'A' + 10, true
	}
	return 0, false
}

// percentDecode undoes %XX escapes; a '%' without two hex digits stays as
// it is, and '+' is no space. The bytes each run of ASCII decodes to must
// be UTF-8 on their own (a non-ASCII character between escapes splits
// them); ok is false when they are not.
func percentDecode(text string) (decoded string, ok bool) {
	if strings.IndexByte(text, '%') < 0 {
		return text, true
	}
	var out strings.Builder
	for start := 0; start < len(text); {
		end := start
		ascii := text[start] < utf8.RuneSelf
		for end < len(text) && (text[end] < utf8.RuneSelf) == ascii {
			end++
		}
		if !ascii {
			out.WriteString(text[start:end])
		} else {
			run := unescapeRun(text[start:end])
			if !utf8.Valid(run) {
				return "", false
			}
			out.Write(run)
		}
		start = end
	}
	return out.String(), true
}

func unescapeRun(run string) []byte {
	out := make([]byte, 0, len(run))
	for i := 0; i < len(run); i++ {
		if run[i] == '%' && i+2 < len(run) {
			hi, okHi := hexValue(run[i+1])
			lo, okLo := hexValue(run[i+2])
			if okHi && okLo {
				out = append(out, hi<<4|lo)
				i += 2
				continue
			}
		}
		out = append(out, run[i])
	}
	return out
}

// quoteText writes a text the way the stand-in has always quoted values in
// its problem texts: in single quotes (double ones when the text holds a
// single quote and no double one), with backslash escapes for the quote,
// the backslash and characters that do not print.
func quoteText(text string) string {
	quote := byte('\'')
	if strings.IndexByte(text, '\'') >= 0 && strings.IndexByte(text, '"') < 0 {
		quote = '"'
	}
	var out strings.Builder
	out.WriteByte(quote)
	for _, r := range text {
		switch {
		case r == rune(quote) || r == '\\':
			out.WriteByte('\\')
			out.WriteRune(r)
		case r == '\t':
			out.WriteString(`\t`)
		case r == '\n':
			out.WriteString(`\n`)
		case r == '\r':
			out.WriteString(`\r`)
		case r == ' ' || unicode.IsPrint(r) && r != utf8.RuneError:
			out.WriteRune(r)
		case r < 0x100:
			out.WriteString(`\x` + pad(strconv.FormatInt(int64(r), 16), 2))
		case r < 0x10000:
			out.WriteString(`\u` + pad(strconv.FormatInt(int64(r), 16), 4))
		default:
			out.WriteString(`\U` + pad(strconv.FormatInt(int64(r), 16), 8))
		}
	}
	out.WriteByte(quote)
	return out.String()
}

func pad(digits string, width int) string {
	return strings.Repeat("0", width-len(digits)) + digits
}

// isSpace: the characters a command word or an integer text may be padded
// with (ASCII white space, the information separators, NEL and NBSP).
func isSpace(r rune) bool {
	switch r {
	case ' ', '\t', '\n', '\v', '\f', '\r', 0x1c, 0x1d, 0x1e, 0x1f, 0x85, 0xa0:
		return true
	}
	return r > 0xff && unicode.IsSpace(r)
}

// parseInteger reads a whole number as a command line, a Content-Length
// header or a mode's status may give it: padded with white space, with an
// optional sign, digits in groups joined by single underscores.
func parseInteger(text string) (*big.Int, bool) {
	text = strings.TrimFunc(text, isSpace)
	sign := ""
	if text != "" && (text[0] == '+' || text[0] == '-') {
		sign, text = text[:1], text[1:]
	}
	var digits strings.Builder
	for i, r := range text {
		switch {
		case unicode.IsDigit(r):
			digits.WriteByte(byte('0' + digitValue(r)))
		case r == '_' && i > 0 && i+1 < len(text) && text[i-1] != '_' && text[i+1] != '_':
		default:
			return nil, false
		}
	}
	if digits.Len() == 0 {
		return nil, false
	}
	value, ok := new(big.Int).SetString(digits.String(), 10)
	if !ok {
		return nil, false
	}
	if sign == "-" {
		value.Neg(value)
	}
	return value, true
}

// digitValue is the value of a decimal digit of any script: each script's
// digits are a run of ten code points from zero.
func digitValue(r rune) int {
	start := r
	for unicode.IsDigit(start - 1) {
		start--
	}
	return int(r-start) % 10
}
