// The conversation between the service and an evaluator process, over a
// stream socket: each message is a frame of a 4-byte little-endian length
// followed by that many bytes.
//
//   service -> evaluator   request: timeout in ms (4 bytes LE), then the script's UTF-8 text
//   evaluator -> service   reply:   kind (1 byte), flags (1 byte), then the body:
//                                     kValue: the exported value as CBOR
//                                     kError: the error's text
//                                     kReady: the names a fresh global scope binds, a CBOR
//                                             list (sent once, when the engine has started)
//
// Not shared: each socket end belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/json.h"

namespace sms::script::internal {

enum class ReplyKind : std::uint8_t { kValue = 0, kError = 1, kReady = 2 };
inline constexpr std::uint8_t kRetiring = 1;  // reply flag: the evaluator exits after this reply
// Reply flags: how the engine came to its answer. Neither: it answered
// without running the script (a syntax error, a lone unknown name).
inline constexpr std::uint8_t kRanBare = 2;           // ran in the context of built-ins only
inline constexpr std::uint8_t kRanWithLibraries = 4;  // ran in the context holding the libraries
// Reply flag of an error: the script's text alone decided it (it does not
// compile, or it is a lone name no global binds), so the same text always
// gets the same error.
inline constexpr std::uint8_t kDecidedByText = 8;

// Frames larger than this are refused (a script, or a value exported from one).
inline constexpr std::size_t kMaxFrameBytes = std::size_t{1} << 30;

// Writes one frame; a closed peer is an error, never a signal.
Status WriteFrame(int fd, std::string_view bytes);

enum class ReadFailure { kClosed, kTimedOut, kBroken };
struct FrameError {
  ReadFailure failure;
  std::string message;
};

// Reads one frame, waiting at most until `deadline` when one is given.
struct FrameRead {
  std::optional<std::string> frame;
  FrameError error{ReadFailure::kBroken, ""};
};
// A frame larger than `max_bytes` is refused (kBroken) before it is read.
FrameRead ReadFrame(int fd, std::optional<std::chrono::steady_clock::time_point> deadline,
                    std::size_t max_bytes = kMaxFrameBytes);

// The largest reply the service reads: an exported value is bounded by the
// evaluator (export.h), and its encoding stays well within this.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{8} << 20;

struct Request {
  std::chrono::milliseconds timeout;
  std::string source;
};
std::string EncodeRequest(std::chrono::milliseconds timeout, std::string_view source);
std::optional<Request> DecodeRequest(std::string_view frame);

struct Reply {
  ReplyKind kind;
  std::uint8_t flags = 0;
  Result<json::Value> result = json::Value();
};
std::string EncodeReply(ReplyKind kind, std::uint8_t flags, const Result<json::Value>& result);
std::optional<Reply> DecodeReply(std::string_view frame);

}  // namespace sms::script::internal
