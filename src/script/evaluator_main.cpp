// The script evaluator: started by the service with its socket on descriptor
// 3, it starts one engine and answers evaluation requests until the socket
// closes or the engine reaches its heap limit.
//
//   sms-js-evaluator --heap-limit=BYTES --array-buffer-limit=BYTES --module-dir=DIR [--fresh-contexts-only]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/script/internal/engine.h"
#include "src/script/internal/protocol.h"
#include "src/script/internal/watchdog.h"

namespace {

using namespace sms::script::internal;

constexpr int kSocketFd = 3;

struct Arguments {
  std::size_t heap_limit_bytes = 64u << 20;
  std::size_t array_buffer_limit_bytes = 64u << 20;
  std::filesystem::path module_dir;
  bool fresh_contexts_only = false;
};

bool Parse(int argc, char** argv, Arguments& out) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (!arg.starts_with(name)) return std::nullopt;
      return arg.substr(name.size());
    };
    if (auto v = value("--heap-limit=")) {
      out.heap_limit_bytes = std::strtoull(std::string(*v).c_str(), nullptr, 10);
    } else if (auto v = value("--array-buffer-limit=")) {
      out.array_buffer_limit_bytes = std::strtoull(std::string(*v).c_str(), nullptr, 10);
    } else if (auto v = value("--module-dir=")) {
      out.module_dir = std::string(*v);
    } else if (arg == "--fresh-contexts-only") {
      out.fresh_contexts_only = true;
    } else {
      return false;
    }
  }
  return out.heap_limit_bytes > 0 && out.array_buffer_limit_bytes > 0;
}

int Serve(const Arguments& args) {
  Watchdog watchdog;
  auto engine = Engine::Start(args.heap_limit_bytes, args.array_buffer_limit_bytes);
  if (!engine.ok()) {
    (void)WriteFrame(kSocketFd, EncodeReply(ReplyKind::kError, kRetiring, engine.error()));
    return 1;
  }
  (*engine)->set_fresh_contexts_only(args.fresh_contexts_only);
  (*engine)->PrepareContexts();
  // The service answers some scripts itself from these names.
  sms::json::Value names = sms::json::Value::array();
  for (auto& name : (*engine)->GlobalNames()) names.push_back(std::move(name));
  if (!WriteFrame(kSocketFd, EncodeReply(ReplyKind::kReady, 0, names)).ok()) return 1;
  for (;;) {
    FrameRead read = ReadFrame(kSocketFd, std::nullopt);
    if (!read.frame) return 0;  // the service closed the socket
    auto request = DecodeRequest(*read.frame);
    if (!request) return 1;
    EvaluationLimits limits{request->timeout, args.heap_limit_bytes, args.module_dir};
    auto result = (*engine)->Evaluate(request->source, limits, watchdog);
    const bool retiring = !(*engine)->reusable();
    const ReplyKind kind = result.ok() ? ReplyKind::kValue : ReplyKind::kError;
    const std::uint8_t flags = (retiring ? kRetiring : 0) | (*engine)->last_path();
    if (!WriteFrame(kSocketFd, EncodeReply(kind, flags, result)).ok()) return 0;
    if (retiring) return 0;
    (*engine)->PrepareContexts();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Ends with the service: when the service is gone, the socket closes and
  // the next read ends the loop.
  std::signal(SIGPIPE, SIG_IGN);
  Arguments args;
  if (!Parse(argc, argv, args)) {
    std::fprintf(
        stderr,
        "usage: %s --heap-limit=BYTES --array-buffer-limit=BYTES --module-dir=DIR [--fresh-contexts-only]\n",
        argv[0]);
    return 2;
  }
  // No teardown: the engine and its platform are the process's to the end.
  ::_exit(Serve(args));
}
