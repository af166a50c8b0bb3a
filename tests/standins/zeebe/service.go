package main

// The gRPC service: Topology, ActivateJobs (long poll), CompleteJob and
// FailJob, each call recorded, with injected faults and the bearer-token
// check in front of the job queue.

import (
	"context"
	"encoding/json"
	"strconv"
	"strings"
	"time"

	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/metadata"
	"google.golang.org/grpc/status"
	"google.golang.org/protobuf/encoding/protojson"
	"google.golang.org/protobuf/proto"

	"gateway-standin/pb"
)

// maxReceiveBytes bounds a request, as the engine's gateway does: a larger
// one is refused by the server before it is read (and is not recorded).
const maxReceiveBytes = 4194304

// command is one call received, as GET /commands shows it. Its request is
// printed the first time it is shown (the decoded request never changes).
type command struct {
	Rpc        string          `json:"rpc"`
	Request    json.RawMessage `json:"request"`
	At         int64           `json:"at"`
	AtMs       float64         `json:"atMs"` // the same moment to the microsecond, for latency figures
	Code       *int            `json:"code"` // null while the call is open
	Authorized bool            `json:"authorized"`
	Jobs       []string        `json:"jobs,omitempty"`
	Delayed    jsNumber        `json:"delayed,omitempty"`
	Faulted    bool            `json:"faulted,omitempty"`
	Applied    *bool           `json:"applied,omitempty"`

	message proto.Message
}

func (c *command) setCode(code codes.Code) {
	n := int(code)
	c.Code = &n
}

var requestPrinter = protojson.MarshalOptions{UseProtoNames: true, EmitUnpopulated: true}

func (c *command) printRequest() {
	if c.Request != nil {
		return
	}
	text, err := requestPrinter.Marshal(c.message)
	if err != nil {
		text = []byte("{}")
	}
	c.Request = text
}

type service struct {
	pb.UnimplementedGatewayServer
	g *gateway
}

func bearerToken(ctx context.Context) (string, bool) {
	md, _ := metadata.FromIncomingContext(ctx)
	values := md.Get("authorization")
	if len(values) == 0 {
		return "", false
	}
	return strings.TrimPrefix(values[0], "Bearer "), true
}

func (g *gateway) record(ctx context.Context, rpc string, request proto.Message) *command {
	now := time.Now()
	entry := &command{Rpc: rpc, At: now.UnixNano() / int64(time.Millisecond),
		AtMs: float64(now.UnixNano()/1000) / 1000, message: request}
	if token, ok := bearerToken(ctx); ok {
		entry.Authorized = g.auth.tokens[token]
	}
	g.commands = append(g.commands, entry)
	return entry
}

func (g *gateway) refusedUnauthorized(ctx context.Context, entry *command) error {
	if !g.auth.required {
		return nil
	}
	if token, _ := bearerToken(ctx); g.auth.tokens[token] {
		return nil
	}
	entry.setCode(codes.Unauthenticated)
	return status.Error(codes.Unauthenticated, "Expected bearer token")
}

// answerFault marks a call answered by a fault that carries a code,
// and returns the error to answer with after the fault's delay. With apply
// the command takes effect first (its answer is what gets lost); otherwise
// nothing changes.
func (g *gateway) answerFault(entry *command, f *fault, jobKey *string, handle func() error) error {
	entry.setCode(codes.Code(f.Code))
	entry.Faulted = true
	g.totals.Faulted++
	if jobKey != nil {
		if rec := g.records[*jobKey]; rec != nil {
			rec.Faulted++
		}
	}
	if f.Apply && handle != nil {
		applied := handle() == nil
		entry.Applied = &applied
	}
	return status.Error(codes.Code(f.Code), f.details())
}

// waitOut holds an answer back for ms, or until the caller is gone.
func waitOut(ctx context.Context, ms float64) {
	if ms <= 0 {
		return
	}
	timer := time.NewTimer(millis(ms))
	defer timer.Stop()
	select {
	case <-timer.C:
	case <-ctx.Done():
	}
}

// unary runs a command: an injected fault with a code answers it; a fault
// without a code delays it, and the command takes effect when the late
// answer is sent, whether or not the caller still waits for it.
func (g *gateway) unary(ctx context.Context, rpc string, request proto.Message, jobKey *string,
	handle func() error) error {
	g.mu.Lock()
	entry := g.record(ctx, rpc, request)
	f := g.takeFault(rpc, jobKey)
	if f != nil && f.Code != 0 {
		err := g.answerFault(entry, f, jobKey, handle)
		g.mu.Unlock()
		waitOut(ctx, float64(f.DelayMs))
		return err
	}
	if err := g.refusedUnauthorized(ctx, entry); err != nil {
		g.mu.Unlock()
		return err
	}
	if f != nil && f.DelayMs > 0 {
		entry.Delayed = f.DelayMs
		g.mu.Unlock()
		time.Sleep(millis(float64(f.DelayMs)))
		g.mu.Lock()
	}
	err := handle()
	entry.setCode(status.Code(err))
	g.mu.Unlock()
	return err
}

func (s *service) CompleteJob(ctx context.Context, request *pb.CompleteJobRequest) (*pb.CompleteJobResponse, error) {
	key := strconv.FormatInt(request.JobKey, 10)
	err := s.g.unary(ctx, "CompleteJob", request, &key, func() error { return s.g.completeJob(request) })
	return answer(&pb.CompleteJobResponse{}, err)
}

func (s *service) FailJob(ctx context.Context, request *pb.FailJobRequest) (*pb.FailJobResponse, error) {
	key := strconv.FormatInt(request.JobKey, 10)
	err := s.g.unary(ctx, "FailJob", request, &key, func() error { return s.g.failJob(request) })
	return answer(&pb.FailJobResponse{}, err)
}

func (s *service) Topology(ctx context.Context, request *pb.TopologyRequest) (*pb.TopologyResponse, error) {
	return answer(&pb.TopologyResponse{
		Brokers: []*pb.BrokerInfo{{
			NodeId: 0, Host: "127.0.0.1", Port: int32(s.g.grpcPort), Version: "8.4.0",
			Partitions: []*pb.Partition{{
				PartitionId: 1, Role: pb.Partition_LEADER, Health: pb.Partition_HEALTHY,
			}},
		}},
		ClusterSize: 1, PartitionsCount: 1, ReplicationFactor: 1, GatewayVersion: "8.4.0",
	}, s.g.unary(ctx, "Topology", request, nil, func() error { return nil }))
}

// answer is a unary call's reply: the response when the call succeeded, the
// error alone otherwise.
func answer[R any](response *R, err error) (*R, error) {
	if err != nil {
		return nil, err
	}
	return response, nil
}

// ActivateJobs is a long poll: answered at once when jobs of its type are
// queued, otherwise held open until jobs arrive (then it gets its share, see
// servePendingPolls) or its request timeout passes (then it ends with no
// jobs). A delay fault holds the call that long before it looks at the queue.
func (s *service) ActivateJobs(request *pb.ActivateJobsRequest, stream pb.Gateway_ActivateJobsServer) error {
	g, ctx := s.g, stream.Context()
	g.mu.Lock()
	entry := g.record(ctx, "ActivateJobs", request)
	f := g.takeFault("ActivateJobs", nil)
	if f != nil && f.Code != 0 {
		err := g.answerFault(entry, f, nil, nil)
		g.mu.Unlock()
		waitOut(ctx, float64(f.DelayMs))
		return err
	}
	if err := g.refusedUnauthorized(ctx, entry); err != nil {
		g.mu.Unlock()
		return err
	}
	p := &poll{request: request, entry: entry, cancelled: func() bool { return ctx.Err() != nil },
		delivered: make(chan []*pb.ActivatedJob, 1)}
	if f != nil && f.DelayMs > 0 {
		entry.Delayed = f.DelayMs
		g.mu.Unlock()
		waitOut(ctx, float64(f.DelayMs))
		g.mu.Lock()
	}
	wait, err := g.startPoll(p, ctx)
	g.mu.Unlock()
	if err != nil || wait == 0 {
		return g.answerPoll(p, stream, err)
	}
	return g.awaitPoll(p, stream, wait)
}

// startPoll serves a poll from the queue or opens it; it returns how long
// an open poll waits (0: answered or ended already).
func (g *gateway) startPoll(p *poll, ctx context.Context) (time.Duration, error) {
	if ctx.Err() != nil {
		g.finish(p, codes.Canceled)
		return 0, status.FromContextError(ctx.Err()).Err()
	}
	if jobs := g.takeFromQueue(p.request.Type, p.request.MaxJobsToActivate); len(jobs) > 0 {
		g.deliver(p, jobs)
		return 0, nil
	}
	longPoll := p.request.RequestTimeout
	if longPoll == 0 {
		longPoll = defaultLongPollMs
	}
	if longPoll < 0 {
		g.finish(p, codes.OK)
		return 0, nil
	}
	g.pending = append(g.pending, p)
	if longPoll > maxTimerMs {
		longPoll = maxTimerMs
	}
	return time.Duration(longPoll) * time.Millisecond, nil
}

// awaitPoll waits for jobs, the end of the long poll or the caller's cancel.
func (g *gateway) awaitPoll(p *poll, stream pb.Gateway_ActivateJobsServer, wait time.Duration) error {
	timer := time.NewTimer(wait)
	defer timer.Stop()
	var err error
	select {
	case jobs := <-p.delivered:
		return stream.Send(&pb.ActivateJobsResponse{Jobs: jobs})
	case <-timer.C:
		g.mu.Lock()
		g.finish(p, codes.OK)
	case <-stream.Context().Done():
		g.mu.Lock()
		if !p.finished {
			err = status.FromContextError(stream.Context().Err()).Err()
		}
		g.finish(p, codes.Canceled)
	}
	g.mu.Unlock()
	return g.answerPoll(p, stream, err)
}

// answerPoll sends the jobs dealt to a poll, if any, and ends it.
func (g *gateway) answerPoll(p *poll, stream pb.Gateway_ActivateJobsServer, err error) error {
	if err != nil {
		return err
	}
	select {
	case jobs := <-p.delivered:
		return stream.Send(&pb.ActivateJobsResponse{Jobs: jobs})
	default:
		return nil
	}
}
