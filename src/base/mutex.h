// Mutexes that clang's thread-safety analysis (-Wthread-safety) can check.
//
// Objects shared across threads in this service keep their mutable state
// behind one of these mutexes, and every member the mutex protects is declared
// SMS_GUARDED_BY(mu_). The shared objects are: the REST client's token table
// (api), the Redis connection pools and the cluster's slot map (redisdb), the
// MongoDB driver's log scrub list (mongodb), the gateway client, its job
// workers and OAuth token (zeebe), the log sink and the rotating log file
// (logger), and the evaluator pool and its watchdog (script). Everything else
// they hold is fixed at construction or is atomic.
//
// With clang and SMS_THREAD_SAFETY=ON the build fails when a guarded member is
// read or written without its mutex held, or when a function marked
// SMS_REQUIRES(mu_) is called without it. With GCC the annotations expand to
// nothing and the types behave exactly like std::mutex, std::shared_mutex and
// std::unique_lock.
//
// Condition variables wait on MutexLock::native(). The analysis does not see
// the mutex released and retaken inside the wait; to it the lock stays held,
// which is what the code around the wait relies on.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define SMS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SMS_THREAD_ANNOTATION(x)
#endif

// On a class: objects of it are capabilities (mutexes).
#define SMS_CAPABILITY(name) SMS_THREAD_ANNOTATION(capability(name))
// On a class: RAII objects that hold a capability for their lifetime.
#define SMS_SCOPED_CAPABILITY SMS_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with the mutex held.
#define SMS_GUARDED_BY(mu) SMS_THREAD_ANNOTATION(guarded_by(mu))
// On a pointer member: what it points to is read and written only with the mutex held.
#define SMS_PT_GUARDED_BY(mu) SMS_THREAD_ANNOTATION(pt_guarded_by(mu))
// On a function: callers hold the mutex (exclusively, or at least shared).
#define SMS_REQUIRES(...) SMS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define SMS_REQUIRES_SHARED(...) SMS_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes (or releases) the mutex and returns holding it (or not).
#define SMS_ACQUIRE(...) SMS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SMS_ACQUIRE_SHARED(...) SMS_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define SMS_RELEASE(...) SMS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SMS_RELEASE_SHARED(...) SMS_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define SMS_RELEASE_GENERIC(...) SMS_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function returning bool: it took the mutex when it returned `result`.
#define SMS_TRY_ACQUIRE(...) SMS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: callers must not hold the mutex (it takes it itself).
#define SMS_EXCLUDES(...) SMS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: the analysis cannot follow it; the comment beside it says why.
#define SMS_NO_THREAD_SAFETY_ANALYSIS SMS_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace sms {

// std::mutex as a capability. Not copyable or movable.
class SMS_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() SMS_ACQUIRE() { mu_.lock(); }
  void unlock() SMS_RELEASE() { mu_.unlock(); }
  bool try_lock() SMS_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The wrapped mutex, for std::unique_lock (see MutexLock::native()).
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// std::shared_mutex as a capability: many readers or one writer.
class SMS_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() SMS_ACQUIRE() { mu_.lock(); }
  void unlock() SMS_RELEASE() { mu_.unlock(); }
  void lock_shared() SMS_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() SMS_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex from construction to destruction, with Unlock()/Lock() in
// between for the parts of a function that must run without it.
class SMS_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) SMS_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() SMS_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() SMS_RELEASE() { lock_.unlock(); }
  void Lock() SMS_ACQUIRE() { lock_.lock(); }

  // For std::condition_variable::wait and its timed forms only.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex exclusively for its lifetime.
class SMS_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) SMS_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() SMS_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared (with other readers) for its lifetime.
class SMS_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) SMS_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() SMS_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace sms
