package main

// The job queue and each job's state. Jobs move between these states; only an
// activated job can be completed or failed, a command for a job in any other
// state is answered NOT_FOUND:
//
//	queued --ActivateJobs--> activated --CompleteJob--> completed
//	activated --lease runs out--> queued
//	activated --FailJob, retries > 0, back-off > 0--> backingOff --back-off over--> queued
//	activated --FailJob, retries > 0, no back-off--> queued
//	activated --FailJob, retries 0--> incident
//
// Thread safety: everything here belongs to one gateway value and is guarded
// by its mutex; every method expects the caller to hold it. Timers take it
// themselves when they fire.

import (
	"container/list"
	"encoding/json"
	"fmt"
	"strconv"
	"sync"
	"time"

	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/status"

	"gateway-standin/pb"
)

const (
	firstKey          = 2251799813685249
	defaultLongPollMs = 10000
	maxTimerMs        = 2147483647
)

type job struct {
	key                      string
	typ                      string
	processInstanceKey       int64
	bpmnProcessID            string
	processDefinitionVersion int32
	processDefinitionKey     int64
	elementID                string
	elementInstanceKey       int64
	customHeaders            string
	worker                   string
	retries                  int32
	deadline                 int64
	variables                string
	tenantID                 string
}

func (j *job) message() *pb.ActivatedJob {
	return &pb.ActivatedJob{
		Key: keyToInt64(j.key), Type: j.typ, ProcessInstanceKey: j.processInstanceKey,
		BpmnProcessId: j.bpmnProcessID, ProcessDefinitionVersion: j.processDefinitionVersion,
		ProcessDefinitionKey: j.processDefinitionKey, ElementId: j.elementID,
		ElementInstanceKey: j.elementInstanceKey, CustomHeaders: j.customHeaders, Worker: j.worker,
		Retries: j.retries, Deadline: j.deadline, Variables: j.variables, TenantId: j.tenantID,
	}
}

// jobRecord is what happened to one job, as GET /stats shows it.
type jobRecord struct {
	Type             string            `json:"type"`
	State            string            `json:"state"`
	Retries          json.RawMessage   `json:"retries"`
	Activations      int               `json:"activations"`
	ActivationLog    []activationEntry `json:"activationLog"`
	LeaseExpiries    int               `json:"leaseExpiries"`
	Completions      int               `json:"completions"`
	CompleteNotFound int               `json:"completeNotFound"`
	Fails            []failEntry       `json:"fails"`
	FailNotFound     int               `json:"failNotFound"`
	Faulted          int               `json:"faulted"`
}

type activationEntry struct {
	Worker  string `json:"worker"`
	At      int64  `json:"at"`
	Timeout int64  `json:"timeout"`
}

type keyedActivation struct {
	Key     string `json:"key"`
	Worker  string `json:"worker"`
	At      int64  `json:"at"`
	Timeout int64  `json:"timeout"`
}

type failEntry struct {
	Retries      int32 `json:"retries"`
	RetryBackOff int64 `json:"retryBackOff"`
	At           int64 `json:"at"`
}

type totals struct {
	LeaseExpiries          int `json:"leaseExpiries"`
	CompleteNotFound       int `json:"completeNotFound"`       // any reason
	CompleteAfterCompleted int `json:"completeAfterCompleted"` // ... of which for a completed job
	FailNotFound           int `json:"failNotFound"`
	UnknownKeyCommands     int `json:"unknownKeyCommands"` // for a key never enqueued
	Faulted                int `json:"faulted"`            // calls answered by an injected fault
}

type lease struct {
	job   *job
	timer *time.Timer
}

type waiting struct {
	job   *job
	timer *time.Timer
}

// orderedKeys is a set of job keys with a value each that lists them in the
// order they were added.
type orderedKeys struct {
	index map[string]*list.Element
	order list.List
}

type keyedValue struct {
	key   string
	value interface{}
}

func newOrderedKeys() *orderedKeys { return &orderedKeys{index: map[string]*list.Element{}} }

func (o *orderedKeys) get(key string) interface{} {
	if e, ok := o.index[key]; ok {
		return e.Value.(*keyedValue).value
	}
	return nil
}

func (o *orderedKeys) set(key string, value interface{}) {
	if e, ok := o.index[key]; ok {
		e.Value.(*keyedValue).value = value
		return
	}
	o.index[key] = o.order.PushBack(&keyedValue{key, value})
}

func (o *orderedKeys) remove(key string) {
	if e, ok := o.index[key]; ok {
		o.order.Remove(e)
		delete(o.index, key)
	}
}

func (o *orderedKeys) size() int { return len(o.index) }

func (o *orderedKeys) keys() []string {
	keys := make([]string, 0, len(o.index))
	for e := o.order.Front(); e != nil; e = e.Next() {
		keys = append(keys, e.Value.(*keyedValue).key)
	}
	return keys
}

// keyList is a list of job keys kept as the JSON text it is shown as: tests
// poll the list of completed jobs, which grows to many thousands.
type keyList struct {
	count int
	text  []byte // the quoted keys, comma separated
}

func (l *keyList) add(key string) {
	if l.count > 0 {
		l.text = append(l.text, ',')
	}
	l.text = strconv.AppendQuote(l.text, key)
	l.count++
}

func (l *keyList) appendJSON(out []byte) ([]byte, error) {
	return append(append(append(out, '['), l.text...), ']'), nil
}

func (l *keyList) MarshalJSON() ([]byte, error) { return l.appendJSON(nil) }

// poll is an open ActivateJobs call. The jobs dealt to it arrive on
// delivered; finished is set, under the lock, once it has its answer.
type poll struct {
	request   *pb.ActivateJobsRequest
	entry     *command
	cancelled func() bool
	finished  bool
	delivered chan []*pb.ActivatedJob
}

type gateway struct {
	mu          sync.Mutex
	nextKey     int64
	records     map[string]*jobRecord
	recordOrder []string
	queue       []*job       // waiting for activation, in order
	activated   *orderedKeys // key -> *lease
	backingOff  *orderedKeys // key -> *waiting: failed, waiting out their back-off
	completed   keyList      // keys
	incidents   keyList      // keys of jobs failed with no retries left
	commands    []*command   // every call received, in order
	activations []keyedActivation
	pending     []*poll // open long polls, oldest first
	faults      []*fault
	totals      totals
	auth        authState
	grpcPort    int
}

func newGateway() *gateway {
	return &gateway{
		nextKey: firstKey, records: map[string]*jobRecord{}, activated: newOrderedKeys(),
		backingOff: newOrderedKeys(),
		commands:   []*command{}, activations: []keyedActivation{}, faults: []*fault{},
		auth: newAuthState(),
	}
}

func nowMs() int64 { return time.Now().UnixNano() / int64(time.Millisecond) }

func millis(ms float64) time.Duration { return time.Duration(ms * float64(time.Millisecond)) }

func clampTimer(ms int64) time.Duration {
	if ms < 0 {
		ms = 0
	}
	if ms > maxTimerMs {
		ms = maxTimerMs
	}
	return time.Duration(ms) * time.Millisecond
}

// newJob makes a job from its members: fields raw (for the JSON texts, whose
// members keep their order), values decoded.
func newJob(fields object, values map[string]interface{}, key string) *job {
	retries, given := values["retries"]
	if !given {
		retries = float64(3)
	}
	return &job{
		key:                      key,
		typ:                      textOrValue(values["type"], "sms"),
		processInstanceKey:       keyToInt64(textOrValue(values["processInstanceKey"], "2251799813685000")),
		bpmnProcessID:            textOrValue(values["bpmnProcessId"], "process"),
		processDefinitionVersion: toInt32(numberOrValue(values["processDefinitionVersion"], 1)),
		processDefinitionKey:     keyToInt64(textOrValue(values["processDefinitionKey"], "2251799813684000")),
		elementID:                textOrValue(values["elementId"], "task"),
		elementInstanceKey:       keyToInt64(textOrValue(values["elementInstanceKey"], "2251799813685100")),
		customHeaders:            jsonText(fields["customHeaders"], "{}"),
		retries:                  toInt32(numberOf(retries)),
		variables:                jsonText(fields["variables"], "{}"),
		tenantID:                 textOrValue(values["tenantId"], "<default>"),
	}
}

func newRecord(j *job, retries json.RawMessage) *jobRecord {
	if retries == nil {
		retries = json.RawMessage("3")
	}
	return &jobRecord{Type: j.typ, State: "queued", Retries: compactJSON(retries),
		ActivationLog: []activationEntry{}, Fails: []failEntry{}}
}

// enqueueAll enqueues a batch: every key is checked before any job is queued,
// and the open long polls are served once the whole batch is in. It returns
// the keys and the moment the batch was queued (epoch milliseconds to the
// microsecond, the clock of the commands' atMs).
func (g *gateway) enqueueAll(given []json.RawMessage) ([]string, float64, error) {
	keys := make([]string, 0, len(given))
	fields := make([]object, 0, len(given))
	values := make([]map[string]interface{}, 0, len(given))
	taken := map[string]bool{}
	for _, raw := range given {
		var members object
		if isNull(raw) || json.Unmarshal(raw, &members) != nil {
			return nil, 0, fmt.Errorf("Error: a job must be a JSON object")
		}
		decoded := map[string]interface{}{}
		for name, member := range members {
			if name != "variables" && name != "customHeaders" {
				decoded[name], _ = decode(member)
			}
		}
		key, err := g.keyFor(members, taken)
		if err != nil {
			return nil, 0, err
		}
		taken[key] = true
		keys = append(keys, key)
		fields = append(fields, members)
		values = append(values, decoded)
	}
	queuedAt := float64(time.Now().UnixNano()/1000) / 1000
	for i, members := range fields {
		j := newJob(members, values[i], keys[i])
		g.records[j.key] = newRecord(j, members["retries"])
		g.recordOrder = append(g.recordOrder, j.key)
		g.queue = append(g.queue, j)
	}
	g.servePendingPolls()
	return keys, queuedAt, nil
}

func (g *gateway) keyFor(members object, taken map[string]bool) (string, error) {
	if members["key"] != nil {
		key, err := toKey(members["key"])
		if err != nil {
			return "", err
		}
		if g.records[key] != nil || taken[key] {
			return "", fmt.Errorf("Error: job key %s was enqueued before", key)
		}
		return key, nil
	}
	for {
		key := strconv.FormatInt(g.nextKey, 10)
		g.nextKey++
		if g.records[key] == nil && !taken[key] {
			return key, nil
		}
	}
}

// activate hands a job to a worker for timeoutMs: the lease. A job neither
// completed nor failed in time goes back to the end of the queue.
func (g *gateway) activate(j *job, worker string, timeoutMs int64) {
	at := nowMs()
	rec := g.records[j.key]
	j.worker = worker
	j.deadline = at + timeoutMs
	l := &lease{job: j}
	l.timer = time.AfterFunc(clampTimer(timeoutMs), func() { g.leaseOver(l, rec) })
	g.activated.set(j.key, l)
	rec.State = "activated"
	rec.Activations++
	rec.ActivationLog = append(rec.ActivationLog, activationEntry{worker, at, timeoutMs})
	g.activations = append(g.activations, keyedActivation{j.key, worker, at, timeoutMs})
}

func (g *gateway) leaseOver(l *lease, rec *jobRecord) {
	g.mu.Lock()
	defer g.mu.Unlock()
	if g.activated.get(l.job.key) != l {
		return
	}
	g.activated.remove(l.job.key)
	rec.State = "queued"
	rec.LeaseExpiries++
	g.totals.LeaseExpiries++
	g.queue = append(g.queue, l.job)
	g.servePendingPolls()
}

// takeFromQueue takes up to max queued jobs of a type, oldest first.
func (g *gateway) takeFromQueue(typ string, max int32) []*job {
	var jobs, kept []*job
	i := 0
	for ; i < len(g.queue) && int32(len(jobs)) < max; i++ {
		if g.queue[i].typ == typ {
			jobs = append(jobs, g.queue[i])
		} else {
			kept = append(kept, g.queue[i])
		}
	}
	g.keepQueue(kept, i)
	return jobs
}

// keepQueue leaves in the queue the jobs kept from its first `from` and all
// after them.
func (g *gateway) keepQueue(kept []*job, from int) {
	if len(kept) == 0 {
		g.queue = g.queue[from:]
		return
	}
	g.queue = append(kept, g.queue[from:]...)
}

// servePendingPolls deals the queued jobs to the open long polls one at a
// time, in turn, oldest poll first, so that polls open at the same time share
// what arrives.
func (g *gateway) servePendingPolls() {
	if len(g.queue) == 0 || len(g.pending) == 0 {
		return
	}
	var open []*poll
	for _, p := range g.pending {
		if !p.finished && !p.cancelled() {
			open = append(open, p)
		}
	}
	dealt := make([][]*job, len(open))
	var kept []*job
	turn, i := 0, 0
	for ; i < len(g.queue); i++ {
		chosen := choosePoll(open, dealt, turn, g.queue[i].typ)
		if chosen < 0 {
			if allServed(open, dealt) {
				break
			}
			kept = append(kept, g.queue[i])
			continue
		}
		dealt[chosen] = append(dealt[chosen], g.queue[i])
		turn = chosen + 1
	}
	g.keepQueue(kept, i)
	for at, p := range open {
		if len(dealt[at]) > 0 {
			g.deliver(p, dealt[at])
		}
	}
}

func choosePoll(open []*poll, dealt [][]*job, turn int, typ string) int {
	for n := range open {
		at := (turn + n) % len(open)
		if open[at].request.Type == typ && int32(len(dealt[at])) < open[at].request.MaxJobsToActivate {
			return at
		}
	}
	return -1
}

func allServed(open []*poll, dealt [][]*job) bool {
	for at, p := range open {
		if int32(len(dealt[at])) < p.request.MaxJobsToActivate {
			return false
		}
	}
	return true
}

// deliver activates the jobs for a poll and hands them to its call.
func (g *gateway) deliver(p *poll, jobs []*job) {
	messages := make([]*pb.ActivatedJob, len(jobs))
	keys := make([]string, len(jobs))
	for i, j := range jobs {
		g.activate(j, p.request.Worker, p.request.Timeout)
		messages[i] = j.message()
		keys[i] = j.key
	}
	p.entry.Jobs = keys
	g.finish(p, codes.OK)
	p.delivered <- messages
}

// finish closes a poll with its answer's code.
func (g *gateway) finish(p *poll, code codes.Code) {
	if p.finished {
		return
	}
	p.finished = true
	for i, open := range g.pending {
		if open == p {
			g.pending = append(g.pending[:i:i], g.pending[i+1:]...)
			break
		}
	}
	p.entry.setCode(code)
}

func (g *gateway) release(key string) *job {
	l, _ := g.activated.get(key).(*lease)
	if l == nil {
		return nil
	}
	l.timer.Stop()
	g.activated.remove(key)
	return l.job
}

func notFound(verb, lower, key string) error {
	return status.Errorf(codes.NotFound,
		"Command '%s' rejected with code 'NOT_FOUND': Expected to %s job with key '%s', but no such job was found",
		verb, lower, key)
}

func (g *gateway) completeJob(request *pb.CompleteJobRequest) error {
	key := strconv.FormatInt(request.JobKey, 10)
	j := g.release(key)
	rec := g.records[key]
	if j == nil {
		g.totals.CompleteNotFound++
		if g.countUnknown(rec) {
			rec.CompleteNotFound++
			if rec.State == "completed" {
				g.totals.CompleteAfterCompleted++
			}
		}
		return notFound("COMPLETE", "complete", key)
	}
	rec.State = "completed"
	rec.Completions++
	g.completed.add(j.key)
	return nil
}

// countUnknown counts a command for a key never enqueued; true when the key
// has a record.
func (g *gateway) countUnknown(rec *jobRecord) bool {
	if rec == nil {
		g.totals.UnknownKeyCommands++
		return false
	}
	return true
}

func (g *gateway) failJob(request *pb.FailJobRequest) error {
	key := strconv.FormatInt(request.JobKey, 10)
	j := g.release(key)
	rec := g.records[key]
	if j == nil {
		g.totals.FailNotFound++
		if g.countUnknown(rec) {
			rec.FailNotFound++
		}
		return notFound("FAIL", "fail", key)
	}
	backOff := request.RetryBackOff
	if backOff < 0 {
		backOff = 0
	}
	rec.Fails = append(rec.Fails, failEntry{request.Retries, backOff, nowMs()})
	rec.Retries = json.RawMessage(strconv.FormatInt(int64(request.Retries), 10))
	if request.Retries <= 0 {
		rec.State = "incident"
		g.incidents.add(j.key)
		return nil
	}
	// The engine offers a job with retries left again, after its back-off.
	again := *j
	again.retries, again.worker, again.deadline = request.Retries, "", 0
	if backOff == 0 {
		g.requeue(&again, rec)
		return nil
	}
	w := &waiting{job: &again}
	w.timer = time.AfterFunc(clampTimer(backOff), func() {
		g.mu.Lock()
		defer g.mu.Unlock()
		g.requeue(w.job, rec)
	})
	g.backingOff.set(key, w)
	rec.State = "backingOff"
	return nil
}

func (g *gateway) requeue(j *job, rec *jobRecord) {
	g.backingOff.remove(j.key)
	rec.State = "queued"
	g.queue = append(g.queue, j)
	g.servePendingPolls()
}
