// RAII owners for the driver's C handles. Every deleter is noexcept and
// accepts null.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>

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
  explicit ClientLease(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  ~ClientLease() {
    if (client_ != nullptr) mongoc_client_pool_push(pool_, client_);
  }
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;

  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

}  // namespace sms::mongodb::internal
