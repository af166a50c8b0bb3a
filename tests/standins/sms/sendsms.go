package main

// SendSms as the provider's gateway checks and answers it, the counted
// transient failures and the control routes.

import (
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha1"
	"encoding/base64"
	"encoding/hex"
	"errors"
	"fmt"
	"math"
	"math/big"
	"os"
	"regexp"
	"sort"
	"strings"
	"sync"
	"time"
)

const maxNumbers = 1000 // numbers one request may carry

// The fixed common parameters, in the order their problems are listed.
var common = []struct{ name, value string }{
	{"Action", "SendSms"}, {"Format", "JSON"}, {"RegionId", "cn-hangzhou"}, {"SignatureMethod", "HMAC-SHA1"},
	{"SignatureVersion", "1.0"}, {"Version", "2017-05-25"},
}

var business = []string{"PhoneNumbers", "SignName", "TemplateCode", "TemplateParam"} // sorted

var allowed = func() map[string]bool {
	names := map[string]bool{"AccessKeyId": true, "SignatureNonce": true, "Timestamp": true, "Signature": true}
	for _, p := range common {
		names[p.name] = true
	}
	for _, name := range business {
		names[name] = true
	}
	return names
}()

// A digit is any decimal digit, and the text may end in one newline.
var (
	timestampPattern = regexp.MustCompile(`^\p{Nd}{4}-\p{Nd}{2}-\p{Nd}{2}T\p{Nd}{2}:\p{Nd}{2}:\p{Nd}{2}Z\n?\z`)
	noncePattern     = regexp.MustCompile(`^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\n?\z`)
)

var counters = []string{"drop", "throttle"}

type outcomeCounts struct{ accepted, refused, dropped int64 }

func (c *outcomeCounts) add(outcome string) {
	switch outcome {
	case "accepted":
		c.accepted++
	case "refused":
		c.refused++
	default:
		c.dropped++
	}
}

func (c *outcomeCounts) object() *Object {
	o := NewObject()
	o.Set("accepted", Int(c.accepted))
	o.Set("refused", Int(c.refused))
	o.Set("dropped", Int(c.dropped))
	return o
}

// countTable counts outcomes per text, in the order the texts first came.
type countTable struct {
	order []string
	rows  map[string]*outcomeCounts
}

func newCountTable() *countTable { return &countTable{rows: map[string]*outcomeCounts{}} }

func (t *countTable) add(key, outcome string) {
	row, ok := t.rows[key]
	if !ok {
		row = &outcomeCounts{}
		t.rows[key] = row
		t.order = append(t.order, key)
	}
	row.add(outcome)
}

func (t *countTable) object() *Object {
	o := NewObject()
	for _, key := range t.order {
		o.Set(key, ObjectValue(t.rows[key].object()))
	}
	return o
}

// State is what all connections share. Every field is guarded by mu.
type State struct {
	mu         sync.Mutex
	keys       map[string]string // access key id -> secret; never printed
	mode       *Object
	requests   [][]byte // the recorded requests' JSON texts, oldest first
	nonces     map[string]bool
	recordFile string
	inFlight   int64

	requestsSeen, throttled, connections int64
	outcomes                             outcomeCounts
	byTemplate, byPhones                 *countTable
}

func NewState(opts *options) *State {
	s := &State{keys: opts.keys, mode: NewObject(), nonces: map[string]bool{}, recordFile: opts.record}
	s.mode.Set("mode", String(opts.mode))
	s.mode.Set("status", BigInt(opts.status))
	s.mode.Set("code", String(opts.code))
	s.mode.Set("message", String(opts.message))
	s.mode.Set("delay", Int(0))
	s.mode.Set("drop", Int(0))
	s.mode.Set("throttle", Int(0))
	s.forget()
	return s
}

func (s *State) forget() {
	s.requestsSeen, s.throttled, s.connections, s.outcomes = 0, 0, 0, outcomeCounts{}
	s.byTemplate, s.byPhones = newCountTable(), newCountTable()
}

// take uses up one of a counted failure; true when there was one left.
func (s *State) take(counter string) bool {
	v, _ := s.mode.Get(counter)
	left, ok := v.Count()
	if !ok || left.Sign() <= 0 {
		return false
	}
	s.mode.Set(counter, BigInt(new(big.Int).Sub(left, big.NewInt(1))))
	return true
}

func (s *State) count(params *Object, outcome string, throttled bool) {
	s.requestsSeen++
	s.outcomes.add(outcome)
	if throttled {
		s.throttled++
	}
	if tp, ok := params.Get("TemplateParam"); ok {
		s.byTemplate.add(tp.text, outcome)
	}
	if phones, ok := params.Get("PhoneNumbers"); ok {
		s.byPhones.add(phones.text, outcome)
	}
}

func (s *State) stats() *Object {
	totals := NewObject()
	totals.Set("requests", Int(s.requestsSeen))
	totals.Set("throttled", Int(s.throttled))
	totals.Set("connections", Int(s.connections))
	totals.Set("accepted", Int(s.outcomes.accepted))
	totals.Set("refused", Int(s.outcomes.refused))
	totals.Set("dropped", Int(s.outcomes.dropped))
	totals.Set("inFlight", Int(s.inFlight))
	o := NewObject()
	o.Set("totals", ObjectValue(totals))
	o.Set("byTemplateParam", ObjectValue(s.byTemplate.object()))
	o.Set("byPhoneNumbers", ObjectValue(s.byPhones.object()))
	return o
}

func notFound() *Object {
	o := NewObject()
	o.Set("Code", String("NotFound"))
	o.Set("Message", String("unknown path"))
	return o
}

func (c *conn) onGet(s *State, req *request) error {
	switch req.path {
	case "/__requests":
		s.mu.Lock()
		body := []byte{'['}
		for i, entry := range s.requests {
			if i > 0 {
				body = append(body, ", "...)
			}
			body = append(body, entry...)
		}
		s.mu.Unlock()
		return c.reply(req, 200, append(body, ']'))
	case "/__stats":
		s.mu.Lock()
		body := AppendJSONObject(nil, s.stats())
		s.mu.Unlock()
		return c.reply(req, 200, body)
	}
	return c.replyJSON(req, 404, notFound())
}

func (c *conn) onPost(s *State, req *request) error {
	switch req.path {
	case "/__mode":
		update, err := modeUpdate(req.body)
		if err != nil {
			o := NewObject()
			o.Set("Code", String("InvalidMode"))
			o.Set("Message", String(err.Error()))
			return c.replyJSON(req, 400, o)
		}
		s.mu.Lock()
		for _, key := range update.Keys() {
			v, _ := update.Get(key)
			s.mode.Set(key, v)
		}
		body := AppendJSONObject(nil, s.mode)
		s.mu.Unlock()
		return c.reply(req, 200, body)
	case "/__reset":
		s.mu.Lock()
		s.requests, s.nonces = nil, map[string]bool{}
		s.forget()
		s.mu.Unlock()
		return c.reply(req, 200, []byte("{}"))
	case "/":
	default:
		return c.replyJSON(req, 404, notFound())
	}
	s.mu.Lock()
	s.inFlight++
	if !c.carriedSend {
		c.carriedSend = true
		s.connections++
	}
	s.mu.Unlock()
	defer func() {
		s.mu.Lock()
		s.inFlight--
		s.mu.Unlock()
	}()
	return c.sendSms(s, req)
}

// modeUpdate checks the members of a POST /__mode body.
func modeUpdate(body string) (*Object, error) {
	if body == "" {
		body = "{}"
	}
	v, err := ParseJSON(body)
	if err != nil {
		return nil, err
	}
	if v.kind != kindObject {
		return nil, errors.New("the body must be a JSON object")
	}
	for _, name := range counters {
		if n, present := v.obj.Get(name); present {
			if count, ok := n.Count(); !ok || count.Sign() < 0 {
				return nil, errors.New(name + " must be a count, 0 or more")
			}
		}
	}
	if d, present := v.obj.Get("delay"); present {
		if seconds, ok := d.Number(); !ok || seconds < 0 {
			return nil, errors.New("delay must be seconds, 0 or more")
		}
	}
	return v.obj, nil
}

// parseForm reads the form body; every pair must be in canonical
// percent-encoding. A repeated parameter keeps its first place and its
// last value.
func parseForm(body string) (params *Object, problems []string) {
	params = NewObject()
	if body == "" {
		return params, nil
	}
	for _, piece := range strings.Split(body, "&") {
		name, value, found := strings.Cut(piece, "=")
		if !found {
			problems = append(problems, "pair without '=': "+quoteText(piece))
			continue
		}
		decodedName, okName := percentDecode(name)
		decodedValue, okValue := percentDecode(value)
		if !okName || !okValue {
			problems = append(problems, "not UTF-8 once decoded: "+name)
			continue
		}
		if percentEncode(decodedName) != name || percentEncode(decodedValue) != value {
			problems = append(problems, "not canonically encoded: "+name)
		}
		if _, seen := params.Get(decodedName); seen {
			problems = append(problems, "repeated parameter: "+decodedName)
		}
		params.Set(decodedName, String(decodedValue))
	}
	return params, problems
}

func signature(params *Object, secret string) string {
	names := make([]string, 0, len(params.Keys()))
	for _, name := range params.Keys() {
		if name != "Signature" {
			names = append(names, name)
		}
	}
	sort.Strings(names)
	var canonical strings.Builder
	for i, name := range names {
		if i > 0 {
			canonical.WriteByte('&')
		}
		v, _ := params.Get(name)
		canonical.WriteString(percentEncode(name) + "=" + percentEncode(v.text))
	}
	mac := hmac.New(sha1.New, []byte(secret+"&"))
	mac.Write([]byte("POST&" + percentEncode("/") + "&" + percentEncode(canonical.String())))
	return base64.StdEncoding.EncodeToString(mac.Sum(nil))
}

// refusal is the gateway's answer to a request that fails its checks.
type refusal struct {
	status  int64
	code    Value
	message Value
}

func refuse(status int64, code, message string) *refusal {
	return &refusal{status, String(code), String(message)}
}

func param(params *Object, name string) (string, bool) {
	v, ok := params.Get(name)
	return v.text, ok
}

func quoteParam(params *Object, name string) string {
	if v, ok := params.Get(name); ok {
		return quoteText(v.text)
	}
	return "None"
}

// check runs the gateway's checks, adding to problems; nil when the request
// passes them. Called with s.mu held.
func (s *State) check(req *request, params *Object, problems *[]string) (*refusal, error) {
	contentType, _ := req.Header("Content-Type")
	if !strings.HasPrefix(contentType, "application/x-www-form-urlencoded") {
		*problems = append(*problems, "Content-Type is "+quoteText(contentType))
	}
	for _, p := range common {
		if v, ok := param(params, p.name); !ok || v != p.value {
			*problems = append(*problems, p.name+" is "+quoteParam(params, p.name)+", want "+quoteText(p.value))
		}
	}
	var unexpected []string
	for _, name := range params.Keys() {
		if !allowed[name] {
			unexpected = append(unexpected, name)
		}
	}
	sort.Strings(unexpected)
	for _, name := range unexpected {
		*problems = append(*problems, "unexpected parameter "+name)
	}
	for _, name := range business {
		if _, ok := params.Get(name); !ok {
			*problems = append(*problems, "missing parameter "+name)
		}
	}
	if timestamp, _ := param(params, "Timestamp"); !timestampPattern.MatchString(timestamp) {
		*problems = append(*problems, "Timestamp is not YYYY-MM-DDThh:mm:ssZ")
	}
	nonce, _ := param(params, "SignatureNonce")
	if !noncePattern.MatchString(nonce) {
		*problems = append(*problems, "SignatureNonce is not a UUID")
	} else if s.nonces[nonce] {
		*problems = append(*problems, "SignatureNonce was used before")
	}
	s.nonces[nonce] = true
	if len(*problems) > 0 {
		return refuse(400, "InvalidParameter", strings.Join(*problems, "; ")), nil
	}
	return s.checkKey(params, problems)
}

func (s *State) checkKey(params *Object, problems *[]string) (*refusal, error) {
	keyID, _ := param(params, "AccessKeyId")
	if keyID == "" {
		return refuse(400, "MissingAccessKeyId", "AccessKeyId is mandatory for this action."), nil
	}
	secret, known := s.keys[keyID]
	if !known {
		return refuse(404, "InvalidAccessKeyId.NotFound", "Specified access key is not found."), nil
	}
	sent, _ := param(params, "Signature")
	if !isASCII(sent) {
		return nil, errors.New("a Signature with non-ASCII characters cannot be compared")
	}
	if !hmac.Equal([]byte(sent), []byte(signature(params, secret))) {
		*problems = append(*problems, "signature does not match")
		return refuse(400, "SignatureDoesNotMatch", "Specified signature is not matched with our calculation."), nil
	}
	phones, _ := param(params, "PhoneNumbers")
	if phones == "" {
		return refuse(400, "MissingPhoneNumbers", "PhoneNumbers is mandatory for this action."), nil
	}
	if strings.Count(phones, ",")+1 > maxNumbers {
		return refuse(200, "isv.MOBILE_COUNT_OVER_LIMIT", fmt.Sprintf("More than %d numbers in one request.", maxNumbers)), nil
	}
	return nil, nil
}

func isASCII(text string) bool {
	for i := 0; i < len(text); i++ {
		if text[i] >= 0x80 {
			return false
		}
	}
	return true
}

func requestID() string {
	var b [16]byte
	_, _ = rand.Read(b[:])
	b[6] = b[6]&0x0f | 0x40
	b[8] = b[8]&0x3f | 0x80
	h := strings.ToUpper(hex.EncodeToString(b[:]))
	return h[0:8] + "-" + h[8:12] + "-" + h[12:16] + "-" + h[16:20] + "-" + h[20:]
}

// decision is what became of one SendSms request.
type decision struct {
	dropped, throttled bool
	refusal            *refusal
	mode               Value
	status             Value
	code, message      Value
	delay              time.Duration
}

// sendSms checks, records and answers one SendSms request. The counted
// failures belong to the requests in the order they arrive, whatever their
// delay.
func (c *conn) sendSms(s *State, req *request) error {
	params, problems := parseForm(req.body)
	id := requestID()
	s.mu.Lock()
	d, err := s.decide(req, params, &problems)
	s.mu.Unlock()
	if err != nil {
		return err
	}
	time.Sleep(d.delay) // a slow provider, for time-limit tests
	s.mu.Lock()
	status, code, message, err := d.answer()
	if err == nil {
		err = s.record(params, problems, d, status, code)
	}
	s.mu.Unlock()
	if err != nil {
		return err
	}
	if d.dropped {
		return errAbandon // the connection closes with no answer
	}
	return c.reply(req, status, answerBody(status, code, message, id))
}

// decide runs the checks and takes the counted failures; s.mu held.
func (s *State) decide(req *request, params *Object, problems *[]string) (decision, error) {
	var d decision
	var err error
	if d.refusal, err = s.check(req, params, problems); err != nil {
		return d, err
	}
	d.mode, _ = s.mode.Get("mode")
	d.status, _ = s.mode.Get("status")
	d.code, _ = s.mode.Get("code")
	d.message, _ = s.mode.Get("message")
	delay, _ := s.mode.Get("delay")
	seconds, _ := delay.Number()
	d.delay = time.Duration(math.Min(seconds, 1e6) * float64(time.Second))
	d.dropped = s.take("drop")
	d.throttled = !d.dropped && d.refusal == nil && s.take("throttle")
	return d, nil
}

// answer is the status, code and message a request gets.
func (d *decision) answer() (int64, Value, Value, error) {
	switch {
	case d.dropped:
		return 0, Null(), Null(), nil
	case d.refusal != nil:
		return d.refusal.status, d.refusal.code, d.refusal.message, nil
	case d.throttled:
		return 400, String("Throttling.User"), String("Request was denied due to user flow control."), nil
	case d.mode.IsString("refuse"):
		return 200, d.code, d.message, nil
	case d.mode.IsString("status"):
		status, err := statusOf(d.status)
		return status, d.code, d.message, err
	}
	return 200, String("OK"), String("OK"), nil
}

// statusOf reads the mode's status as a whole number: an integer, a number
// cut to its integer part, a boolean or a text of digits.
func statusOf(v Value) (int64, error) {
	bad := errors.New("the mode's status is not an HTTP status: " + v.literal())
	switch v.kind {
	case kindFloat:
		if math.IsNaN(v.float) || math.Abs(v.float) >= 1<<62 {
			return 0, bad
		}
		return int64(v.float), nil
	case kindString:
		n, ok := parseInteger(v.text)
		if !ok || !n.IsInt64() {
			return 0, bad
		}
		return n.Int64(), nil
	}
	n, ok := v.Count()
	if !ok || !n.IsInt64() {
		return 0, bad
	}
	return n.Int64(), nil
}

// record keeps the request for /__requests, counts it and appends it to the
// record file; s.mu held.
func (s *State) record(params *Object, problems []string, d decision, status int64, code Value) error {
	entry := NewObject()
	entry.Set("params", ObjectValue(params))
	items := make([]Value, len(problems))
	for i, p := range problems {
		items[i] = String(p)
	}
	entry.Set("problems", Array(items))
	outcome := "refused"
	if d.dropped {
		entry.Set("answer", Null())
		entry.Set("code", Null())
		entry.Set("dropped", Bool(true))
		outcome = "dropped"
	} else {
		entry.Set("answer", Int(status))
		entry.Set("code", code)
		if status == 200 && code.IsString("OK") {
			outcome = "accepted"
		}
	}
	text := AppendJSONObject(nil, entry)
	s.requests = append(s.requests, text)
	s.count(params, outcome, d.throttled)
	if s.recordFile == "" {
		return nil
	}
	f, err := os.OpenFile(s.recordFile, os.O_WRONLY|os.O_APPEND|os.O_CREATE, 0o644)
	if err != nil {
		return err
	}
	_, err = f.Write(append(text, '\n'))
	if closeErr := f.Close(); err == nil {
		err = closeErr
	}
	return err
}

func answerBody(status int64, code, message Value, id string) []byte {
	o := NewObject()
	switch {
	case status == 200 && code.IsString("OK"):
		o.Set("Code", String("OK"))
		o.Set("Message", String("OK"))
		o.Set("BizId", String("900619746936498440^0"))
		o.Set("RequestId", String(id))
	case status == 200:
		o.Set("Code", code)
		o.Set("Message", message)
		o.Set("RequestId", String(id))
	default:
		o.Set("RequestId", String(id))
		o.Set("HostId", String("dysmsapi.aliyuncs.com"))
		o.Set("Code", code)
		o.Set("Message", message)
		o.Set("Recommend", String("https://next.api.aliyun.com/troubleshoot?q="+code.Text()+"&product=Dysmsapi"))
	}
	return AppendJSONObject(nil, o)
}
