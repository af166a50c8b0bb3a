// RAII owners for hiredis handles.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>

namespace sms::redisdb::internal {

// redisFree closes the socket as well as freeing the context.
struct ContextDeleter {
  void operator()(redisContext* c) const noexcept { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

// Takes void* as freeReplyObject does; nested replies are freed with the outer one.
struct ReplyDeleter {
  void operator()(void* r) const noexcept { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

}  // namespace sms::redisdb::internal
