#include "audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace pel {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRates[] = {48000, 96000, 32000, 22050};

struct Free {
  void operator()(Resampler* r) const { resampler_free(r); }
};
using ResamplerPtr = std::unique_ptr<Resampler, Free>;

ResamplerPtr make(double in_rate, double out_rate, size_t max_in) {
  std::string error;
  ResamplerPtr r(resampler_create(in_rate, out_rate, max_in, &error));
  EXPECT_NE(r, nullptr) << error;
  return r;
}

// Pulls the converted stream the way a host does: a fixed count per call, with
// the input the converter asks for. Every call has to deliver the full count.
// source(frame, out) writes input frame `frame` (left, right).
template <typename Source>
std::vector<float> pull(Resampler* r, size_t out_frames, size_t per_call, Source source, uint64_t* fed = nullptr) {
  std::vector<float> out(out_frames * 2), in;
  uint64_t next_in = fed != nullptr ? *fed : 0;
  for (size_t done = 0; done < out_frames; done += per_call) {
    const size_t want = std::min(per_call, out_frames - done);
    const size_t need = resampler_input_for(r, want);
    in.resize(need * 2);
    for (size_t i = 0; i < need; ++i) source(next_in++, &in[i * 2]);
    const size_t got = resampler_process(r, in.data(), need, &out[done * 2], want);
    EXPECT_EQ(got, want) << "the converter ran dry at output frame " << done;
    if (got != want) break;
  }
  if (fed != nullptr) *fed = next_in;
  return out;
}

// Frequency from the count and spacing of rising zero crossings, level as RMS.
void measure(const std::vector<float>& s, int channel, size_t from, double rate, double* hz, double* rms) {
  double first = -1, last = -1, sum = 0;
  int crossings = 0;
  const size_t frames = s.size() / 2;
  for (size_t i = from + 1; i < frames; ++i) {
    const double a = s[(i - 1) * 2 + channel], b = s[i * 2 + channel];
    sum += b * b;
    if (a < 0 && b >= 0) {
      const double at = i - 1 + a / (a - b);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  *hz = (crossings - 1) * rate / (last - first);
  *rms = std::sqrt(sum / (frames - from - 1));
}

TEST(Resampler, SinesKeepTheirFrequencyAndLevelAtEveryRate) {
  for (const double rate : kRates) {
    ResamplerPtr r = make(44100, rate, 920);
    ASSERT_NE(r, nullptr);
    auto sines = [](uint64_t n, float* lr) {
      lr[0] = static_cast<float>(0.5 * std::sin(2 * kPi * 1000.0 * n / 44100.0));
      lr[1] = static_cast<float>(0.25 * std::sin(2 * kPi * 441.0 * n / 44100.0));
    };
    const size_t frames = static_cast<size_t>(rate);  // one second
    const std::vector<float> out = pull(r.get(), frames, 256, sines);
    const size_t settled = resampler_latency(r.get()) + 1000;
    double hz, rms;
    measure(out, 0, settled, rate, &hz, &rms);
    EXPECT_NEAR(hz, 1000.0, 0.05) << rate;
    EXPECT_NEAR(20 * std::log10(rms / (0.5 / std::sqrt(2.0))), 0.0, 0.01) << rate;
    measure(out, 1, settled, rate, &hz, &rms);
    EXPECT_NEAR(hz, 441.0, 0.05) << rate;
    EXPECT_NEAR(20 * std::log10(rms / (0.25 / std::sqrt(2.0))), 0.0, 0.01) << rate;
  }
}

TEST(Resampler, EqualRatesCopyExactlyWithoutDelay) {
  ResamplerPtr r = make(44100, 44100, 128);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(resampler_latency(r.get()), 0u);
  EXPECT_EQ(resampler_input_for(r.get(), 100), 100u);
  std::vector<float> in(200), out(200, 9.0f);
  for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(static_cast<float>(i)) * 1e-3f * i;
  EXPECT_EQ(resampler_process(r.get(), in.data(), 100, out.data(), 100), 100u);
  EXPECT_EQ(in, out);
  EXPECT_EQ(resampler_process(r.get(), in.data(), 100, out.data(), 40), 40u);  // never past the capacity
  EXPECT_EQ(resampler_flush(r.get(), out.data(), 100), 0u);
}

// An impulse at input frame k comes out at k * ratio + latency, before and after
// a reset, and the reset leaves nothing of what was playing.
TEST(Resampler, ImpulsesArriveAfterTheReportedLatencyAlsoAfterAReset) {
  constexpr uint64_t kImpulse = 3000;
  for (const double rate : kRates) {
    ResamplerPtr r = make(44100, rate, 512);
    ASSERT_NE(r, nullptr);
    const double ratio = rate / 44100;
    const uint32_t latency = resampler_latency(r.get());
    EXPECT_GT(latency, 0u);
    EXPECT_LT(latency, rate / 20) << "a live host cannot wait that long";
    for (int pass = 0; pass < 2; ++pass) {
      auto impulse = [](uint64_t n, float* lr) { lr[0] = lr[1] = n == kImpulse ? 1.0f : 0.0f; };
      const size_t frames = static_cast<size_t>(kImpulse * ratio) + latency + 2000;
      const std::vector<float> out = pull(r.get(), frames, 333, impulse);
      size_t peak = 0;
      for (size_t i = 0; i < frames; ++i) {
        if (std::fabs(out[i * 2]) > std::fabs(out[peak * 2])) peak = i;
      }
      EXPECT_NEAR(static_cast<double>(peak), kImpulse * ratio + latency, 1.0) << rate << " pass " << pass;
      // The frames more than 10 ms before the impulse are silent.
      for (size_t i = 0; i + rate / 100 < peak; ++i) ASSERT_LT(std::fabs(out[i * 2]), 1e-6f) << rate << " frame " << i;
      // A loud sine, then a reset: the next pass must start from silence again.
      auto loud = [](uint64_t n, float* lr) { lr[0] = lr[1] = static_cast<float>(std::sin(0.3 * n)); };
      pull(r.get(), 1000, 128, loud);
      resampler_reset(r.get());
      EXPECT_EQ(resampler_latency(r.get()), latency);
    }
  }
}

TEST(Resampler, FlushDeliversTheRestOfTheStream) {
  ResamplerPtr r = make(44100, 48000, 1024);
  ASSERT_NE(r, nullptr);
  const size_t in_frames = 44100;
  std::vector<float> in(in_frames * 2, 0.25f), out(60000 * 2);
  size_t got = 0;
  for (size_t done = 0; done < in_frames; done += 1024) {
    const size_t n = std::min<size_t>(1024, in_frames - done);
    got += resampler_process(r.get(), &in[done * 2], n, &out[got * 2], out.size() / 2 - got);
  }
  size_t more;
  while ((more = resampler_flush(r.get(), &out[got * 2], std::min<size_t>(500, out.size() / 2 - got))) > 0) got += more;
  EXPECT_NEAR(static_cast<double>(got), resampler_latency(r.get()) + 48000.0, 1.0);
  // The constant comes through at its level in the middle of the stream.
  EXPECT_NEAR(out[(resampler_latency(r.get()) + 24000) * 2], 0.25f, 1e-4f);
}

TEST(Resampler, BadRatesAreRefused) {
  std::string error;
  EXPECT_EQ(resampler_create(44100, 0, 128, &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(resampler_create(44100, 48000, 0, &error), nullptr);
}

}  // namespace
}  // namespace pel

// The C allocator is replaced in this test program (soxr allocates with malloc,
// not new) so that the real-time calls can be held to allocating nothing.
// AddressSanitizer brings its own allocator; under it the check is left out.
#if !defined(__SANITIZE_ADDRESS__)
#include <atomic>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_calls{0};
void note() {
  if (g_counting.load(std::memory_order_relaxed)) g_calls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t n) { note(); return __libc_malloc(n); }
void* calloc(size_t n, size_t m) { note(); return __libc_calloc(n, m); }
void* realloc(void* p, size_t n) { note(); return __libc_realloc(p, n); }
void* memalign(size_t a, size_t n) { note(); return __libc_memalign(a, n); }
void* aligned_alloc(size_t a, size_t n) { note(); return __libc_memalign(a, n); }
int posix_memalign(void** p, size_t a, size_t n) {
  note();
  *p = __libc_memalign(a, n);
  return *p != nullptr ? 0 : 12;  // ENOMEM
}
void free(void* p) { note(); __libc_free(p); }
}

namespace pel {
namespace {

TEST(Resampler, ProcessingAndResetsAllocateNothing) {
  for (const double rate : kRates) {
    ResamplerPtr r = make(44100, rate, 1024);
    ASSERT_NE(r, nullptr);
    std::vector<float> in(4096 * 2, 0.1f), out(8192 * 2);
    g_calls.store(0);
    g_counting.store(true);
    for (int call = 0; call < 4000; ++call) {
      const size_t want = 64 + call * 7919 % 460;  // a spread of sizes
      const size_t need = resampler_input_for(r.get(), want);
      if (resampler_process(r.get(), in.data(), need, out.data(), want) != want) break;
      if (call % 700 == 699) resampler_reset(r.get());
    }
    g_counting.store(false);
    EXPECT_EQ(g_calls.load(), 0) << rate;
  }
}

}  // namespace
}  // namespace pel
#endif
