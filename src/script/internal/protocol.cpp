/*
 * Turns requests and replies into byte strings and moves those over a stream socket as
 * length-prefixed frames. A sender encodes and then calls WriteFrame; a receiver calls ReadFrame
 * and passes the frame to the matching decoder, which returns nullopt for bytes it cannot accept.
 * Reads can be bounded by a deadline, writes cannot. After a failed read or write the stream may
 * stand in the middle of a frame, so the next bytes need not be a header.
 */
#include "src/script/internal/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace sms::script::internal {
namespace {

// Lowest byte first whatever the host's byte order: 300 (0x12C) becomes 2C 01 00 00.
void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The caller must supply at least 4 bytes. The cast to unsigned char matters: a plain char of 0x80
// may be negative, and its sign bits would overwrite the higher bytes.
std::uint32_t GetU32(std::string_view in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

// Waits until `fd` is readable; false when the deadline passed first.
bool WaitReadable(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      // Rounded up, so a remaining 0.3 ms polls for 1 ms; rounding down would give 0 and report a
      // timeout before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The cap keeps the value within poll's int. A longer wait continues in the next round,
      // which computes the time left afresh.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read reports the failure
  }
}

// Reads exactly `size` bytes into `out`; the failure, if any.
std::optional<FrameError> ReadExactly(int fd, std::size_t size, std::string& out,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A size of 0 returns at once without touching the socket, which is how an empty frame's body is
  // read. The deadline is a fixed point in time, so a peer sending byte by byte does not extend
  // it.
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    if (!WaitReadable(fd, deadline)) return FrameError{ReadFailure::kTimedOut, "no reply in time"};
    ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
    if (n == 0) return FrameError{ReadFailure::kClosed, "the peer closed the connection"};
    if (n < 0) {
      // EAGAIN means the data poll announced is not there after all; the loop goes back to waiting
      // under the same deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return FrameError{errno == ECONNRESET ? ReadFailure::kClosed : ReadFailure::kBroken,
                        std::strerror(errno)};
    }
    got += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// CBOR has no sign on non-negative integers; exported integers are signed.
void SignIntegers(json::Value& value) {
  // The CBOR decoder yields 5 as unsigned but -5 as signed; this makes both signed, descending
  // into arrays and objects.
  if (value.is_number_unsigned()) {
    value = static_cast<std::int64_t>(value.get<std::uint64_t>());
  } else if (value.is_structured()) {
    for (auto& item : value) SignIntegers(item);
  }
}

// Writes `parts` in order, as one send while the socket takes it all.
Status SendAll(int fd, std::array<std::string_view, 2> parts) {
  std::size_t first = 0;
  while (first < parts.size()) {
    iovec iov[2];
    std::size_t count = 0;
    for (std::size_t i = first; i < parts.size(); ++i)
      iov[count++] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno), ErrorKind::kIO);
    }
    // Drops what was sent from the front of the parts. With a 4-byte header, a 10-byte body and 6
    // bytes sent, the header is used up, 2 bytes come off the body, and the next send starts at
    // the body's third byte. An empty part is passed over, so an empty body ends the loop.
    for (auto sent = static_cast<std::size_t>(n); first < parts.size(); ++first) {
      const std::size_t taken = std::min(sent, parts[first].size());
      parts[first].remove_prefix(taken);
      sent -= taken;
      if (!parts[first].empty()) break;
    }
  }
  return OkStatus();
}

}  // namespace

Status WriteFrame(int fd, std::string_view bytes) {
  // This bound also makes the cast to 32 bits below lossless.
  if (bytes.size() > kMaxFrameBytes) return Error("the message is too large", ErrorKind::kInvalid);
  std::string header;
  PutU32(header, static_cast<std::uint32_t>(bytes.size()));
  // Header and body in one send: two would cost a second system call and
  // wake the reader twice.
  return SendAll(fd, {header, bytes});
}

FrameRead ReadFrame(int fd, std::optional<std::chrono::steady_clock::time_point> deadline,
                    std::size_t max_bytes) {
  FrameRead r;
  std::string header, body;
  if (auto failed = ReadExactly(fd, 4, header, deadline)) {
    r.error = *failed;
  } else if (std::uint32_t size = GetU32(header); size > std::min(max_bytes, kMaxFrameBytes)) {
    r.error = FrameError{ReadFailure::kBroken, "the message is too large"};
  } else if (auto failed = ReadExactly(fd, size, body, deadline)) {
    r.error = *failed;
  } else {
    r.frame = std::move(body);
  }
  return r;
}

std::string EncodeRequest(std::chrono::milliseconds timeout, std::string_view source) {
  std::string out;
  out.reserve(4 + source.size());
  // Timeouts beyond 32 bits are clamped to 4294967295 ms, about 49 days, rather than wrapped.
  PutU32(out, static_cast<std::uint32_t>(std::min<long long>(timeout.count(), UINT32_MAX)));
  out.append(source);
  return out;
}

std::optional<Request> DecodeRequest(std::string_view frame) {
  // Exactly 4 bytes is valid: a request with an empty script.
  if (frame.size() < 4) return std::nullopt;
  return Request{std::chrono::milliseconds(GetU32(frame)), std::string(frame.substr(4))};
}

std::string EncodeReply(ReplyKind kind, std::uint8_t flags, const Result<json::Value>& result) {
  std::string out;
  out.push_back(static_cast<char>(kind));
  out.push_back(static_cast<char>(flags));
  // The body's form follows the result, while DecodeReply goes by the kind, so the caller must
  // pass a kind that agrees. Of an error only the message is sent, not its ErrorKind.
  if (result.ok()) {
    std::vector<std::uint8_t> cbor = json::Value::to_cbor(*result);
    out.append(cbor.begin(), cbor.end());
  } else {
    out.append(result.error().message());
  }
  return out;
}

std::optional<Reply> DecodeReply(std::string_view frame) {
  if (frame.size() < 2) return std::nullopt;
  Reply reply{static_cast<ReplyKind>(frame[0]), static_cast<std::uint8_t>(frame[1])};
  std::string_view body = frame.substr(2);
  switch (reply.kind) {
    case ReplyKind::kReady:
      if (body.empty()) return reply;
      [[fallthrough]];  // the names a fresh global scope binds, as a value
    case ReplyKind::kValue: {
      // The two flags make trailing bytes an error and report errors as a discarded value instead
      // of an exception.
      json::Value value = json::Value::from_cbor(body.begin(), body.end(), true, false);
      if (value.is_discarded()) return std::nullopt;
      SignIntegers(value);
      reply.result = std::move(value);
      return reply;
    }
    case ReplyKind::kError:
      reply.result = Error(std::string(body));
      return reply;
  }
  // Reached when the kind byte matches no enumerator, since the cast above accepts any value.
  return std::nullopt;
}

}  // namespace sms::script::internal
