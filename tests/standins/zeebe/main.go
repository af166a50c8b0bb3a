// A stand-in for the workflow engine's gateway, for tests. It serves
// Topology, ActivateJobs (long poll), CompleteJob and FailJob of the engine's
// own protocol from an in-memory job queue, recording every command it
// receives. A small HTTP control interface on another port lets a test
// enqueue jobs, read the recorded commands and per-job counts, inject faults,
// require OAuth tokens and fetch them. README.md lists the routes.
//
// Usage: gateway-standin [--port N] [--control-port M] [--tls-cert FILE --tls-key FILE]
// (port 0 or absent: any free port). Prints one line to stdout once both
// servers listen: {"grpcPort":N,"controlPort":M}. Exits on SIGTERM/SIGINT.
package main

import (
	"fmt"
	"net"
	"net/http"
	"os"
	"os/signal"
	"runtime"
	"strconv"
	"syscall"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/grpc/credentials"
	"google.golang.org/grpc/keepalive"

	"gateway-standin/pb"
)

type arguments struct {
	port, controlPort int
	tlsCert, tlsKey   string
}

func parseArgs(argv []string) (arguments, error) {
	var args arguments
	for i := 0; i < len(argv); i += 2 {
		value := ""
		if i+1 < len(argv) {
			value = argv[i+1]
		}
		var err error
		switch argv[i] {
		case "--port":
			args.port, err = parsePort(value)
		case "--control-port":
			args.controlPort, err = parsePort(value)
		case "--tls-cert":
			args.tlsCert = value
		case "--tls-key":
			args.tlsKey = value
		default:
			return args, fmt.Errorf("unknown argument %s", argv[i])
		}
		if err != nil {
			return args, fmt.Errorf("%s: %s is not a port", argv[i], value)
		}
	}
	return args, nil
}

func parsePort(text string) (int, error) {
	if text == "" {
		return 0, nil
	}
	port, err := strconv.Atoi(text)
	if err == nil && (port < 0 || port > 65535) {
		err = strconv.ErrRange
	}
	return port, err
}

func serverOptions(args arguments) ([]grpc.ServerOption, error) {
	// Clients may ping as often as they like, as the engine's gateway lets them.
	options := []grpc.ServerOption{
		grpc.KeepaliveEnforcementPolicy(keepalive.EnforcementPolicy{MinTime: time.Nanosecond, PermitWithoutStream: true}),
		// A request above the gateway's 4 MB is refused as soon as its length
		// is read, without reading the rest, as the engine's gateway does.
		grpc.MaxRecvMsgSize(maxReceiveBytes),
	}
	if args.tlsCert == "" {
		return options, nil
	}
	creds, err := credentials.NewServerTLSFromFile(args.tlsCert, args.tlsKey)
	if err != nil {
		return nil, err
	}
	return append(options, grpc.Creds(creds)), nil
}

func run() error {
	args, err := parseArgs(os.Args[1:])
	if err != nil {
		return err
	}
	options, err := serverOptions(args)
	if err != nil {
		return err
	}
	grpcListener, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", args.port))
	if err != nil {
		return err
	}
	g := newGateway()
	g.grpcPort = grpcListener.Addr().(*net.TCPAddr).Port
	server := grpc.NewServer(options...)
	pb.RegisterGatewayServer(server, &service{g: g})
	go func() { _ = server.Serve(grpcListener) }()

	controlListener, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", args.controlPort))
	if err != nil {
		return err
	}
	go func() { _ = http.Serve(controlListener, g) }()
	fmt.Printf("{\"grpcPort\":%d,\"controlPort\":%d}\n", g.grpcPort, controlListener.Addr().(*net.TCPAddr).Port)
	return nil
}

func main() {
	// The stand-in shares a small machine with the service it tests: Go code
	// on one thread costs less CPU a call (fewer wake-ups of other threads)
	// and keeps up with the load. GOMAXPROCS in the environment overrides it.
	if os.Getenv("GOMAXPROCS") == "" {
		runtime.GOMAXPROCS(1)
	}
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	if err := run(); err != nil {
		fmt.Fprintf(os.Stderr, "gateway stand-in: %v\n", err)
		os.Exit(1)
	}
	<-stop
	os.Exit(0)
}
