/*
 * Starts child processes, follows them to their exit, and supplies the loopback ports and temp
 * directories they use. ChildProcess::Start builds its strings and pointer arrays before fork, so
 * that ExecChild can get by with system calls. Running, Wait and Stop share reaped_ and status_,
 * which keep the exit status once waitpid has collected the child. RunCommand builds on this by
 * waiting for an exit, StartReplyServer by waiting for an open port.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace sms::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a socket descriptor on scope exit.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int BindEphemeralPort() {
  FdCloser s{::socket(AF_INET, SOCK_STREAM, 0)};
  if (s.fd < 0) return -1;
  // Port 0 lets the kernel choose; getsockname below reads back its choice.
  sockaddr_in addr = Loopback(0);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  // The socket closes on return, so the port is free but not reserved, and another process can
  // still take it.
  return ntohs(addr.sin_port);
}

// The environment of this process with `overrides` applied, as KEY=VALUE texts.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Split at the first '=', so "A=b=c" is key "A" with value "b=c".
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : overrides) merged[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  // The pointers lead into `texts`, which must outlive them and stay unchanged. The closing
  // nullptr marks the end of the array for exec.
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Everything after fork() must be async-signal-safe: only system calls here.
[[noreturn]] void ExecChild(const char* program, char** argv, char** envp, const char* output,
                            const char* working_dir, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died between fork and prctl, the death signal would never come; a changed parent
  // id reveals that case.
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  // Opened before the chdir below, so a relative output path counts from the parent's directory.
  // dup2 does not copy the close-on-exec flag, so stdout and stderr survive the exec while `out`
  // itself closes.
  int out = ::open(output, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out >= 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
  }
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in >= 0) ::dup2(in, STDIN_FILENO);
  if (working_dir[0] != '\0' && ::chdir(working_dir) != 0) ::_exit(127);
  ::execvpe(program, argv, envp);
  ::_exit(127);
}

}  // namespace

int FreePort() {
  static std::mutex mu;
  static std::set<int> handed_out;
  std::lock_guard lock(mu);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port = BindEphemeralPort();
    // insert reports false for a port handed out earlier in this process; the loop then asks the
    // kernel again, up to 100 times in all.
    if (port > 0 && handed_out.insert(port).second) return port;
  }
  return -1;
}

bool WaitForPort(int port, milliseconds timeout) {
  auto until = Clock::now() + timeout;
  do {
    // Each try uses a new socket, since one whose connect failed cannot be relied on for another.
    // The do-while makes at least one try even with a zero time-out.
    FdCloser s{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in addr = Loopback(port);
    if (s.fd >= 0 && ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    std::this_thread::sleep_for(milliseconds(20));
  } while (Clock::now() < until);
  return false;
}

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path
  // afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");  // the tests cannot go on without scratch space
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code reports a failed removal there and does not throw it out of
  // the destructor.
  std::filesystem::remove_all(path_, ignored);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessOptions& options) {
  std::vector<std::string> argv_texts{options.program};
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts = MergedEnvironment(options.env);
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<char*> envp = Pointers(env_texts);
  std::string output = options.output.empty() ? "/dev/null" : options.output.string();
  std::string working_dir = options.working_dir.string();
  // Taken before the fork, so the child can compare it with getppid.
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return Error("fork failed: " + std::string(std::strerror(errno)));
  if (pid == 0)
    ExecChild(options.program.c_str(), argv.data(), envp.data(), output.c_str(), working_dir.c_str(), parent);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Running() {
  if (reaped_) return false;
  int status = 0;
  // WNOHANG gives 0 while the child runs and its pid once it has exited. An error gives -1, which
  // counts as not running and leaves status_ as it was.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
    return false;
  }
  return r == 0;
}

int ChildProcess::Wait(milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Running()) {
    if (Clock::now() >= until) return -1;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // This is the raw waitpid status, not the exit code: exit(3) shows up as 768, and WEXITSTATUS
  // turns it back into 3.
  return status_;
}

int ChildProcess::Stop(milliseconds grace) {
  // After reaping, the kernel may give the pid to another process, so no signal may be sent to it.
  if (reaped_) return -1;
  if (!Running()) return status_;
  ::kill(pid_, SIGTERM);
  if (Wait(grace) == -1 && !reaped_) {
    ::kill(pid_, SIGKILL);
    // Also collects the killed child, so that no zombie stays behind.
    Wait(milliseconds(10000));
  }
  return status_;
}

Result<CommandResult> RunCommand(const std::string& program, const std::vector<std::string>& args,
                                 milliseconds timeout, const std::map<std::string, std::string>& env) {
  // Declared before the child, so it is destroyed after it: the directory is still there while the
  // child runs and while the output is read.
  TempDir dir("sms-cmd");
  ProcessOptions options{program, args, env, dir.path() / "output", {}};
  auto child = ChildProcess::Start(options);
  if (!child.ok()) return child.error();
  CommandResult result;
  int status = (*child)->Wait(timeout);
  // After a time-out or a death by signal exit_code stays -1, and the output written so far is
  // still returned.
  if (status == -1) {
    (*child)->Stop(milliseconds(1000));
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  std::ifstream in(options.output);
  std::stringstream text;
  text << in.rdbuf();
  result.output = text.str();
  return result;
}

Result<ReplyServer> StartReplyServer(const std::string& body) {
  const int port = FreePort();
  ProcessOptions options;
  options.program = SMS_PYTHON3;
  options.args = {SMS_REPLY_SERVER_SCRIPT, "--port", std::to_string(port), "--body", body};
  auto process = ChildProcess::Start(options);
  if (!process.ok()) return process.error();
  // On this return `process` goes out of scope, which stops the child.
  if (!WaitForPort(port, std::chrono::seconds(10))) return Error("the reply server did not start");
  return ReplyServer{std::move(*process), "127.0.0.1:" + std::to_string(port)};
}

}  // namespace sms::testsupport
