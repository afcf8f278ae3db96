#include "player/player.h"

#include <cstring>

#include "engine/synth.h"
#include "player/sample_watch.h"

namespace pel {

namespace {

// Every stream to its start, a fresh engine, and the first tick due at once.
void rewind(Player& p) {
  seq_rewind(p.seq, p.song, p.engine);
  watch_reset(p.watch);
  p.samples_to_next_event = 0;
  p.remainder_acc = 0;
}

void count_rendered(Player& p, uint32_t n) {
  // The pump is the only writer: a plain load and store, no read-modify-write.
  p.samples_rendered.store(p.samples_rendered.load(std::memory_order_relaxed) + n,
                           std::memory_order_relaxed);
}

// Takes what play or stop asked for since the last call.
void take_request(Player& p) {
  if (p.request.load(std::memory_order_relaxed) == kRequestNone) return;
  const uint32_t request = p.request.exchange(kRequestNone, std::memory_order_acquire);
  if (request == kRequestPlay) {
    p.paused.store(1, std::memory_order_relaxed);
    p.song_active.store(0, std::memory_order_relaxed);
    rewind(p);
    // The song's first sample is the next one delivered.
    p.start_byte_offset.store(p.samples_rendered.load(std::memory_order_relaxed) * 4u,
                              std::memory_order_relaxed);
    p.paused.store(0, std::memory_order_release);
    p.song_active.store(1, std::memory_order_release);
  } else if (request == kRequestStop) {
    p.song_active.store(0, std::memory_order_release);
    p.paused.store(1, std::memory_order_release);
  }
}

}  // namespace

void player_seed_noise(Player& p, uint32_t seed) { synth_seed_noise(p.engine, seed); }

int player_load(Player& p, const uint8_t* image) {
  p.request.store(kRequestNone);
  p.song_active.store(0);
  p.paused.store(1);
  p.song_loaded = 0;
  // A fresh layout for every song: song_parse leaves text slots beyond the
  // song's own texts alone, and they must not point into an earlier image.
  p.song = SongLayout{};
  if (song_parse(image, p.song) == 0) return 0;
  p.song_loaded = 1;
  rewind(p);
  p.samples_rendered.store(0);
  // Positions count from the load until the first play.
  p.start_byte_offset.store(0);
  return 1;
}

void player_play(Player& p) {
  if (p.song_loaded == 0) return;
  // The pump takes the request at the start of its next call, so the song's
  // first sample is the next one it delivers: the position counts from there
  // at once. Should a refill under way finish first, the pump corrects the
  // start by that refill as it rewinds.
  p.start_byte_offset.store(p.samples_rendered.load(std::memory_order_relaxed) * 4u,
                            std::memory_order_relaxed);
  p.request.store(kRequestPlay, std::memory_order_release);
}

void player_stop(Player& p) { p.request.store(kRequestStop, std::memory_order_release); }

int32_t player_distance_ms(int32_t position, uint32_t start) {
  const int32_t distance = static_cast<int32_t>(static_cast<uint32_t>(position) - start);
  return static_cast<int32_t>(static_cast<int64_t>(distance) * 1000 / kOutputBytesPerSecond);
}

int render_pump(void* context, StereoSample* buffer, uint32_t count) {
  Player& p = *static_cast<Player*>(context);
  take_request(p);
  if (p.paused.load(std::memory_order_relaxed) != 0) {
    // 0.0f is all zero bits.
    std::memset(static_cast<void*>(buffer), 0, sizeof(StereoSample) * count);
    count_rendered(p, count);
    return 0;
  }
  if (p.song_active.load(std::memory_order_relaxed) == 0) {
    synth_render(p.engine, reinterpret_cast<float*>(buffer), count);
    watch_samples(p.watch, buffer, count);
    count_rendered(p, count);
    return 0;
  }
  StereoSample* const rendered = buffer;
  const uint32_t rendered_count = count;
  while (count != 0) {
    const uint32_t m = count < p.samples_to_next_event ? count : p.samples_to_next_event;
    if (m != 0) {
      synth_render(p.engine, reinterpret_cast<float*>(buffer), m);
      count -= m;
      p.samples_to_next_event -= m;
      count_rendered(p, m);
      buffer += m;
    }
    if (p.samples_to_next_event != 0) continue;
    if (seq_tick(p.seq, p.song, p.engine) == 0) {
      // The song has ended: the engine rings out with no further tick.
      p.song_active.store(0, std::memory_order_release);
      p.samples_to_next_event = kNever;
      continue;
    }
    p.samples_to_next_event = pump_interval(p.seq.next_event_tick - p.seq.current_tick,
                                            p.seq.tempo_factor, p.song.tick_divisor, p.remainder_acc);
  }
  watch_samples(p.watch, rendered, rendered_count);
  return 0;
}

uint32_t pump_interval(uint32_t ticks, uint32_t tempo_factor, uint32_t divisor,
                       uint32_t& remainder_acc) {
  const uint64_t product = static_cast<uint64_t>(ticks) * tempo_factor;
  uint64_t samples = product / divisor;
  // Summed in 64 bits: with a divisor above 2^31 two remainders overflow 32.
  uint64_t acc = static_cast<uint64_t>(remainder_acc) + product % divisor;
  if (acc >= divisor) {
    acc -= divisor;
    ++samples;
  }
  remainder_acc = static_cast<uint32_t>(acc);
  return static_cast<uint32_t>(samples);
}

}  // namespace pel
