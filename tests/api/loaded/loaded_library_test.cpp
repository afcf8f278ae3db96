// libpelodrine.so as a plugin host loads it: with dlopen, into a program whose
// allocator counts what each thread asks of it.
#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pelodrine/pelodrine.h"

// glibc's own allocator under the replaced one.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

// Counted per thread, so that only the thread under test is seen.
thread_local bool t_counting = false;
thread_local long t_allocations = 0;

void count() {
  if (t_counting) ++t_allocations;
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}
void* calloc(size_t count_, size_t size) {
  count();
  return __libc_calloc(count_, size);
}
void* realloc(void* p, size_t size) {
  count();
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  count();
  *out = __libc_memalign(alignment, size);
  return *out == nullptr ? 12 : 0;
}
void free(void* p) { __libc_free(p); }
}

namespace {

struct Library {
  void* handle = dlopen(PELODRINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
  template <typename F>
  F* get(const char* name) const {
    return reinterpret_cast<F*>(dlsym(handle, name));
  }
};

class AllocationWindow {
 public:
  AllocationWindow() {
    t_allocations = 0;
    t_counting = true;
  }
  ~AllocationWindow() { t_counting = false; }
  long count() const { return t_allocations; }
};

TEST(LoadedLibrary, TheWindowCountsThisThreadsAllocations) {
  long n = 0;
  std::thread([&] {
    AllocationWindow window;
    void* volatile p = malloc(16);
    free(p);
    n = window.count();
  }).join();
  EXPECT_EQ(n, 1);
}

// The first failure of a real-time call on a thread the library has never seen
// allocates nothing, in every call that can fail so.
TEST(LoadedLibrary, FirstFailingRealTimeCallOnANewThreadAllocatesNothing) {
  const Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto* bank_builtin = lib.get<decltype(pel_bank_builtin)>("pel_bank_builtin");
  auto* bank_free = lib.get<decltype(pel_bank_free)>("pel_bank_free");
  auto* synth_create = lib.get<decltype(pel_synth_create)>("pel_synth_create");
  auto* synth_free = lib.get<decltype(pel_synth_free)>("pel_synth_free");
  auto* synth_midi = lib.get<decltype(pel_synth_midi)>("pel_synth_midi");
  auto* set_global = lib.get<decltype(pel_synth_set_global)>("pel_synth_set_global");
  auto* render = lib.get<decltype(pel_synth_render_float)>("pel_synth_render_float");
  auto* last_error = lib.get<decltype(pel_last_error)>("pel_last_error");
  pel_bank* bank = nullptr;
  ASSERT_EQ(bank_builtin(&bank), PEL_OK);
  pel_synth* synth = nullptr;
  ASSERT_EQ(synth_create(44100, bank, &synth), PEL_OK);

  const uint8_t refused[] = {0x90, 60, 0xfd};
  enum Call { kMidi, kGlobal, kRender };
  const struct {
    const char* name;
    Call call;
  } cases[] = {{"midi with 0xFD", kMidi}, {"global out of range", kGlobal}, {"render to null", kRender}};
  for (const auto& c : cases) {
    long allocations = -1;
    pel_result r = PEL_OK;
    std::string message;
    std::thread([&] {
      {
        AllocationWindow window;
        r = c.call == kMidi     ? synth_midi(synth, 0, refused, sizeof refused)
            : c.call == kGlobal ? set_global(synth, 22, 0)
                                : render(synth, nullptr, 64);
        const char* text = last_error();
        allocations = window.count();
        message = text;
      }
    }).join();
    EXPECT_EQ(r, PEL_ERROR_ARGUMENT) << c.name;
    EXPECT_EQ(allocations, 0) << c.name;
    EXPECT_FALSE(message.empty()) << c.name;
  }
  synth_free(synth);
  bank_free(bank);
}

// A failure of a call that may allocate leaves its own message, and a later
// real-time failure on the same thread replaces it.
TEST(LoadedLibrary, MessagesOfBothKindsFollowEachOther) {
  const Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto* from_text = lib.get<decltype(pel_bank_from_patch_text)>("pel_bank_from_patch_text");
  auto* synth_midi = lib.get<decltype(pel_synth_midi)>("pel_synth_midi");
  auto* last_error = lib.get<decltype(pel_last_error)>("pel_last_error");
  std::thread([&] {
    EXPECT_STREQ(last_error(), "");
    const char text[] = "[program a]\nosc1_wave = nonsense\n";
    pel_bank* bank = nullptr;
    EXPECT_EQ(from_text(text, sizeof text - 1, "bad.txt", &bank), PEL_ERROR_PATCH);
    EXPECT_EQ(std::strncmp(last_error(), "bad.txt:2:", 10), 0) << last_error();
    EXPECT_EQ(synth_midi(nullptr, 0, nullptr, 0), PEL_ERROR_ARGUMENT);
    EXPECT_STREQ(last_error(), "pel_synth_midi: synth is null");
  }).join();
}

}  // namespace
