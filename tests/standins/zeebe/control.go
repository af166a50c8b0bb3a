package main

// The HTTP control interface: enqueue jobs, read what happened, inject
// faults, require OAuth tokens and issue them. README.md lists the routes.

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"strconv"
	"strings"
)

var rpcs = []string{"ActivateJobs", "CompleteJob", "FailJob", "Topology"}

// fault is an injected fault, as GET /faults shows it.
type fault struct {
	Rpc     string          `json:"rpc"`
	Code    int             `json:"code"`
	Message json.RawMessage `json:"message,omitempty"`
	Count   jsNumber        `json:"count"`
	DelayMs jsNumber        `json:"delayMs"`
	JobKey  *string         `json:"jobKey,omitempty"`
	Apply   bool            `json:"apply,omitempty"`
}

func (f *fault) details() string {
	if truthy(f.Message) {
		return toText(f.Message)
	}
	return "injected by the stand-in"
}

// takeFault uses the first fault that matches a call (faults with a job key
// match only the commands for that key) and counts it down.
func (g *gateway) takeFault(rpc string, jobKey *string) *fault {
	for i, f := range g.faults {
		if f.Rpc != rpc && f.Rpc != "*" {
			continue
		}
		if f.JobKey != nil && (jobKey == nil || *f.JobKey != *jobKey) {
			continue
		}
		f.Count--
		if f.Count <= 0 {
			g.faults = append(g.faults[:i:i], g.faults[i+1:]...)
		}
		return f
	}
	return nil
}

func parseFault(body object) (*fault, error) {
	rpc := "*"
	if truthy(body["rpc"]) {
		if !isRPC(body["rpc"]) {
			return nil, fmt.Errorf("Error: rpc must be '*' or one of %s", strings.Join(rpcs, ", "))
		}
		rpc = toText(body["rpc"])
	}
	code := numberOr(body["code"], 0)
	if (truthy(body["code"]) && !isNumber(body["code"])) || code != float64(int(code)) || code < 0 || code > 16 {
		return nil, fmt.Errorf("Error: code must be a gRPC status code, 0 to 16")
	}
	f := &fault{Rpc: rpc, Code: int(code), Message: body["message"],
		Count: jsNumber(numberOr(body["count"], 1)), DelayMs: jsNumber(numberOr(body["delayMs"], 0))}
	if body["jobKey"] != nil {
		key, err := toKey(body["jobKey"])
		if err != nil {
			return nil, err
		}
		f.JobKey = &key
	}
	f.Apply = truthy(body["apply"])
	return f, nil
}

func isRPC(raw json.RawMessage) bool {
	name, ok := asString(raw)
	if !ok {
		return false
	}
	if name == "*" {
		return true
	}
	for _, r := range rpcs {
		if r == name {
			return true
		}
	}
	return false
}

func isNumber(raw json.RawMessage) bool {
	var v interface{}
	if raw == nil || json.Unmarshal(raw, &v) != nil {
		return false
	}
	_, ok := v.(float64)
	return ok
}

// authState is whether calls need a token, and the tokens issued.
type authState struct {
	required     bool
	tokens       map[string]bool
	issued       int
	expiresIn    json.RawMessage
	clientID     json.RawMessage
	clientSecret json.RawMessage
	requests     []tokenRequest // recorded without the secret
}

type tokenRequest struct {
	GrantType     *string `json:"grant_type"`
	ClientID      *string `json:"client_id"`
	Audience      *string `json:"audience"`
	Scope         *string `json:"scope"`
	SecretMatches bool    `json:"secretMatches"`
}

func newAuthState() authState {
	return authState{tokens: map[string]bool{},
		expiresIn: json.RawMessage("3600"), clientID: json.RawMessage(`""`),
		clientSecret: json.RawMessage(`""`), requests: []tokenRequest{}}
}

// sameAs: whether a form field (nil when absent) is strictly equal to a
// configured value (absent matches only null).
func sameAs(field *string, configured json.RawMessage) bool {
	if field == nil {
		return isNull(configured)
	}
	s, ok := asString(configured)
	return ok && s == *field
}

func formField(form url.Values, name string) *string {
	values, ok := form[name]
	if !ok || len(values) == 0 {
		return nil
	}
	return &values[0]
}

func (g *gateway) issueToken(body string) (int, interface{}) {
	form, _ := url.ParseQuery(strings.TrimPrefix(body, "?"))
	a := &g.auth
	clientID, secret := formField(form, "client_id"), formField(form, "client_secret")
	a.requests = append(a.requests, tokenRequest{
		GrantType: formField(form, "grant_type"), ClientID: clientID,
		Audience: formField(form, "audience"), Scope: formField(form, "scope"),
		SecretMatches: sameAs(secret, a.clientSecret),
	})
	if !sameAs(clientID, a.clientID) || !sameAs(secret, a.clientSecret) {
		return http.StatusUnauthorized, map[string]string{"error": "invalid_client"}
	}
	a.issued++
	token := fmt.Sprintf("token-%d", a.issued)
	a.tokens[token] = true
	return http.StatusOK, struct {
		AccessToken string          `json:"access_token"`
		TokenType   string          `json:"token_type"`
		ExpiresIn   json.RawMessage `json:"expires_in"`
	}{token, "Bearer", a.expiresIn}
}

func (g *gateway) setAuth(body object) {
	a := &g.auth
	if body["required"] != nil {
		a.required = truthy(body["required"])
	}
	if body["expiresIn"] != nil {
		a.expiresIn = body["expiresIn"]
	}
	if body["clientId"] != nil {
		a.clientID = body["clientId"]
	}
	if body["clientSecret"] != nil {
		a.clientSecret = body["clientSecret"]
	}
	if truthy(body["revoke"]) {
		a.tokens = map[string]bool{}
	}
}

type orderedRecords struct {
	keys    []string
	records map[string]*jobRecord
}

// MarshalJSON lists the records in the order their jobs were enqueued.
func (o orderedRecords) MarshalJSON() ([]byte, error) {
	var out bytes.Buffer
	out.WriteByte('{')
	for i, key := range o.keys {
		if i > 0 {
			out.WriteByte(',')
		}
		text, err := json.Marshal(o.records[key])
		if err != nil {
			return nil, err
		}
		fmt.Fprintf(&out, "%q:", key)
		out.Write(text)
	}
	out.WriteByte('}')
	return out.Bytes(), nil
}

func (g *gateway) stats() interface{} {
	fails := 0
	for _, rec := range g.records {
		fails += len(rec.Fails)
	}
	return struct {
		Jobs   orderedRecords `json:"jobs"`
		Totals interface{}    `json:"totals"`
	}{orderedRecords{g.recordOrder, g.records}, struct {
		Jobs        int `json:"jobs"`
		Queued      int `json:"queued"`
		Activated   int `json:"activated"`
		BackingOff  int `json:"backingOff"`
		Completed   int `json:"completed"`
		Incidents   int `json:"incidents"`
		Activations int `json:"activations"`
		Fails       int `json:"fails"`
		totals
		OpenActivations int `json:"openActivations"`
	}{len(g.records), len(g.queue), g.activated.size(), g.backingOff.size(), g.completed.count,
		g.incidents.count, len(g.activations), fails, g.totals, len(g.pending)}}
}

// printed is an answer already printed as JSON.
type printed []byte

// state is printed piece by piece: tests poll it often, and its lists of
// completed jobs are kept printed.
func (g *gateway) state() printed {
	out := []byte(`{"queued":`)
	out = strconv.AppendInt(out, int64(len(g.queue)), 10)
	out = append(out, `,"activated":`...)
	out = append(out, printJSON(g.activated.keys())...)
	out = append(out, `,"backingOff":`...)
	out = append(out, printJSON(g.backingOff.keys())...)
	out = append(out, `,"completed":`...)
	out, _ = g.completed.appendJSON(out)
	out = append(out, `,"incidents":`...)
	out, _ = g.incidents.appendJSON(out)
	out = append(out, `,"openActivations":`...)
	out = strconv.AppendInt(out, int64(len(g.pending)), 10)
	out = append(out, `,"tokensIssued":`...)
	out = strconv.AppendInt(out, int64(g.auth.issued), 10)
	out = append(out, `,"tokenRequests":`...)
	out = append(out, printJSON(g.auth.requests)...)
	return append(out, '}')
}

func (g *gateway) recordedCommands() interface{} {
	for _, c := range g.commands {
		c.printRequest()
	}
	return g.commands
}

type route func(g *gateway, body json.RawMessage) (interface{}, error)

var routes = map[string]route{
	"POST /jobs": func(g *gateway, body json.RawMessage) (interface{}, error) {
		var given []json.RawMessage
		if json.Unmarshal(body, &given) != nil {
			given = []json.RawMessage{body}
		}
		keys, queuedAt, err := g.enqueueAll(given)
		if err != nil {
			return nil, err
		}
		return map[string]interface{}{"keys": keys, "atMs": queuedAt}, nil
	},
	"GET /commands":    func(g *gateway, _ json.RawMessage) (interface{}, error) { return g.recordedCommands(), nil },
	"GET /activations": func(g *gateway, _ json.RawMessage) (interface{}, error) { return g.activations, nil },
	"GET /stats":       func(g *gateway, _ json.RawMessage) (interface{}, error) { return g.stats(), nil },
	"GET /state":       func(g *gateway, _ json.RawMessage) (interface{}, error) { return g.state(), nil },
	"GET /faults":      func(g *gateway, _ json.RawMessage) (interface{}, error) { return g.faults, nil },
	"POST /faults": func(g *gateway, body json.RawMessage) (interface{}, error) {
		members, err := parseObject(body, "rpc")
		if err != nil {
			return nil, err
		}
		f, err := parseFault(members)
		if err != nil {
			return nil, err
		}
		g.faults = append(g.faults, f)
		return struct{}{}, nil
	},
	"POST /auth": func(g *gateway, body json.RawMessage) (interface{}, error) {
		members, err := parseObject(body, "required")
		if err != nil {
			return nil, err
		}
		g.setAuth(members)
		return struct{}{}, nil
	},
}

// printJSON prints an answer as compact JSON (NaN members print as null).
func printJSON(value interface{}) []byte {
	var out bytes.Buffer
	enc := json.NewEncoder(&out)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(value); err != nil {
		return []byte(`{"error":"the answer cannot be printed"}`)
	}
	return bytes.TrimSuffix(out.Bytes(), []byte("\n"))
}

func errorReply(text string) []byte { return printJSON(map[string]string{"error": text}) }

// answer runs a request against the state; the caller holds the lock.
func (g *gateway) answer(method, target string, text []byte) (int, []byte) {
	if method == http.MethodPost && strings.HasPrefix(target, "/oauth/token") {
		code, value := g.issueToken(string(text))
		return code, printJSON(value)
	}
	handle := routes[method+" "+target]
	if handle == nil {
		return http.StatusNotFound, errorReply("no such route")
	}
	body := json.RawMessage("{}")
	if len(bytes.TrimSpace(text)) > 0 {
		if !json.Valid(text) {
			var parsed interface{}
			err := json.Unmarshal(text, &parsed)
			return http.StatusBadRequest, errorReply("SyntaxError: " + err.Error())
		}
		body = json.RawMessage(bytes.TrimSpace(text))
	}
	value, err := handle(g, body)
	if err != nil {
		return http.StatusBadRequest, errorReply(err.Error())
	}
	if text, ok := value.(printed); ok {
		return http.StatusOK, text
	}
	return http.StatusOK, printJSON(value)
}

// ServeHTTP answers with the state as it is when the request has been read;
// the answer is written after the lock is let go.
func (g *gateway) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	text, _ := io.ReadAll(r.Body)
	g.mu.Lock()
	code, reply := g.answer(r.Method, r.RequestURI, text)
	g.mu.Unlock()
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(code)
	_, _ = w.Write(reply)
}
