// A stack of idle pooled objects (connections, transfer handles) that hands a
// thread back the object it returned last, when there is one.
//
// A pooled object keeps buffers that were allocated by the thread that used it
// first. When another thread grows or frees them, the allocator locks the
// first thread's arena, and the two threads wait on each other; the object's
// memory is also cold in the other thread's cache. Giving each thread its own
// object back keeps both local while the pool is not short of objects. When
// this thread returned none that is idle, the most recently returned object is
// taken, as from a plain stack.
//
// Not thread-safe: the pool guards it with its own lock.
#pragma once

#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace sms {

template <typename T>
class ThreadAffineStack {
 public:
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  void clear() { items_.clear(); }

  // Keeps `item`, noting the calling thread as the one that used it last.
  void Push(T item) { items_.push_back({std::this_thread::get_id(), std::move(item)}); }

  // The item the calling thread pushed last, else the last pushed. The stack
  // must not be empty.
  T Pop() {
    const auto self = std::this_thread::get_id();
    std::size_t pick = items_.size() - 1;
    for (std::size_t i = items_.size(); i-- > 0;) {
      if (items_[i].user == self) {
        pick = i;
        break;
      }
    }
    T item = std::move(items_[pick].item);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(pick));
    return item;
  }

 private:
  struct Entry {
    std::thread::id user;
    T item;
  };
  std::vector<Entry> items_;
};

}  // namespace sms
