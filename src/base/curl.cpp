#include "src/base/curl.h"

#include <mutex>

#include "src/base/internal/exchange.h"

namespace sms::curlw {

ErrorKind KindOf(CURLcode code) {
  return code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kIO;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// --- HandlePool

namespace {

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
  (*static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(locks))[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* locks) {
  (*static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(locks))[data].unlock();
}

}  // namespace

HandlePool::HandlePool(std::size_t kept) : kept_(kept) {
  GlobalInit();
  share_.reset(curl_share_init());
  if (!share_) return;  // the handles then keep their own caches
  curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, LockShare);
  curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, UnlockShare);
  curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, &share_locks_);
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

HandlePool::~HandlePool() {
  MutexLock lock(mu_);
  idle_.clear();  // before the share they use
}

Easy HandlePool::NewHandle() const {
  Easy handle(curl_easy_init());
  if (handle && share_) curl_easy_setopt(handle.get(), CURLOPT_SHARE, share_.get());
  return handle;
}

HandlePool::Lease HandlePool::Acquire() {
  Easy idle;
  bool keep = false;  // a new handle takes one of the kept places
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      idle = idle_.Pop();
    } else if (made_ < kept_) {
      ++made_;
      keep = true;
    }
  }
  // Outside the lock: resetting or making a handle allocates, and the other
  // threads taking or returning handles need not wait for it.
  if (idle) {
    curl_easy_reset(idle.get());  // keeps its connections and the share
    return Lease(this, std::move(idle), true);
  }
  Easy handle = NewHandle();
  if (keep && !handle) {
    MutexLock lock(mu_);
    --made_;
    keep = false;
  }
  return Lease(this, std::move(handle), keep);
}

void HandlePool::Release(Easy handle) {
  MutexLock lock(mu_);
  idle_.Push(std::move(handle));
}

HandlePool::Lease::~Lease() {
  if (pool_ != nullptr && kept_ && handle_) pool_->Release(std::move(handle_));
}

// --- Perform

namespace {

void SetBody(CURL* h, const Request& request, internal::Transfer& transfer) {
  if (!request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // As post fields a small body goes out with the head in one write; curl
    // is kept from sending it a second time on its own by the attempt check
    // (see internal::AllowOneAttempt).
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->empty() ? "" : request.body->data());
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, internal::AllowOneAttempt);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  }
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(request.method).c_str());
  }
}

void SetLimits(CURL* h, const Request& request) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.protocols != nullptr) curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.protocols);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
  if (request.cancel != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, internal::CheckCancel);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, request.cancel);
  }
}

void SetRequest(CURL* h, const Request& request, internal::Transfer& transfer, bool kept) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (request.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, request.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, internal::WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (request.capture_headers) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, internal::WriteHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  }
  if (!kept) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  SetLimits(h, request);
  SetBody(h, request, transfer);
}

// The handle goes back to the pool: it must not keep pointers into this
// exchange (curl_easy_reset on the next Acquire clears the rest).
void Detach(CURL* h) {
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, nullptr);
}

}  // namespace

ErrorKind Outcome::kind() const { return body_too_large ? ErrorKind::kReply : KindOf(code); }

Reach Outcome::reach() const {
  if (ok()) return Reach::kAnswered;
  if (no_handle) return Reach::kNotSent;
  if (request_bytes > 0) return Reach::kMaybeSent;
  for (CURLcode never : kNeverReachedPeer) {
    if (code == never) return Reach::kNotSent;
  }
  return Reach::kMaybeSent;
}

Outcome Perform(HandlePool& pool, const Request& request) {
  Outcome outcome;
  HandlePool::Lease lease = pool.Acquire();
  CURL* h = lease.get();
  if (h == nullptr) {
    outcome.code = CURLE_FAILED_INIT;
    outcome.no_handle = true;
    return outcome;
  }
  internal::Transfer transfer{&request, &outcome.response, h};
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  SetRequest(h, request, transfer, lease.kept());
  outcome.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &outcome.request_bytes);
  Detach(h);
  outcome.body_too_large = transfer.body_too_large;
  if (transfer.resend_refused && outcome.code == CURLE_ABORTED_BY_CALLBACK) {
    // What a fresh connection closed without an answer shows.
    outcome.code = CURLE_GOT_NOTHING;
    outcome.detail = "Empty reply from server";
    return outcome;
  }
  outcome.detail = detail;
  if (outcome.ok()) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.response.status);
  return outcome;
}

}  // namespace sms::curlw
