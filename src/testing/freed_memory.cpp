// Replaces the global operator new and delete of every test program that
// uses FreedBlocksWith (the linker takes this file in with it).
#include "testing/freed_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace {

// Blocks keep their size in a header as large as the alignment new promises.
constexpr std::size_t kHeader = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// What the watch looks for: up to two texts, set while no watch is on and no
// free is searching them (`searching` counts those that may be).
struct Watch {
  std::atomic<bool> on{false};
  std::atomic<int> searching{0};
  std::atomic<int> found{0};
  char texts[2][128] = {};
  std::size_t sizes[2] = {};
};
Watch watch;

void* allocate(std::size_t size) noexcept {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return static_cast<char*>(block) + kHeader;
}

void search(const char* block) noexcept {
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  const std::string_view bytes(block + kHeader, size);
  for (int i = 0; i < 2; ++i) {
    const std::string_view text(watch.texts[i], watch.sizes[i]);
    if (!text.empty() && bytes.find(text) != std::string_view::npos) watch.found.fetch_add(1);
  }
}

void release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  char* block = static_cast<char*>(pointer) - kHeader;
  if (watch.on.load()) {
    // Announced before the second look, so a watch that ends (and waits for
    // the searches) never has its texts changed under one.
    watch.searching.fetch_add(1);
    if (watch.on.load()) search(block);
    watch.searching.fetch_sub(1);
  }
  std::free(block);
}

void* allocate_or_throw(std::size_t size) {
  void* pointer = allocate(size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

void set(int i, std::string_view text) {
  watch.sizes[i] = std::min(text.size(), sizeof watch.texts[i]);
  if (watch.sizes[i] != 0) std::memcpy(watch.texts[i], text.data(), watch.sizes[i]);
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }

namespace kivtest {

FreedBlocksWith::FreedBlocksWith(std::string_view first, std::string_view second) {
  set(0, first);
  set(1, second);
  watch.found = 0;
  watch.on.store(true);
}

FreedBlocksWith::~FreedBlocksWith() { stop(); }

int FreedBlocksWith::stop() {
  watch.on.store(false);
  while (watch.searching.load() != 0) std::this_thread::yield();
  return watch.found.load();
}

}  // namespace kivtest
