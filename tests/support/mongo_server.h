// A real MongoDB-wire server for tests: FerretDB with its SQLite backend,
// listening on a free 127.0.0.1 port with a throw-away data directory.
//
// The binary is found through the environment variable SMS_FERRETDB, else at
// .deps/bin/ferretdb under the source tree (SMS_SOURCE_DIR), as the setup
// script installs it. Tests skip when it is missing (see Available()).
//
// Thread safety: a MongoServer belongs to the test that started it; its const
// accessors may be read from any thread.
#pragma once

#include <memory>
#include <string>

#include "src/base/error.h"
#include "tests/support/process.h"

namespace sms::testsupport {

class MongoServer {
 public:
  // The server binary's path, or an empty text when none is installed.
  static std::string BinaryPath();
  static bool Available() { return !BinaryPath().empty(); }

  // Starts the server and waits until it accepts connections.
  static Result<std::unique_ptr<MongoServer>> Start();
  ~MongoServer();

  int port() const { return port_; }
  // "mongodb://127.0.0.1:<port>/" with a short server selection time-out.
  std::string uri() const;
  // Stops the server; its data is gone with the directory.
  void Stop();

 private:
  MongoServer(int port, std::unique_ptr<TempDir> dir) : port_(port), dir_(std::move(dir)) {}

  int port_;
  std::unique_ptr<TempDir> dir_;  // outlives the process below
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace sms::testsupport
