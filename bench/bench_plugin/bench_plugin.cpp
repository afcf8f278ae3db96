// The LV2 plugin's cost in real time: the demo song played into 1 and 16
// instances in a lilv host, at 44.1 and 48 kHz, in blocks of 64 and 256 frames;
// run() timed alone, as a share of the block's duration on one core, with the
// part the sample-rate converter takes measured on its own over the same
// blocks.
//
//   pelodrine-bench-plugin [SECONDS]      (default 10 s of the song)
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio/resampler.h"
#include "plugins/lv2_host.h"
#include "plugins/song_events.h"

namespace {

using namespace pel::test;

double now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

double g_run_ns = 0, g_started = 0;

void time_audio_thread(bool entering) {
  if (entering) {
    g_started = now_ns();
  } else {
    g_run_ns += now_ns() - g_started;
  }
}

// The converter alone over the same blocks: ns for frames host frames.
double converter_ns(const std::vector<float>& engine_out, double rate, uint32_t block, uint64_t frames) {
  std::string error;
  pel::Resampler* r = pel::resampler_create(44100, rate, 1024, &error);
  std::vector<float> out(block * 2);
  size_t fed = 0;
  const double start = now_ns();
  for (uint64_t at = 0; at < frames; at += block) {
    size_t need = pel::resampler_input_for(r, block);
    while (need > 0) {
      const size_t k = std::min<size_t>(need, 1024);
      const size_t from = (fed % (engine_out.size() / 2 - 1024)) * 2;
      pel::resampler_process(r, engine_out.data() + from, k, out.data(), block);
      fed += k;
      need -= k;
    }
  }
  const double ns = now_ns() - start;
  pel::resampler_free(r);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  setenv("LV2_PATH", PELODRINE_LV2_DIR ":/usr/lib/lv2", 1);
  // One core, so the figures are one core's.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  sched_setaffinity(0, sizeof one, &one);

  const std::vector<uint8_t> image = demo_song_image();
  const SongEvents song = song_events(image);
  const std::vector<float> render = song_render(image, 0);
  const std::string patch = "/tmp/pelodrine-bench-plugin.txt";
  std::ofstream(patch) << patch_text_of(image);

  Lv2World world;
  if (world.plugin() == nullptr) {
    std::fprintf(stderr, "pelodrine-bench-plugin: the plugin is not in %s\n", PELODRINE_LV2_DIR);
    return 1;
  }
  std::printf("run() of the demo song, %.0f s; %% of the block's duration on one core\n\n", seconds);
  std::printf("| rate (Hz) | block | instances | run() per block | %% of block | converter's share |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|\n");
  for (const double rate : {44100.0, 48000.0}) {
    for (const uint32_t block : {64u, 256u}) {
      for (const int count : {1, 16}) {
        std::vector<std::unique_ptr<Lv2Instance>> instances;
        for (int i = 0; i < count; ++i) {
          instances.push_back(std::make_unique<Lv2Instance>(world, rate));
          Lv2Instance& inst = *instances.back();
          inst.keep_output(false);
          inst.set_patch_file(patch);
          inst.run(block);
        }
        const uint64_t frames = static_cast<uint64_t>(seconds * rate);
        g_run_ns = 0;
        Lv2Instance::audio_thread_hook = time_audio_thread;
        size_t next = 0;
        uint64_t blocks = 0;
        for (uint64_t at = 0; at < frames; at += block, ++blocks) {
          size_t end = next;
          for (; end < song.events.size(); ++end) {
            const uint64_t f = static_cast<uint64_t>(std::llround(song.events[end].frame * rate / 44100.0));
            if (f >= at + block) break;
            for (auto& inst : instances) inst->midi(static_cast<uint32_t>(f - at), song.events[end].bytes, song.events[end].size);
          }
          next = end;
          for (auto& inst : instances) inst->run(block);
        }
        Lv2Instance::audio_thread_hook = nullptr;
        const double block_ns = block / rate * 1e9;
        const double per_block = g_run_ns / blocks;
        const double conv = rate == 44100.0 ? 0.0 : converter_ns(render, rate, block, frames) * count;
        std::printf("| %.0f | %u | %d | %.1f us | %.2f %% | %.0f %% |\n", rate, block, count, per_block / 1e3,
                    100.0 * per_block / block_ns, 100.0 * conv / g_run_ns);
        std::fflush(stdout);
      }
    }
  }
  std::remove(patch.c_str());
  return 0;
}
