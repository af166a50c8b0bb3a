#include "src/script/internal/evaluator_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "src/script/internal/protocol.h"

extern char** environ;

namespace sms::script::internal {
namespace {

// The descriptor the evaluator finds its socket on.
constexpr int kChildSocketFd = 3;

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Spawn attributes that give the child an empty signal mask and every signal
// its default action: the service blocks its stop signals in every thread.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::chrono::milliseconds GracePeriod(std::chrono::milliseconds timeout) {
  return std::max(std::chrono::milliseconds(200), timeout / 2);
}

Result<std::unique_ptr<EvaluatorProcess>> EvaluatorProcess::Spawn(const EvaluatorSettings& settings,
                                                                  std::chrono::milliseconds start_bound) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Error(fmt::format("the script evaluator cannot be started: {}", std::strerror(errno)));
  }
  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), fds[1], kChildSocketFd);  // dup2 clears close-on-exec
  // Nothing else of the service's (store and HTTP connections opened by
  // other threads without close-on-exec) reaches the evaluator.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), kChildSocketFd + 1);
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The engine writes its own report to stderr when it gives up on a script;
  // the service reports the stop itself, in its log's form.
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {
      settings.program.string(),
      fmt::format("--heap-limit={}", settings.heap_limit_bytes),
      fmt::format("--array-buffer-limit={}", settings.array_buffer_limit_bytes),
      "--module-dir=" + settings.module_dir.string(),
  };
  if (settings.fresh_contexts_only) args.emplace_back("--fresh-contexts-only");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  SpawnAttributes attributes;
  int rc = posix_spawn(&pid, args[0].c_str(), actions.get(), attributes.get(), argv.data(), environ);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Error(fmt::format("the script evaluator {} cannot be started: {}", args[0], std::strerror(rc)));
  }
  std::unique_ptr<EvaluatorProcess> process(new EvaluatorProcess(pid, fds[0]));
  FrameRead ready = ReadFrame(fds[0], std::chrono::steady_clock::now() + start_bound);
  std::optional<Reply> reply;
  if (ready.frame) reply = DecodeReply(*ready.frame);
  if (reply && reply->kind == ReplyKind::kReady) {
    if (reply->result.ok() && reply->result->is_array()) {
      for (const auto& name : *reply->result) {
        if (name.is_string()) process->global_names_.insert(name.get<std::string>());
      }
    }
    return process;
  }
  if (reply && !reply->result.ok()) {
    return Error("the script evaluator cannot be started: " + reply->result.error().message());
  }
  if (ready.error.failure == ReadFailure::kTimedOut) {
    return Error(fmt::format("the script evaluator cannot be started: it was not ready within {} ms",
                             start_bound.count()));
  }
  return Error("the script evaluator cannot be started: " + process->EndedText());
}

EvaluatorProcess::~EvaluatorProcess() {
  ::close(fd_);
  if (pid_ > 0) KillAndReap(pid_);
}

Result<json::Value> EvaluatorProcess::Evaluate(std::string_view source, std::chrono::milliseconds timeout) {
  // An idle evaluator says nothing: anything to read, or a hang-up, means it
  // is gone.
  pollfd idle{fd_, POLLIN, 0};
  const bool gone = ::poll(&idle, 1, 0) > 0;
  request_lost_ = false;
  last_path_.reset();
  if (Status sent = gone ? Error("gone") : WriteFrame(fd_, EncodeRequest(timeout, source)); !sent.ok()) {
    reusable_ = false;
    request_lost_ = true;
    return Error("Error: script stopped: " + EndedText());
  }
  auto deadline = std::chrono::steady_clock::now() + timeout + GracePeriod(timeout);
  FrameRead read = ReadFrame(fd_, deadline, kMaxReplyBytes);
  std::optional<Reply> reply;
  if (read.frame) reply = DecodeReply(*read.frame);
  if (!reply || reply->kind == ReplyKind::kReady) {
    reusable_ = false;
    if (read.error.failure == ReadFailure::kTimedOut) {
      return Error(fmt::format("Error: script stopped: it ran longer than {} ms", timeout.count()));
    }
    std::string ended = EndedText();
    // Killed from outside (the kernel's memory killer, an operator), not by
    // anything a script does: the script may never have reached it, and is
    // run once more on a fresh evaluator.
    request_lost_ = killed_from_outside_;
    return Error("Error: script stopped: " + ended);
  }
  if (reply->flags & kRetiring) reusable_ = false;
  last_path_ = reply->flags & (kRanBare | kRanWithLibraries | kDecidedByText);
  return std::move(reply->result);
}

// Why the child is gone, once it is: reaps it (killing it first if it is
// still there after a short wait).
std::string EvaluatorProcess::EndedText() {
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 50; ++i) {
    done = ::waitpid(pid_, &status, WNOHANG);
    if (done != 0) break;
    ::usleep(2000);
  }
  const bool killed_here = done == 0;
  if (killed_here) {
    ::kill(pid_, SIGKILL);
    while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  if (done != pid_) return "the script evaluator ended";
  // Reaped: the destructor must not signal a pid that may be reused.
  pid_ = -1;
  killed_from_outside_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && !killed_here;
  if (WIFSIGNALED(status)) return fmt::format("the script evaluator ended (signal {})", WTERMSIG(status));
  return fmt::format("the script evaluator ended (exit status {})", WEXITSTATUS(status));
}

}  // namespace sms::script::internal
