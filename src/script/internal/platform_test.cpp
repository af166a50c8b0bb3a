/*
 * Checks which page requests a ReusingPageAllocator answers from its kept regions and which reach
 * the allocator beneath it. Each test puts the cache over a MappingAllocator, which makes real
 * mappings and counts calls, so a reused region shows as an unchanged allocation count. The inner
 * allocator is declared before the cache in every test, because the cache's destructor still hands
 * its kept regions back to it.
 */
#include "src/script/internal/platform.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace sms::script::internal {
namespace {

constexpr std::size_t kLength = std::size_t{64} << 10;

// Maps and unmaps for real, and remembers which regions it handed out and
// which it was given back.
class MappingAllocator : public v8::PageAllocator {
 public:
  // Unmaps what a test left allocated. FreePages takes a region out of live_ first, so nothing is
  // unmapped twice.
  ~MappingAllocator() override {
    for (void* region : live_) ::munmap(region, kLength);
  }
  std::size_t AllocatePageSize() override { return static_cast<std::size_t>(::getpagesize()); }
  std::size_t CommitPageSize() override { return AllocatePageSize(); }
  void SetRandomMmapSeed(int64_t) override {}
  void* GetRandomMmapAddr() override { return nullptr; }
  // The address hint and alignment are ignored, and every access but kNoAccess maps read-write, so
  // code and read-only requests succeed here as ordinary data pages.
  void* AllocatePages(void*, std::size_t length, std::size_t, Permission access) override {
    ++allocated;
    void* region = ::mmap(nullptr, length, access == kNoAccess ? PROT_NONE : PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return nullptr;
    // Only regions of kLength are tracked, since the destructor unmaps with that one length; a
    // test must free any other length itself.
    if (length == kLength) live_.insert(region);
    return region;
  }
  bool FreePages(void* address, std::size_t length) override {
    ++freed;
    live_.erase(address);
    return ::munmap(address, length) == 0;
  }
  bool ReleasePages(void*, std::size_t, std::size_t) override { return true; }
  bool SetPermissions(void* address, std::size_t length, Permission access) override {
    return ::mprotect(address, length, access == kNoAccess ? PROT_NONE : PROT_READ | PROT_WRITE) == 0;
  }
  bool DecommitPages(void*, std::size_t) override { return true; }

  int allocated = 0;
  int freed = 0;

 private:
  std::set<void*> live_;
};

// The permissions /proc/self/maps gives the mapping that holds `address`.
std::string ProtectionOf(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::uintptr_t from = 0, to = 0;
  char dash = 0;
  std::string protection, rest;
  // A line starts like "7f10-7f20 rw-p": the hex reads stop at the dash, and getline drops the
  // rest of the line. The test is on the range, not its start, because the kernel may merge
  // neighbouring mappings with equal permissions into one entry.
  while (maps >> std::hex >> from >> dash >> to >> protection && std::getline(maps, rest)) {
    if (from <= at && at < to) return protection;
  }
  return "";
}

TEST(ReusingPageAllocatorTest, AFreedRegionComesBackZeroedWithTheAccessAskedFor) {
  MappingAllocator inner;
  ReusingPageAllocator pages(inner, kLength, 2);
  for (auto access : {v8::PageAllocator::kReadWrite, v8::PageAllocator::kNoAccess}) {
    SCOPED_TRACE(access);
    void* first = pages.AllocatePages(nullptr, kLength, 0, v8::PageAllocator::kReadWrite);
    ASSERT_NE(first, nullptr);
    // Dirties the whole region, so the zeros checked below can only come from the allocator's own
    // clearing.
    std::memset(first, 0x5A, kLength);
    ASSERT_TRUE(pages.FreePages(first, kLength));
    // Taken after the first allocation, because in the second round that one is itself served from
    // the region kept at the end of the first; the inner count stays at 1 throughout.
    const int allocated = inner.allocated;

    void* again = pages.AllocatePages(nullptr, kLength, 0, access);
    EXPECT_EQ(again, first);
    EXPECT_EQ(inner.allocated, allocated);
    EXPECT_EQ(inner.freed, 0);
    // Must be read before the SetPermissions call below, which makes both cases read-write.
    EXPECT_EQ(ProtectionOf(again), access == v8::PageAllocator::kNoAccess ? "---p" : "rw-p");
    // Zeroed once it may be read.
    ASSERT_TRUE(pages.SetPermissions(again, kLength, v8::PageAllocator::kReadWrite));
    const auto* bytes = static_cast<const unsigned char*>(again);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[kLength / 2], 0);
    EXPECT_EQ(bytes[kLength - 1], 0);
    ASSERT_TRUE(pages.FreePages(again, kLength));
  }
}

TEST(ReusingPageAllocatorTest, KeepsAtMostItsBoundAndFreesTheRestAndTheKeptAtTheEnd) {
  MappingAllocator inner;
  {
    ReusingPageAllocator pages(inner, kLength, 2);
    void* regions[3];
    // All three are allocated before any is freed; freeing in between would let the cache serve
    // the next request with the same region.
    for (void*& region : regions)
      region = pages.AllocatePages(nullptr, kLength, 0, v8::PageAllocator::kReadWrite);
    for (void* region : regions) ASSERT_TRUE(pages.FreePages(region, kLength));
    EXPECT_EQ(pages.kept(), 2u);
    // With a bound of 2, the first two frees are kept and the third goes through. Leaving the
    // block destroys the cache, which frees the two kept ones, giving 3.
    EXPECT_EQ(inner.freed, 1);
  }
  EXPECT_EQ(inner.freed, 3);
}

// What the cache must not serve: another length, code or read-only access,
// or an alignment the kept region does not meet. Those go to the inner
// allocator, and the kept region stays kept.
TEST(ReusingPageAllocatorTest, OtherRequestsGoToTheInnerAllocator) {
  struct Case {
    const char* name;
    std::size_t length;
    std::size_t alignment;
    v8::PageAllocator::Permission access;
  };
  const Case cases[] = {
      {"other length", kLength * 2, 0, v8::PageAllocator::kReadWrite},
      {"code", kLength, 0, v8::PageAllocator::kReadWriteExecute},
      {"read-only", kLength, 0, v8::PageAllocator::kRead},
      {"alignment not met", kLength, std::size_t{1} << 40, v8::PageAllocator::kReadWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh allocators per case, so the counts start at zero: one allocation for the kept region
    // and one for the request under test make 2.
    MappingAllocator inner;
    ReusingPageAllocator pages(inner, kLength, 2);
    void* kept = pages.AllocatePages(nullptr, kLength, 0, v8::PageAllocator::kReadWrite);
    ASSERT_TRUE(pages.FreePages(kept, kLength));
    void* other = pages.AllocatePages(nullptr, c.length, c.alignment, c.access);
    EXPECT_NE(other, kept);
    EXPECT_EQ(inner.allocated, 2);
    EXPECT_EQ(pages.kept(), 1u);
    // Freed straight through the inner allocator with the case's own length, as the double-length
    // region is not in live_ and would otherwise stay mapped.
    if (other != nullptr) inner.FreePages(other, c.length);
  }
}

}  // namespace
}  // namespace sms::script::internal
