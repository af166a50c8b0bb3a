package main

// The HTTP/1.1 side: one goroutine per connection, kept connections, each
// answer (status line, headers and body) in one write with TCP_NODELAY, so
// that a kept connection never waits on the client's delayed ACK between a
// head and a body sent apart.

import (
	"bufio"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"time"
	"unicode/utf8"
)

const (
	maxLine    = 65536 // bytes of a request line or a header line
	maxHeaders = 100
	serverName = "sms-standin"
	dateFormat = "Mon, 02 Jan 2006 15:04:05 GMT"
)

var errAbandon = errors.New("the request cannot be answered")

type header struct{ name, value string }

// request is one parsed request. closeAfter starts as what the request line
// and headers ask for and is set when the connection must end after it.
type request struct {
	method, path, version string
	headers               []header
	body                  string
	closeAfter            bool
}

// Header is the first value of a header, whatever the case of its name.
func (r *request) Header(name string) (string, bool) {
	for _, h := range r.headers {
		if strings.EqualFold(h.name, name) {
			return h.value, true
		}
	}
	return "", false
}

// conn is one client connection; only its own goroutine uses it.
type conn struct {
	net.Conn
	in           *bufio.Reader
	carriedSend  bool // this connection has carried a SendSms request
	answerBuffer []byte
}

func serve(listener net.Listener, state *State) {
	for {
		c, err := listener.Accept()
		if err != nil {
			var temporary interface{ Temporary() bool }
			if errors.As(err, &temporary) && temporary.Temporary() {
				time.Sleep(5 * time.Millisecond)
				continue
			}
			fmt.Fprintln(os.Stderr, "sms stand-in: accept:", err)
			os.Exit(1)
		}
		go handleConnection(&conn{Conn: c, in: bufio.NewReaderSize(c, 16<<10)}, state)
	}
}

func handleConnection(c *conn, state *State) {
	defer func() {
		if tcp, ok := c.Conn.(*net.TCPConn); ok {
			_ = tcp.CloseWrite()
		}
		_ = c.Close()
	}()
	if tcp, ok := c.Conn.(*net.TCPConn); ok {
		_ = tcp.SetNoDelay(true)
	}
	for {
		req, ok := c.readRequest()
		if !ok {
			return
		}
		if err := c.dispatch(state, req); err != nil || req.closeAfter {
			if err != nil && err != errAbandon {
				fmt.Fprintln(os.Stderr, "sms stand-in:", err)
			}
			return
		}
	}
}

// readLine reads one line with its ending; a line longer than maxLine comes
// back cut at maxLine+1 bytes so that the caller sees it is too long.
func (c *conn) readLine() ([]byte, error) {
	var line []byte
	for {
		part, err := c.in.ReadSlice('\n')
		line = append(line, part...)
		if len(line) > maxLine {
			return line[:maxLine+1], nil
		}
		if err == bufio.ErrBufferFull {
			continue
		}
		if err == io.EOF && len(line) > 0 {
			return line, nil
		}
		return line, err
	}
}

func latin1(raw []byte) string {
	runes := make([]rune, len(raw))
	for i, b := range raw {
		runes[i] = rune(b)
	}
	return string(runes)
}

// readRequest reads a request line, its headers and its body; false when
// the connection is to end (the peer closed it, or it was answered with an
// error that ends it).
func (c *conn) readRequest() (*request, bool) {
	raw, err := c.readLine()
	if len(raw) > maxLine {
		c.sendError(&request{version: "HTTP/1.1"}, 414, "", "")
		return nil, false
	}
	if err != nil && len(raw) == 0 {
		return nil, false
	}
	req, ok := c.parseRequestLine(strings.TrimRight(latin1(raw), "\r\n"))
	if !ok {
		return nil, false
	}
	if !c.readHeaders(req) {
		return nil, false
	}
	if expect, _ := req.Header("Expect"); strings.ToLower(expect) == "100-continue" && req.version >= "HTTP/1.1" {
		if _, err := c.Write([]byte("HTTP/1.1 100 Continue\r\n\r\n")); err != nil {
			return nil, false
		}
	}
	return req, true
}

func (c *conn) parseRequestLine(line string) (*request, bool) {
	req := &request{version: "HTTP/0.9", closeAfter: true}
	words := strings.FieldsFunc(line, isSpace)
	if len(words) == 0 {
		return nil, false
	}
	if len(words) >= 3 {
		version := words[len(words)-1]
		major, minor, ok := parseVersion(version)
		if !ok {
			c.sendError(req, 400, "Bad request version ("+quoteText(version)+")", "")
			return nil, false
		}
		req.closeAfter = major < 1 || major == 1 && minor < 1
		if major >= 2 {
			c.sendError(req, 505, "Invalid HTTP version ("+version[len("HTTP/"):]+")", "")
			return nil, false
		}
		req.version = version
	}
	if len(words) > 3 {
		c.sendError(req, 400, "Bad request syntax ("+quoteText(line)+")", "")
		return nil, false
	}
	req.method, req.path = words[0], words[1]
	if len(words) == 2 {
		req.closeAfter = true
		if req.method != "GET" {
			c.sendError(req, 400, "Bad HTTP/0.9 request type ("+quoteText(req.method)+")", "")
			return nil, false
		}
	}
	if strings.HasPrefix(req.path, "//") {
		req.path = "/" + strings.TrimLeft(req.path, "/")
	}
	return req, true
}

// parseVersion reads "HTTP/major.minor": each number 1 to 10 ASCII digits.
func parseVersion(version string) (major, minor int, ok bool) {
	if !strings.HasPrefix(version, "HTTP/") {
		return 0, 0, false
	}
	numbers := strings.Split(version[len("HTTP/"):], ".")
	if len(numbers) != 2 {
		return 0, 0, false
	}
	values := [2]int{}
	for i, n := range numbers {
		if n == "" || len(n) > 10 || strings.TrimLeft(n, "0123456789") != "" {
			return 0, 0, false
		}
		values[i], _ = strconv.Atoi(n)
	}
	return values[0], values[1], true
}

func (c *conn) readHeaders(req *request) bool {
	inBody := false // a line that is no header ends the headers; the rest is not looked at
	for count := 0; ; count++ {
		raw, err := c.readLine()
		if len(raw) > maxLine {
			c.sendError(req, 431, "Line too long", "got more than 65536 bytes when reading header line")
			return false
		}
		if count >= maxHeaders {
			c.sendError(req, 431, "Too many headers", "got more than 100 headers")
			return false
		}
		if err != nil && len(raw) == 0 || string(raw) == "\r\n" || string(raw) == "\n" {
			break
		}
		line := strings.TrimRight(latin1(raw), "\r\n")
		switch {
		case inBody || line == "":
		case (line[0] == ' ' || line[0] == '\t') && len(req.headers) > 0:
			req.headers[len(req.headers)-1].value += "\r\n" + line
		case isHeaderLine(line):
			name, value, _ := strings.Cut(line, ":")
			req.headers = append(req.headers, header{name, strings.TrimLeft(value, " \t")})
		default:
			inBody = true
		}
	}
	connection, _ := req.Header("Connection")
	switch strings.ToLower(connection) {
	case "close":
		req.closeAfter = true
	case "keep-alive":
		req.closeAfter = false
	}
	return true
}

// isHeaderLine: a name of printable ASCII characters other than ':', then ':'.
func isHeaderLine(line string) bool {
	for i := 0; i < len(line); i++ {
		switch c := line[i]; {
		case c == ':':
			return true
		case c < 0x21 || c > 0x7e:
			return false
		}
	}
	return false
}

// readBody reads Content-Length bytes, always, so that a kept connection
// stays in step; the body must be UTF-8.
func (c *conn) readBody(req *request) bool {
	length := int64(0)
	if text, _ := req.Header("Content-Length"); text != "" {
		n, ok := parseInteger(text)
		if !ok {
			fmt.Fprintln(os.Stderr, "sms stand-in: Content-Length is not a number")
			return false
		}
		if n.IsInt64() {
			length = n.Int64()
		} else if n.Sign() > 0 {
			return false
		}
	}
	if length <= 0 {
		return true
	}
	body := make([]byte, 0, minInt64(length, 1<<20))
	for int64(len(body)) < length {
		chunk := make([]byte, minInt64(length-int64(len(body)), 64<<10))
		n, err := io.ReadFull(c.in, chunk)
		body = append(body, chunk[:n]...)
		if err != nil {
			break
		}
	}
	if !utf8.Valid(body) {
		fmt.Fprintln(os.Stderr, "sms stand-in: a request body is not UTF-8")
		return false
	}
	req.body = string(body)
	return true
}

func minInt64(a, b int64) int64 {
	if a < b {
		return a
	}
	return b
}

func (c *conn) dispatch(state *State, req *request) error {
	switch req.method {
	case "GET", "POST":
		if !c.readBody(req) {
			return errAbandon
		}
		if req.method == "GET" {
			return c.onGet(state, req)
		}
		return c.onPost(state, req)
	}
	return c.sendError(req, 501, "Unsupported method ("+quoteText(req.method)+")", "")
}

// reply writes a JSON answer, head and body, in one write.
func (c *conn) reply(req *request, status int64, body []byte) error {
	out := c.answerBuffer[:0]
	out = append(out, "HTTP/1.1 "...)
	out = strconv.AppendInt(out, status, 10)
	out = append(out, ' ')
	out = append(out, reasons[status]...)
	out = append(out, "\r\nServer: "+serverName+"\r\nDate: "...)
	out = time.Now().UTC().AppendFormat(out, dateFormat)
	out = append(out, "\r\nContent-Type: application/json;charset=utf-8\r\nContent-Length: "...)
	out = strconv.AppendInt(out, int64(len(body)), 10)
	if req.closeAfter {
		out = append(out, "\r\nConnection: close"...)
	} else if req.version == "HTTP/1.0" {
		out = append(out, "\r\nConnection: keep-alive"...)
	}
	out = append(out, "\r\n\r\n"...)
	out = append(out, body...)
	c.answerBuffer = out
	_, err := c.Write(out)
	return err
}

// replyJSON answers with an object's JSON text.
func (c *conn) replyJSON(req *request, status int64, o *Object) error {
	return c.reply(req, status, AppendJSONObject(nil, o))
}

// sendError answers a request the server cannot take with a short HTML
// page, and ends the connection.
func (c *conn) sendError(req *request, status int64, message, explain string) error {
	req.closeAfter = true
	if message == "" {
		message = reasons[status]
	}
	if explain == "" {
		explain = explanations[status]
	}
	page := fmt.Sprintf(errorPage, status, escapeHTML(message), status, escapeHTML(explain))
	head := fmt.Sprintf("HTTP/1.1 %d %s\r\nServer: %s\r\nDate: %s\r\nConnection: close\r\n"+
		"Content-Type: text/html;charset=utf-8\r\nContent-Length: %d\r\n\r\n",
		status, message, serverName, time.Now().UTC().Format(dateFormat), len(page))
	if req.version == "HTTP/0.9" {
		head = ""
	}
	_, err := c.Write([]byte(head + page))
	if err == nil {
		err = errAbandon
	}
	return err
}

// escapeHTML escapes what would end a text in a page: & < >.
func escapeHTML(text string) string {
	return strings.NewReplacer("&", "&amp;", "<", "&lt;", ">", "&gt;").Replace(text)
}

const errorPage = `<!DOCTYPE HTML>
<html lang="en">
    <head>
        <meta charset="utf-8">
        <title>Error response</title>
    </head>
    <body>
        <h1>Error response</h1>
        <p>Error code: %d</p>
        <p>Message: %s.</p>
        <p>Error code explanation: %d - %s.</p>
    </body>
</html>
`

var explanations = map[int64]string{
	400: "Bad request syntax or unsupported method",
	414: "URI is too long",
	431: "The server is unwilling to process the request because its header fields are too large",
	501: "Server does not support this operation",
	505: "Cannot fulfill request",
}

var reasons = map[int64]string{
	100: "Continue", 101: "Switching Protocols", 102: "Processing", 103: "Early Hints",
	200: "OK", 201: "Created", 202: "Accepted", 203: "Non-Authoritative Information", 204: "No Content",
	205: "Reset Content", 206: "Partial Content", 207: "Multi-Status", 208: "Already Reported", 226: "IM Used",
	300: "Multiple Choices", 301: "Moved Permanently", 302: "Found", 303: "See Other", 304: "Not Modified",
	305: "Use Proxy", 307: "Temporary Redirect", 308: "Permanent Redirect",
	400: "Bad Request", 401: "Unauthorized", 402: "Payment Required", 403: "Forbidden", 404: "Not Found",
	405: "Method Not Allowed", 406: "Not Acceptable", 407: "Proxy Authentication Required",
	408: "Request Timeout", 409: "Conflict", 410: "Gone", 411: "Length Required", 412: "Precondition Failed",
	413: "Request Entity Too Large", 414: "Request-URI Too Long", 415: "Unsupported Media Type",
	416: "Requested Range Not Satisfiable", 417: "Expectation Failed", 418: "I'm a Teapot",
	421: "Misdirected Request", 422: "Unprocessable Entity", 423: "Locked", 424: "Failed Dependency",
	425: "Too Early", 426: "Upgrade Required", 428: "Precondition Required", 429: "Too Many Requests",
	431: "Request Header Fields Too Large", 451: "Unavailable For Legal Reasons",
	500: "Internal Server Error", 501: "Not Implemented", 502: "Bad Gateway", 503: "Service Unavailable",
	504: "Gateway Timeout", 505: "HTTP Version Not Supported", 506: "Variant Also Negotiates",
	507: "Insufficient Storage", 508: "Loop Detected", 510: "Not Extended",
	511: "Network Authentication Required",
}
