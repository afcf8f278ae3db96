// libpelodrine.so as a plugin host loads it: with dlopen, into a program whose
// allocator counts what each thread asks of it.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The library's own function of that name, typed as the header declares it.
#define LIBRARY_FUNCTION(lib, function) (lib).get<decltype(function)>(#function)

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
  auto* bank_builtin = LIBRARY_FUNCTION(lib, pel_bank_builtin);
  auto* bank_free = LIBRARY_FUNCTION(lib, pel_bank_free);
  auto* synth_create = LIBRARY_FUNCTION(lib, pel_synth_create);
  auto* synth_free = LIBRARY_FUNCTION(lib, pel_synth_free);
  auto* synth_midi = LIBRARY_FUNCTION(lib, pel_synth_midi);
  auto* set_global = LIBRARY_FUNCTION(lib, pel_synth_set_global);
  auto* render = LIBRARY_FUNCTION(lib, pel_synth_render_float);
  auto* last_error = LIBRARY_FUNCTION(lib, pel_last_error);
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
  auto* from_text = LIBRARY_FUNCTION(lib, pel_bank_from_patch_text);
  auto* synth_midi = LIBRARY_FUNCTION(lib, pel_synth_midi);
  auto* last_error = LIBRARY_FUNCTION(lib, pel_last_error);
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

std::string run(const std::string& command) {
  std::string out;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

// The library opens no sound device and installs no signal handler: those are
// the programs' own.
TEST(LoadedLibrary, HasNoAudioDeviceAndNoSignals) {
  const std::string needed = run(std::string("ldd ") + PELODRINE_LIBRARY);
  EXPECT_NE(needed.find("libc.so"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libasound"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libjack"), std::string::npos) << needed;
  std::istringstream undefined(run(std::string("nm -D --undefined-only ") + PELODRINE_LIBRARY));
  std::string type, name;
  int symbols = 0;
  while (undefined >> type >> name) {
    ++symbols;
    const std::string bare = name.substr(0, name.find('@'));
    EXPECT_NE(bare.rfind("snd_", 0), 0u) << bare;
    for (const char* call : {"signal", "sigaction", "raise", "unlink", "pthread_create"}) EXPECT_NE(bare, call);
  }
  EXPECT_GT(symbols, 10);
}

// Writable state of the library's own, in its data, bss and thread-local
// sections: the error text (a thread's pointer and its buffer), the processor
// flag and the factory bank built on first use. Nothing that the toolchain
// adds (its start-up words, the exception references, the processor model of
// the run-time check, a sanitizer's indicators) is counted.
TEST(LoadedLibrary, HoldsAtMostFiveWritableGlobals) {
  std::istringstream table(run(std::string("objdump -t -C ") + PELODRINE_LIBRARY));
  std::vector<std::string> ours;
  std::string line;
  while (std::getline(table, line)) {
    bool writable = false;
    for (const char* section : {" .data\t", " .bss\t", " .tdata\t", " .tbss\t"}) {
      writable = writable || line.find(section) != std::string::npos;
    }
    if (!writable) continue;
    const size_t tab = line.find('\t');
    const std::string rest = line.substr(tab + 1);
    // size, then the name
    const size_t space = rest.find_first_of(" ");
    const std::string size = rest.substr(0, space);
    std::string name = rest.substr(rest.find_first_not_of(' ', space));
    if (name.rfind("guard variable for ", 0) == 0) continue;  // part of its object
    if (name.rfind("__", 0) == 0) continue;  // the implementation's own, a sanitizer's indicators too
    if (name.find("pel") == std::string::npos && name.find("kBuiltin") == std::string::npos) continue;
    ours.push_back(name);
  }
  std::string names;
  for (const std::string& n : ours) names += "\n  " + n;
  EXPECT_LE(ours.size(), 5u) << names;
  EXPECT_GE(ours.size(), 1u) << names;  // the error text at least: the table was read
}

}  // namespace
