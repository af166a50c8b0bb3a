// Real redis-server instances for tests: one server, or a cluster of masters.
//
// Each server listens on 127.0.0.1 on a free port, keeps its files in a
// throw-away directory and persists nothing. Servers stop when their object is
// destroyed.
//
// Thread safety: a RedisServer or RedisCluster belongs to the test that
// started it; its const accessors may be read from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "tests/support/process.h"

namespace sms::testsupport {

struct RedisServerOptions {
  std::string password;          // requirepass; empty: none
  bool cluster_enabled = false;  // a cluster node without slots
  int port = 0;                  // 0: a free port
};

class RedisServer {
 public:
  // Starts redis-server and waits until it accepts connections.
  static Result<std::unique_ptr<RedisServer>> Start(RedisServerOptions options = {});
  ~RedisServer();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& password() const { return options_.password; }
  bool running() const { return process_ != nullptr; }

  // Stops the server (SIGTERM, then SIGKILL); its data is gone.
  void Stop();
  // Starts it again on the same port with an empty data set (a cluster node
  // keeps its identity and slots through nodes.conf).
  Status Restart();

  // Runs redis-cli against this server (with the password, if any) and
  // returns its output without the trailing newline.
  Result<std::string> Cli(const std::vector<std::string>& args) const;

 private:
  RedisServer(RedisServerOptions options, std::unique_ptr<TempDir> dir);
  Status Launch();
  // The server on our port is the one we started (its dir is ours).
  Status CheckItIsOurs() const;

  RedisServerOptions options_;
  int port_;
  int bus_port_ = 0;              // cluster bus; kept across restarts
  std::unique_ptr<TempDir> dir_;  // outlives the process below
  std::unique_ptr<ChildProcess> process_;
};

class RedisCluster {
 public:
  // Starts `masters` cluster nodes, joins them with `redis-cli --cluster create`
  // (no replicas) and waits until every node reports cluster_state:ok.
  static Result<std::unique_ptr<RedisCluster>> Start(int masters = 3);

  std::vector<std::string> addresses() const;
  std::size_t size() const { return nodes_.size(); }
  RedisServer& node(std::size_t i) { return *nodes_.at(i); }

  // The slot of a key as the cluster computes it (CLUSTER KEYSLOT).
  Result<int> KeySlot(const std::string& key) const;
  // The index of the node that serves `slot`.
  Result<std::size_t> Owner(int slot) const;
  Result<std::string> NodeID(std::size_t i) const;

  // Moves `slot` with its keys to node `to`, as a resharding does: IMPORTING
  // on the target, MIGRATING on the source, MIGRATE of every key, then
  // SETSLOT NODE on every node. BeginSlotMove stops after the keys moved, so
  // the source answers ASK for them; FinishSlotMove completes the move.
  Status MoveSlot(int slot, std::size_t to);
  Status BeginSlotMove(int slot, std::size_t to);
  Status FinishSlotMove(int slot, std::size_t to);

  // Polls every node until it reports cluster_state:ok.
  Status WaitUntilOk(milliseconds timeout = milliseconds(30000)) const;

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace sms::testsupport
