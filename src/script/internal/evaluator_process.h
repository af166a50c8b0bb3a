// One evaluator process, seen from the service: a child running the script
// engine that answers one evaluation at a time over a socket.
//
// Scripts run there, not in the service, because a few engine built-ins
// neither stop when asked nor fail softly: they run on past the time bound or
// end the whole process on an internal size check. Here such a script ends
// only its evaluator: the service kills it at the hard bound, or sees it gone,
// reports the evaluation as stopped, and starts another for the next one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "src/base/error.h"
#include "src/base/json.h"
#include "src/script/internal/shortcut.h"

namespace sms::script::internal {

struct EvaluatorSettings {
  std::filesystem::path program;
  std::size_t heap_limit_bytes;
  std::size_t array_buffer_limit_bytes;
  std::filesystem::path module_dir;
  bool fresh_contexts_only = false;  // see Options::literals_share_a_context
};

// Not shared: one thread uses a process at a time (the runtime's pool hands
// it out).
class EvaluatorProcess {
 public:
  // Starts the program and waits up to `start_bound` for its engine to be
  // ready. The child starts with no signal blocked and every signal at its
  // default action, whatever the calling thread has.
  static Result<std::unique_ptr<EvaluatorProcess>> Spawn(const EvaluatorSettings& settings,
                                                         std::chrono::milliseconds start_bound);
  ~EvaluatorProcess();  // kills and reaps the child
  EvaluatorProcess(const EvaluatorProcess&) = delete;
  EvaluatorProcess& operator=(const EvaluatorProcess&) = delete;

  // Runs one script. The child stops it at `timeout`; if no reply has come
  // a grace period later, the child is killed.
  Result<json::Value> Evaluate(std::string_view source, std::chrono::milliseconds timeout);

  // False once the child is gone, killed, or retiring (it reached its heap
  // limit): the process is not used again.
  bool reusable() const { return reusable_; }
  pid_t pid() const { return pid_; }

  // Whether the last Evaluate failed before the request reached the child
  // (it had died while idle), or the child was killed from outside while it
  // had the request: either way the script may be run again elsewhere.
  bool request_lost() const { return request_lost_; }

  // The names a fresh global scope binds, as the evaluator reported them
  // when it started (empty if it did not).
  const GlobalNames& global_names() const { return global_names_; }

  // How the child came to the last answer: 0 (without running the script),
  // kRanBare or kRanWithLibraries, with kDecidedByText when its text alone
  // decided the error; nullopt when no answer came.
  std::optional<std::uint8_t> last_path() const { return last_path_; }

 private:
  EvaluatorProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  std::string EndedText();

  pid_t pid_;
  int fd_;
  bool reusable_ = true;
  bool request_lost_ = false;
  bool killed_from_outside_ = false;  // SIGKILL, not sent by this process
  GlobalNames global_names_;
  std::optional<std::uint8_t> last_path_;
};

// Extra time the service grants an evaluator beyond the script's bound
// before it kills it.
std::chrono::milliseconds GracePeriod(std::chrono::milliseconds timeout);

}  // namespace sms::script::internal
