// RAII owners for the driver's C handles. Every deleter is noexcept and
// accepts null.
#pragma once

#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "src/base/context.h"

namespace sms::mongodb::internal {

struct BsonDeleter {
  void operator()(bson_t* b) const noexcept { bson_destroy(b); }
};
struct UriDeleter {
  void operator()(mongoc_uri_t* u) const noexcept { mongoc_uri_destroy(u); }
};
struct PoolDeleter {
  void operator()(mongoc_client_pool_t* p) const noexcept { mongoc_client_pool_destroy(p); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const noexcept { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const noexcept { mongoc_cursor_destroy(c); }
};
struct ReadPrefsDeleter {
  void operator()(mongoc_read_prefs_t* r) const noexcept { mongoc_read_prefs_destroy(r); }
};

using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using PoolPtr = std::unique_ptr<mongoc_client_pool_t, PoolDeleter>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
using ReadPrefsPtr = std::unique_ptr<mongoc_read_prefs_t, ReadPrefsDeleter>;

inline BsonPtr NewBson() { return BsonPtr(bson_new()); }

// A driver client popped from a pool and pushed back when the lease ends.
// Belongs to one thread for its lifetime.
class ClientLease {
 public:
  // Waits for a free client while `ctx` is neither cancelled nor past its
  // deadline; get() is null when it ended first (see ctx.Err()).
  ClientLease(mongoc_client_pool_t* pool, const Context& ctx) : pool_(pool), client_(Pop(pool, ctx)) {}
  ~ClientLease() {
    if (client_ != nullptr) mongoc_client_pool_push(pool_, client_);
  }
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;

  mongoc_client_t* get() const { return client_; }

 private:
  // The driver's own pop waits without a limit, so the wait polls instead,
  // backing off from 1 to 10 ms.
  static mongoc_client_t* Pop(mongoc_client_pool_t* pool, const Context& ctx) {
    std::chrono::milliseconds pause{1};
    while (true) {
      if (mongoc_client_t* client = mongoc_client_pool_try_pop(pool)) return client;
      if (ctx.Done()) return nullptr;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
  }

  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

}  // namespace sms::mongodb::internal
