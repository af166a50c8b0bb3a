//go:build tools

// The protoc plugins that generate the message and service code from the
// engine's protocol file at build time (see tests/standins/CMakeLists.txt).
// Importing them here pins their versions in go.mod and go.sum.
package main

import (
	_ "google.golang.org/grpc/cmd/protoc-gen-go-grpc"
	_ "google.golang.org/protobuf/cmd/protoc-gen-go"
)
