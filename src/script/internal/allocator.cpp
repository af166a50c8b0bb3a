/*
 * Hands out heap memory under a byte limit, reserving in an atomic count before each allocation
 * and returning the reservation when the heap refuses.
 */
#include "src/script/internal/allocator.h"

#include <cstdlib>

namespace sms::script::internal {

bool BoundedAllocator::Reserve(std::size_t length) {
  std::size_t used = used_.load();
  do {
    // Subtracting avoids overflow in used + length. With limit 100 and 60 used, 40 fits and 41
    // fails.
    if (length > limit_ || used > limit_ - length) return false;
  } while (!used_.compare_exchange_weak(used, used + length));
  return true;
}

void* BoundedAllocator::Allocate(std::size_t length) {
  if (!Reserve(length)) return nullptr;
  void* data = std::calloc(length == 0 ? 1 : length, 1);
  if (data == nullptr) used_ -= length;
  return data;
}

void* BoundedAllocator::AllocateUninitialized(std::size_t length) {
  if (!Reserve(length)) return nullptr;
  void* data = std::malloc(length == 0 ? 1 : length);
  if (data == nullptr) used_ -= length;
  return data;
}

void BoundedAllocator::Free(void* data, std::size_t length) {
  std::free(data);
  used_ -= length;
}

}  // namespace sms::script::internal
