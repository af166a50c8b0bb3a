// The V8 platform of an evaluator: V8's default platform, with a page
// allocator that keeps the heap's freed pages for reuse.
//
// An evaluator makes a context for nearly every script and drops it after:
// the heap keeps taking fresh pages and giving emptied ones back to the
// system. A fresh page costs a mapping, a trim for its alignment and a page
// fault for every 4 KiB written into it (about a ninth of an evaluator's time
// with a library). Freed pages are kept instead, up to a bound, and handed out
// again zeroed, as a fresh mapping would be.
//
// Thread safety: V8 calls the platform and its page allocator from any of its
// threads; the page cache is guarded by a mutex, the rest forwards to the
// default platform, which is thread-safe.
#pragma once

#include <v8-platform.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "src/base/mutex.h"

namespace sms::script::internal {

// Forwards to `inner`; freed regions of `reused_length` bytes are kept, up to
// `max_kept` of them, and reused for requests of that length whose alignment
// they meet.
class ReusingPageAllocator : public v8::PageAllocator {
 public:
  ReusingPageAllocator(v8::PageAllocator& inner, std::size_t reused_length, std::size_t max_kept);
  ~ReusingPageAllocator() override;

  std::size_t AllocatePageSize() override { return inner_.AllocatePageSize(); }
  std::size_t CommitPageSize() override { return inner_.CommitPageSize(); }
  void SetRandomMmapSeed(int64_t seed) override { inner_.SetRandomMmapSeed(seed); }
  void* GetRandomMmapAddr() override { return inner_.GetRandomMmapAddr(); }
  void* AllocatePages(void* address, std::size_t length, std::size_t alignment, Permission access) override;
  bool FreePages(void* address, std::size_t length) override;
  bool ReleasePages(void* address, std::size_t length, std::size_t new_length) override {
    return inner_.ReleasePages(address, length, new_length);
  }
  bool SetPermissions(void* address, std::size_t length, Permission access) override {
    return inner_.SetPermissions(address, length, access);
  }
  bool DiscardSystemPages(void* address, std::size_t size) override {
    return inner_.DiscardSystemPages(address, size);
  }
  bool DecommitPages(void* address, std::size_t size) override { return inner_.DecommitPages(address, size); }

  // How many freed regions are kept now.
  std::size_t kept() SMS_EXCLUDES(mu_);

 private:
  void* TakeKept(std::size_t alignment) SMS_EXCLUDES(mu_);

  v8::PageAllocator& inner_;
  const std::size_t reused_length_;
  const std::size_t max_kept_;
  Mutex mu_;
  std::vector<void*> kept_ SMS_GUARDED_BY(mu_);
};

// V8's default platform with a ReusingPageAllocator for V8's heap pages.
class ReusingPlatform : public v8::Platform {
 public:
  // `inner` is V8's default platform, whose message loop the engine pumps.
  explicit ReusingPlatform(std::unique_ptr<v8::Platform> inner);

  v8::Platform* inner() { return inner_.get(); }

  v8::PageAllocator* GetPageAllocator() override { return pages_.get(); }
  void OnCriticalMemoryPressure() override { inner_->OnCriticalMemoryPressure(); }
  bool OnCriticalMemoryPressure(std::size_t length) override {
    return inner_->OnCriticalMemoryPressure(length);
  }
  int NumberOfWorkerThreads() override { return inner_->NumberOfWorkerThreads(); }
  std::shared_ptr<v8::TaskRunner> GetForegroundTaskRunner(v8::Isolate* isolate) override {
    return inner_->GetForegroundTaskRunner(isolate);
  }
  void CallOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallOnWorkerThread(std::move(task));
  }
  void CallBlockingTaskOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallBlockingTaskOnWorkerThread(std::move(task));
  }
  void CallLowPriorityTaskOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallLowPriorityTaskOnWorkerThread(std::move(task));
  }
  void CallDelayedOnWorkerThread(std::unique_ptr<v8::Task> task, double delay_in_seconds) override {
    inner_->CallDelayedOnWorkerThread(std::move(task), delay_in_seconds);
  }
  bool IdleTasksEnabled(v8::Isolate* isolate) override { return inner_->IdleTasksEnabled(isolate); }
  std::unique_ptr<v8::JobHandle> PostJob(v8::TaskPriority priority,
                                         std::unique_ptr<v8::JobTask> job_task) override {
    return inner_->PostJob(priority, std::move(job_task));
  }
  double MonotonicallyIncreasingTime() override { return inner_->MonotonicallyIncreasingTime(); }
  double CurrentClockTimeMillis() override { return inner_->CurrentClockTimeMillis(); }
  StackTracePrinter GetStackTracePrinter() override { return inner_->GetStackTracePrinter(); }
  v8::TracingController* GetTracingController() override { return inner_->GetTracingController(); }

 private:
  std::unique_ptr<v8::Platform> inner_;
  std::unique_ptr<ReusingPageAllocator> pages_;
};

}  // namespace sms::script::internal
