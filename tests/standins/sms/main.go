// sms-standin: a stand-in for the SMS provider's SendSms endpoint, for tests
// and demos.
//
// It checks every request on its own terms (form encoding, the fixed common
// parameters, the timestamp and nonce, and the signature, recomputed here
// with HMAC-SHA1), records it, and answers the way the provider does:
//
//	ok       200 {"Code": "OK", "Message": "OK", "BizId": ..., "RequestId": ...}
//	refuse   200 {"Code": <code>, "Message": <message>, "RequestId": ...}   (a business refusal)
//	status   <status> {"RequestId", "HostId", "Code", "Message", "Recommend"} (a gateway refusal)
//
// A request that fails the checks gets the gateway's own refusal whatever
// the mode: 400 SignatureDoesNotMatch, 404 InvalidAccessKeyId.NotFound, 400
// MissingPhoneNumbers, 400 InvalidParameter (and the problem list is
// recorded), 200 isv.MOBILE_COUNT_OVER_LIMIT for more than 1,000 numbers in
// one request.
//
// Two counted, transient failures come on top of the mode, for retry tests:
// drop N (the next N requests are read and checked, then the connection is
// closed without an answer) and throttle N (the next N requests that pass
// the checks get the API gateway's flow-control refusal, 400
// Throttling.User); then the stand-in answers by its mode again. Every reply
// goes out in one write on a kept (HTTP/1.1) connection; each connection has
// its own goroutine. Control routes and their members: README.md beside this
// file. Secrets are never printed or recorded.
package main

import (
	"fmt"
	"math/big"
	"net"
	"os"
	"os/signal"
	"path/filepath"
	"strconv"
	"strings"
	"syscall"
)

type options struct {
	host, mode, code, message, record string
	port, status                      *big.Int
	keys                              map[string]string
}

const usage = `usage: %[1]s [-h] [--host HOST] --port PORT [--key KEY] [--mode {ok,refuse,status}]
       %[2]s [--status STATUS] [--code CODE] [--message MESSAGE] [--record RECORD]
`

const help = `
A stand-in for the SMS provider's SendSms endpoint, for tests and demos.

options:
  -h, --help            show this help message and exit
  --host HOST           the address to listen on (127.0.0.1)
  --port PORT           the port to listen on; 0 picks a free one
  --key KEY             ID:SECRET of an accepted key pair (repeatable)
  --mode {ok,refuse,status}
                        how requests that pass the checks are answered (ok)
  --status STATUS       the HTTP status of the status mode (400)
  --code CODE           the Code of the refuse and status modes
  --message MESSAGE     the Message of the refuse and status modes
  --record RECORD       append each request (JSON per line) to this file

Control: POST /__mode, GET /__requests, GET /__stats, POST /__reset
(tests/standins/sms/README.md).
`

var optionNames = []string{"--help", "--host", "--port", "--key", "--mode", "--status", "--code", "--message",
	"--record"}

func prog() string { return filepath.Base(os.Args[0]) }

// fail ends the start with the usage and a line naming what was wrong.
func fail(format string, args ...interface{}) {
	p := prog()
	fmt.Fprintf(os.Stderr, usage, p, strings.Repeat(" ", len(p)))
	fmt.Fprintf(os.Stderr, "%s: error: %s\n", p, fmt.Sprintf(format, args...))
	os.Exit(2)
}

// optionName resolves an option or an unambiguous beginning of one.
func optionName(arg string) string {
	if arg == "-h" {
		return "--help"
	}
	var matches []string
	for _, name := range optionNames {
		if name == arg {
			return name
		}
		if len(arg) > 2 && strings.HasPrefix(name, arg) {
			matches = append(matches, name)
		}
	}
	switch len(matches) {
	case 1:
		return matches[0]
	case 0:
		fail("unrecognized arguments: %s", arg)
	}
	fail("ambiguous option: %s could match %s", arg, strings.Join(matches, ", "))
	return ""
}

func looksLikeNumber(arg string) bool {
	_, err := strconv.ParseFloat(arg, 64)
	return err == nil
}

func parseOptions(args []string) *options {
	opts := &options{host: "127.0.0.1", mode: "ok", status: big.NewInt(400), code: "isv.BUSINESS_LIMIT_CONTROL",
		message: "触发分钟级流控Permits:1", keys: map[string]string{}}
	for i := 0; i < len(args); i++ {
		arg := args[i]
		if !strings.HasPrefix(arg, "-") || arg == "-" || looksLikeNumber(arg) {
			fail("unrecognized arguments: %s", strings.Join(args[i:], " "))
		}
		name, value, inline := strings.Cut(arg, "=")
		name = optionName(name)
		if name == "--help" {
			fmt.Printf(usage, prog(), strings.Repeat(" ", len(prog())))
			fmt.Print(help)
			os.Exit(0)
		}
		if !inline {
			if i+1 >= len(args) || strings.HasPrefix(args[i+1], "-") && !looksLikeNumber(args[i+1]) {
				fail("argument %s: expected one argument", name)
			}
			i++
			value = args[i]
		}
		opts.set(name, value)
	}
	if opts.port == nil {
		fail("the following arguments are required: --port")
	}
	return opts
}

func (opts *options) set(name, value string) {
	switch name {
	case "--host":
		opts.host = value
	case "--port", "--status":
		n, ok := parseInteger(value)
		if !ok {
			fail("argument %s: invalid int value: %s", name, quoteText(value))
		}
		if name == "--port" {
			opts.port = n
		} else {
			opts.status = n
		}
	case "--key":
		id, secret, found := strings.Cut(value, ":")
		if !found {
			fail("argument --key: wants ID:SECRET") // the value itself may be a secret
		}
		opts.keys[id] = secret
	case "--mode":
		if value != "ok" && value != "refuse" && value != "status" {
			fail("argument --mode: invalid choice: %s (choose from 'ok', 'refuse', 'status')", quoteText(value))
		}
		opts.mode = value
	case "--code":
		opts.code = value
	case "--message":
		opts.message = value
	case "--record":
		opts.record = value
	}
}

func main() {
	opts := parseOptions(os.Args[1:])
	if !opts.port.IsInt64() || opts.port.Int64() < 0 || opts.port.Int64() > 65535 {
		fmt.Fprintln(os.Stderr, "sms stand-in: --port must be 0-65535")
		os.Exit(1)
	}
	listener, err := net.Listen("tcp4", net.JoinHostPort(opts.host, opts.port.String()))
	if err != nil {
		fmt.Fprintln(os.Stderr, "sms stand-in:", err)
		os.Exit(1)
	}
	state := NewState(opts)
	port := listener.Addr().(*net.TCPAddr).Port
	fmt.Printf("sms stand-in listening on http://%s:%d/\n", opts.host, port)
	interrupt := make(chan os.Signal, 1)
	signal.Notify(interrupt, syscall.SIGINT)
	go func() {
		<-interrupt
		os.Exit(0)
	}()
	serve(listener, state)
}
