/*
 * Runs a FerretDB process and gives tests its connection URI. Start finds the binary, picks two
 * free ports, launches the process on a temp directory and returns once the port accepts
 * connections. The object owns both process and directory: Stop ends the process, and the
 * directory goes with the object.
 */
#include "tests/support/mongo_server.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace sms::testsupport {

std::string MongoServer::BinaryPath() {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  // An empty variable counts as unset. If it names a file that cannot be executed, the search goes
  // on to the source tree.
  if (const char* env = std::getenv("SMS_FERRETDB"); env != nullptr && *env != '\0')
    candidates.emplace_back(env);
  const char* src = std::getenv("SMS_SOURCE_DIR");
  candidates.push_back(fs::path(src != nullptr && *src != '\0' ? src : SMS_DEFAULT_SOURCE_DIR) /
                       ".deps/bin/ferretdb");
  for (const auto& path : candidates) {
    if (::access(path.c_str(), X_OK) == 0) return path.string();
  }
  return {};
}

Result<std::unique_ptr<MongoServer>> MongoServer::Start() {
  std::string binary = BinaryPath();
  if (binary.empty()) return Error("ferretdb is not installed (run scripts/setup.sh)");
  auto dir = std::make_unique<TempDir>("sms-ferretdb");
  int port = FreePort();
  int debug_port = FreePort();
  std::filesystem::create_directories(dir->path() / "data");
  ProcessOptions options;
  options.program = binary;
  options.args = {
      "--listen-addr=127.0.0.1:" + std::to_string(port),
      "--debug-addr=127.0.0.1:" + std::to_string(debug_port),
      "--handler=sqlite",
      "--sqlite-url=file:" + (dir->path() / "data").string() + "/",
      "--state-dir=" + dir->path().string(),
      "--telemetry=disable",
      "--log-level=error",
  };
  options.output = dir->path() / "ferretdb.log";
  auto process = ChildProcess::Start(options);
  if (!process.ok()) return process.error();
  // The object takes over the directory and the process before the wait, so the time-out return
  // below stops the child and removes its data.
  std::unique_ptr<MongoServer> server(new MongoServer(port, std::move(dir)));
  server->process_ = std::move(*process);
  if (!WaitForPort(port, std::chrono::seconds(20))) {
    return Error("ferretdb did not accept connections on port " + std::to_string(port));
  }
  return server;
}

MongoServer::~MongoServer() { Stop(); }

std::string MongoServer::uri() const {
  return "mongodb://127.0.0.1:" + std::to_string(port_) + "/?serverSelectionTimeoutMS=5000";
}

void MongoServer::Stop() {
  if (process_) {
    process_->Stop();
    // With the pointer empty, the destructor's Stop after an explicit one does nothing.
    process_.reset();
  }
}

}  // namespace sms::testsupport
