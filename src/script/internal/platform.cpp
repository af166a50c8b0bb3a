#include "src/script/internal/platform.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace sms::script::internal {

ReusingPageAllocator::ReusingPageAllocator(v8::PageAllocator& inner, std::size_t reused_length,
                                           std::size_t max_kept)
    : inner_(inner), reused_length_(reused_length), max_kept_(max_kept) {
  MutexLock lock(mu_);
  kept_.reserve(max_kept_);
}

ReusingPageAllocator::~ReusingPageAllocator() {
  MutexLock lock(mu_);
  for (void* region : kept_) inner_.FreePages(region, reused_length_);
}

std::size_t ReusingPageAllocator::kept() {
  MutexLock lock(mu_);
  return kept_.size();
}

void* ReusingPageAllocator::TakeKept(std::size_t alignment) {
  MutexLock lock(mu_);
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (alignment != 0 && reinterpret_cast<std::uintptr_t>(*it) % alignment != 0) continue;
    void* region = *it;
    kept_.erase(std::next(it).base());
    return region;
  }
  return nullptr;
}

// Only plain data pages are reused: code pages and read-only ones come from
// the inner allocator. The permissions are set with mprotect itself, since the
// inner allocator discards a page's contents when it takes all access away,
// which would bring the page faults back.
void* ReusingPageAllocator::AllocatePages(void* address, std::size_t length, std::size_t alignment,
                                          Permission access) {
  const bool reusable = length == reused_length_ && (access == kNoAccess || access == kReadWrite);
  if (void* region = reusable ? TakeKept(alignment) : nullptr) {
    // Zeroed, as a fresh mapping is.
    if (::mprotect(region, length, PROT_READ | PROT_WRITE) == 0) {
      std::memset(region, 0, length);
      if (access == kReadWrite || ::mprotect(region, length, PROT_NONE) == 0) return region;
    }
    inner_.FreePages(region, length);
  }
  return inner_.AllocatePages(address, length, alignment, access);
}

bool ReusingPageAllocator::FreePages(void* address, std::size_t length) {
  if (length == reused_length_) {
    MutexLock lock(mu_);
    if (kept_.size() < max_kept_) {
      kept_.push_back(address);
      return true;
    }
  }
  return inner_.FreePages(address, length);
}

namespace {
// V8's heap page, the unit its spaces grow and shrink by.
constexpr std::size_t kHeapPageLength = std::size_t{256} << 10;
// 8 MB: a full collection frees many pages at once, and half this bound still
// left two fifths of the page faults; at this bound the library job sees
// none. An evaluator that shrinks after a large script gives the rest back.
constexpr std::size_t kMaxKeptPages = 32;
}  // namespace

ReusingPlatform::ReusingPlatform(std::unique_ptr<v8::Platform> inner)
    : inner_(std::move(inner)),
      pages_(std::make_unique<ReusingPageAllocator>(*inner_->GetPageAllocator(), kHeapPageLength,
                                                    kMaxKeptPages)) {}

}  // namespace sms::script::internal
