// The built-in song through the player, as the render thread drives it: the
// render pump asked for 920 samples (one 21 ms refill) at a time from the first
// event to the end plus the 3 s ring-out. Reports the offline real-time factor
// (seconds of song per second of one core) and the longest single refill
// against the output's 20.9 ms refill period.
#ifdef PELODRINE_HAVE_BUILTIN_SONG

#include <time.h>

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/builtin_song.h"
#include "player/offline_render.h"
#include "player/player.h"

namespace pel {
namespace {

// This thread's CPU time: a refill's cost without the time the scheduler gave
// to other programs.
double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct SongPass {
  double samples = 0;
  double longest_refill = 0;  // seconds
};

SongPass play_song() {
  SongPass pass;
  // One player for every pass, as the console player keeps its one.
  static Player* const player = new Player();
  Player& p = *player;
  if (player_load(p, kBuiltinSong) == 0) return pass;
  player_play(p);
  std::vector<StereoSample> block(kRenderBlock);
  uint64_t left = ~0ull;  // samples still to render, known once the song has ended
  while (left > 0) {
    const uint32_t n = left < kRenderBlock ? static_cast<uint32_t>(left) : kRenderBlock;
    const double start = thread_seconds();
    render_pump(&p, block.data(), n);
    pass.longest_refill = std::max(pass.longest_refill, thread_seconds() - start);
    benchmark::DoNotOptimize(block.data());
    pass.samples += n;
    if (left != ~0ull) {
      left -= n;
    } else if (p.song_active.load() == 0) {
      left = static_cast<uint64_t>(kDefaultTailSeconds * 44100);
    }
  }
  player_stop(p);
  return pass;
}

void BM_BuiltinSong(benchmark::State& state) {
  double samples = 0, longest = 0;
  for (auto _ : state) {
    const SongPass pass = play_song();
    samples += pass.samples;
    longest = std::max(longest, pass.longest_refill);
  }
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.counters["song_s"] = samples / state.iterations() / 44100;
  state.counters["realtime_factor"] = benchmark::Counter(samples / 44100, benchmark::Counter::kIsRate);
  state.counters["longest_refill_ms"] = longest * 1e3;
  state.counters["refill_period_ms"] = 1e3 * kRenderBlock / 44100;
}
BENCHMARK(BM_BuiltinSong)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pel

#endif
