// The ArrayBuffer allocator of an engine. Built without RTTI, like V8 itself
// (a subclass of a V8 class needs V8's type information otherwise).
#pragma once

#include <v8.h>

#include <atomic>
#include <cstddef>

namespace sms::script::internal {

// Caps the memory of ArrayBuffers, which lives outside the V8 heap.
// Thread-safe: V8 may free buffers from its GC threads.
class BoundedAllocator final : public v8::ArrayBuffer::Allocator {
 public:
  explicit BoundedAllocator(std::size_t limit) : limit_(limit) {}
  void* Allocate(std::size_t length) override;
  void* AllocateUninitialized(std::size_t length) override;
  void Free(void* data, std::size_t length) override;

 private:
  bool Reserve(std::size_t length);
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace sms::script::internal
