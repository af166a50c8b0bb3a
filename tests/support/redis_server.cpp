/*
 * Runs redis-server processes for tests, alone or joined into a cluster, and steers them through
 * redis-cli. RedisServer writes a config into its temp directory, launches the process and checks
 * that the server answering on the port is its own. RedisCluster starts several such nodes and has
 * redis-cli join them. A slot moves in two steps, BeginSlotMove to carry the keys over and
 * FinishSlotMove to announce the new owner, so a test can act while the slot is in between.
 */
#include "tests/support/redis_server.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace sms::testsupport {
namespace {

constexpr milliseconds kStartTimeout(10000);

std::string TrimRight(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// True when a CLUSTER NODES slot entry ("5", "0-5460"; not "[5->-id]") covers `slot`.
bool RangeCovers(const std::string& entry, int slot) {
  // Entries in brackets describe a slot on the move, not one served; std::stoi would throw on the
  // '['.
  if (entry.empty() || entry[0] == '[') return false;
  auto dash = entry.find('-');
  // "5" has no dash, so first and last are both 5. "0-5460" gives 0 and 5460, and both ends count
  // as covered.
  int first = std::stoi(entry.substr(0, dash));
  int last = dash == std::string::npos ? first : std::stoi(entry.substr(dash + 1));
  return first <= slot && slot <= last;
}

}  // namespace

// port_ is read from options_ because the parameter has been moved from by then; this needs
// options_ to be declared before port_ in the class.
RedisServer::RedisServer(RedisServerOptions options, std::unique_ptr<TempDir> dir)
    : options_(std::move(options)), port_(options_.port), dir_(std::move(dir)) {}

RedisServer::~RedisServer() { Stop(); }

Result<std::unique_ptr<RedisServer>> RedisServer::Start(RedisServerOptions options) {
  // Another test program may take a port between our check and the server's
  // bind: with a port of our own choosing, try again on another one.
  const bool any_port = options.port == 0;
  Error last("no free port for redis-server");
  // A port given by the caller gets one try, a port of our own choosing up to three.
  for (int attempt = 0; attempt < (any_port ? 3 : 1); ++attempt) {
    RedisServerOptions these = options;
    if (any_port) these.port = FreePort();
    if (these.port <= 0) break;
    // Each try has its own object and directory; a failed one is destroyed at the end of the
    // round, along with its process.
    std::unique_ptr<RedisServer> server(
        new RedisServer(std::move(these), std::make_unique<TempDir>("sms-redis")));
    Status st = server->Launch();
    if (st.ok()) return server;
    last = st.error();
  }
  return last;
}

Status RedisServer::CheckItIsOurs() const {
  // A port that accepts connections proves little if another redis-server holds it. The temp
  // directory's name is unique to this object, so finding it in the reply settles whose server
  // answered.
  auto dir = Cli({"CONFIG", "GET", "dir"});
  if (!dir.ok()) return dir.error();
  if (dir->find(dir_->path().string()) == std::string::npos) {
    return Error("port " + std::to_string(port_) + " is served by another redis-server");
  }
  return OkStatus();
}

Status RedisServer::Launch() {
  const auto& dir = dir_->path();
  std::ofstream conf(dir / "redis.conf", std::ios::trunc);
  // Snapshots and the append-only file are both off, so keys do not survive a Restart.
  conf << "port " << port_ << "\nbind 127.0.0.1\nprotected-mode no\ndaemonize no\n"
       << "dir " << dir.string() << "\nsave \"\"\nappendonly no\n"
       << "logfile \"\"\nloglevel warning\n";
  if (!options_.password.empty()) conf << "requirepass \"" << options_.password << "\"\n";
  if (options_.cluster_enabled) {
    // The bus port is chosen too: port + 10000 may be out of range or taken.
    if (bus_port_ == 0) bus_port_ = FreePort();
    // bus_port_ is chosen once and kept, and nodes.conf stays in the same directory, so a
    // restarted node comes back with its identity where its peers expect it.
    conf << "cluster-enabled yes\ncluster-port " << bus_port_ << "\ncluster-config-file "
         << (dir / "nodes.conf").string()
         << "\ncluster-node-timeout 2000\ncluster-require-full-coverage yes\n";
  }
  // Closing flushes the text to disk before the server reads it.
  conf.close();
  ProcessOptions spawn{"redis-server", {(dir / "redis.conf").string()}, {}, dir / "redis.log", dir};
  auto child = ChildProcess::Start(spawn);
  if (!child.ok()) return child.error();
  process_ = std::move(*child);
  // The port may be answered by some other process while our child has already exited on a failed
  // bind, hence the second check.
  if (!WaitForPort(port_, kStartTimeout) || !process_->Running()) {
    process_.reset();
    return Error("redis-server did not start on " + address());
  }
  if (Status ours = CheckItIsOurs(); !ours.ok()) {
    process_.reset();
    return ours;
  }
  return OkStatus();
}

// Destroying the ChildProcess stops it. The port and the directory stay, which is what lets
// Restart launch again at the same address.
void RedisServer::Stop() { process_.reset(); }

Status RedisServer::Restart() {
  Stop();
  return Launch();
}

Result<std::string> RedisServer::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"-h", "127.0.0.1", "-p", std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> env;
  // Passed through the environment because redis-cli warns on stderr about a password argument,
  // and RunCommand mixes stderr into the output.
  if (!options_.password.empty()) env["REDISCLI_AUTH"] = options_.password;
  auto run = RunCommand("redis-cli", argv, milliseconds(60000), env);
  if (!run.ok()) return run.error();
  if (run->exit_code != 0) return Error("redis-cli failed: " + TrimRight(run->output));
  // Without the trailing newline a node ID can go straight back in as an argument.
  return TrimRight(run->output);
}

// redis-cli refuses to create a cluster with fewer than three masters, and the code below needs at
// least one node.
Result<std::unique_ptr<RedisCluster>> RedisCluster::Start(int masters) {
  std::unique_ptr<RedisCluster> cluster(new RedisCluster());
  std::vector<std::string> create{"--cluster", "create"};
  for (int i = 0; i < masters; ++i) {
    auto node = RedisServer::Start({.password = "", .cluster_enabled = true, .port = 0});
    if (!node.ok()) return node.error();
    create.push_back((*node)->address());
    cluster->nodes_.push_back(std::move(*node));
  }
  // --cluster-yes answers the prompt, which nobody could do here: the child's stdin is /dev/null.
  create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  auto created = cluster->nodes_[0]->Cli(create);
  if (!created.ok()) return created.error();
  Status ok = cluster->WaitUntilOk();
  if (!ok.ok()) return ok.error();
  return cluster;
}

std::vector<std::string> RedisCluster::addresses() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->address());
  return out;
}

Status RedisCluster::WaitUntilOk(milliseconds timeout) const {
  // One deadline covers all the nodes together, but each node reached is asked at least once, even
  // if the time is already up.
  auto until = std::chrono::steady_clock::now() + timeout;
  for (const auto& n : nodes_) {
    while (true) {
      auto info = n->Cli({"CLUSTER", "INFO"});
      if (info.ok() && info->find("cluster_state:ok") != std::string::npos) break;
      if (std::chrono::steady_clock::now() >= until) return Error("cluster not ok at " + n->address());
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  return OkStatus();
}

Result<int> RedisCluster::KeySlot(const std::string& key) const {
  // The slot follows from the key alone, so any node gives the same answer.
  auto out = nodes_[0]->Cli({"CLUSTER", "KEYSLOT", key});
  if (!out.ok()) return out.error();
  return std::stoi(*out);
}

Result<std::string> RedisCluster::NodeID(std::size_t i) const {
  return nodes_.at(i)->Cli({"CLUSTER", "MYID"});
}

Result<std::size_t> RedisCluster::Owner(int slot) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    // Each node is asked about itself: its own line carries the flag "myself", and the slots it
    // serves start at the ninth word, index 8. A node without slots has no such words and is
    // passed over.
    auto out = nodes_[i]->Cli({"CLUSTER", "NODES"});
    if (!out.ok()) return out.error();
    for (const auto& line : Lines(*out)) {
      auto words = Words(line);
      if (words.size() < 3 || words[2].find("myself") == std::string::npos) continue;
      for (std::size_t w = 8; w < words.size(); ++w) {
        if (RangeCovers(words[w], slot)) return i;
      }
    }
  }
  return Error("no node serves slot " + std::to_string(slot));
}

Status RedisCluster::BeginSlotMove(int slot, std::size_t to) {
  auto from = Owner(slot);
  if (!from.ok()) return from.error();
  auto from_id = NodeID(*from);
  auto to_id = NodeID(to);
  if (!from_id.ok() || !to_id.ok()) return Error("CLUSTER MYID failed");
  std::string s = std::to_string(slot);
  RedisServer& source = *nodes_[*from];
  RedisServer& target = *nodes_[to];
  // The target goes first: once the source is marked as migrating it redirects clients to the
  // target for keys it no longer has, and the target must be ready to take them.
  if (auto r = target.Cli({"CLUSTER", "SETSLOT", s, "IMPORTING", *from_id}); !r.ok()) return r.error();
  if (auto r = source.Cli({"CLUSTER", "SETSLOT", s, "MIGRATING", *to_id}); !r.ok()) return r.error();
  while (true) {
    // MIGRATE removes the keys it has moved from the source, so the same question brings the next
    // batch. With 250 keys there are three rounds of 100, 100 and 50, and a fourth finds nothing
    // and ends the loop.
    auto keys = source.Cli({"CLUSTER", "GETKEYSINSLOT", s, "100"});
    if (!keys.ok()) return keys.error();
    auto names = Lines(*keys);
    if (keys->empty() || names.empty()) break;
    std::vector<std::string> migrate{"MIGRATE", "127.0.0.1", std::to_string(target.port()), "", "0",
                                     "5000",    "KEYS"};
    // Each line of the output is taken as one key name, so keys in the slot must not contain line
    // breaks.
    migrate.insert(migrate.end(), names.begin(), names.end());
    auto r = source.Cli(migrate);
    if (!r.ok()) return r.error();
    // redis-cli can exit with 0 although the server replied with an error, so the text is searched
    // as well.
    if (r->find("ERR") != std::string::npos) return Error("MIGRATE failed: " + *r);
  }
  return OkStatus();
}

Status RedisCluster::FinishSlotMove(int slot, std::size_t to) {
  auto to_id = NodeID(to);
  if (!to_id.ok()) return to_id.error();
  // The target first, then the others, as redis-cli's resharding does.
  std::vector<std::size_t> order{to};
  // With three nodes and `to` = 1 the order is 1, 0, 2.
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (i != to) order.push_back(i);
  }
  for (std::size_t i : order) {
    // Naming the owner also ends the importing or migrating state that BeginSlotMove set on the
    // two nodes.
    auto r = nodes_[i]->Cli({"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", *to_id});
    if (!r.ok()) return r.error();
  }
  return WaitUntilOk();
}

Status RedisCluster::MoveSlot(int slot, std::size_t to) {
  Status st = BeginSlotMove(slot, to);
  // Nothing is rolled back on a failure: the slot stays as far along as BeginSlotMove got.
  if (!st.ok()) return st;
  return FinishSlotMove(slot, to);
}

}  // namespace sms::testsupport
