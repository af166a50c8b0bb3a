// Child processes and loopback ports for tests that run real servers.
//
// A test starts each server it needs through ChildProcess, waits for its port
// to accept connections, and stops it afterwards (the destructor stops it too).
// Children die with the thread that started them (PR_SET_PDEATHSIG), so a
// crashed test leaves no server behind; start servers from the test's main
// thread (a fixture or the test body), not from a short-lived worker thread.
//
// Thread safety: FreePort, WaitForPort and RunCommand may be called from any
// thread. A ChildProcess or TempDir belongs to the test that made it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/base/error.h"

namespace sms::testsupport {

using std::chrono::milliseconds;

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). Ports handed out by this process are not handed out twice.
int FreePort();

// Polls until a TCP connection to 127.0.0.1:port succeeds or `timeout` passes.
bool WaitForPort(int port, milliseconds timeout);

// A fresh directory under the system temp dir, removed with all it holds.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "sms-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ProcessOptions {
  std::string program;                     // looked up in PATH when it has no '/'
  std::vector<std::string> args;           // without argv[0]
  std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
  std::filesystem::path output;            // stdout and stderr go here; empty: /dev/null
  std::filesystem::path working_dir;       // empty: this process's
};

class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> Start(const ProcessOptions& options);
  ~ChildProcess();  // Stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while the child has not exited (reaps it when it has).
  bool Running();
  // SIGTERM, then SIGKILL if it has not exited after `grace`. Returns the exit
  // status as waitpid gives it, or -1 when it was already stopped.
  int Stop(milliseconds grace = milliseconds(5000));
  // Waits up to `timeout` for the child to exit on its own; -1 on time-out.
  int Wait(milliseconds timeout);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
  int status_ = -1;
};

struct CommandResult {
  int exit_code = -1;  // -1: killed after the time-out or by a signal
  std::string output;  // stdout and stderr together
};

// Runs a program to its end (killed after `timeout`) and returns its output.
Result<CommandResult> RunCommand(const std::string& program, const std::vector<std::string>& args,
                                 milliseconds timeout = milliseconds(30000),
                                 const std::map<std::string, std::string>& env = {});

// tests/support/reply_server.py on a free port, answering every request with
// `body`, for benchmarks that want their HTTP server in a process of its own.
struct ReplyServer {
  std::unique_ptr<ChildProcess> process;
  std::string host;  // "127.0.0.1:<port>"
};
Result<ReplyServer> StartReplyServer(const std::string& body);

}  // namespace sms::testsupport
