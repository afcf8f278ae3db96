#include "player/player.h"

#include <cstring>

#include "audio/audio_output.h"
#include "engine/synth.h"
#include "player/sample_watch.h"
#include "player/sequencer.h"
#include "player/song.h"

namespace pel {

Player g_player{};

int player_open(const uint8_t* image, void* window) {
  Player& p = g_player;
  p.song_active.store(0);
  p.paused.store(1);
  p.song_loaded = 0;
  // An output still running from an earlier open must not fill while the
  // layout and the engine are rebuilt.
  audio_lock();
  // A fresh layout for every song: song_parse leaves text slots beyond the
  // song's own texts alone, and they must not point into an earlier image.
  g_song = SongLayout{};
  const int parsed = song_parse(image, g_song);
  if (parsed != 0) {
    p.song_loaded = 1;
    seq_rewind();
    p.samples_to_next_event = 0;
    p.samples_rendered = 0;
    // Positions count from the open until the first play.
    p.start_byte_offset = 0;
  }
  audio_unlock();
  if (parsed == 0) return 0;
  p.output_started = 1;
  const int started = audio_start(render_pump, nullptr, window);
  audio_set_volume(1.0f);
  return started;
}

void player_play() {
  Player& p = g_player;
  if (p.song_loaded == 0) return;
  p.song_active.store(0);
  p.paused.store(1);
  // Holding the output's lock lets a fill under way finish before the rewind
  // and keeps the next one out until the player runs again, so the song's first
  // sample is exactly the one at start_byte_offset.
  audio_lock();
  seq_rewind();
  watch_reset(g_sample_watch);
  p.samples_to_next_event = 0;
  p.start_byte_offset = p.samples_rendered * 4u;
  p.paused.store(0);
  p.song_active.store(1);
  audio_unlock();
}

void player_stop() {
  g_player.song_active.store(0);
  g_player.paused.store(1);
}

void player_close() {
  if (g_player.output_started == 0) return;
  audio_close();
  g_player.output_started = 0;
}

int32_t player_distance_ms(int32_t position, uint32_t start) {
  const int32_t distance = static_cast<int32_t>(static_cast<uint32_t>(position) - start);
  return static_cast<int32_t>(static_cast<int64_t>(distance) * 1000 / kOutputBytesPerSecond);
}

int32_t player_position_ms() {
  if (g_player.output_started == 0) return 0;
  return player_distance_ms(audio_position(), g_player.start_byte_offset);
}

int render_pump(void*, StereoSample* buffer, uint32_t count) {
  Player& p = g_player;
  if (p.paused.load() != 0) {
    // 0.0f is all zero bits.
    std::memset(static_cast<void*>(buffer), 0, sizeof(StereoSample) * count);
    p.samples_rendered += count;
    return 0;
  }
  if (p.song_active.load() == 0) {
    synth_render(g_synth, reinterpret_cast<float*>(buffer), count);
    watch_samples(g_sample_watch, buffer, count);
    p.samples_rendered += count;
    return 0;
  }
  StereoSample* const rendered = buffer;
  const uint32_t rendered_count = count;
  while (count != 0) {
    const uint32_t m = count < p.samples_to_next_event ? count : p.samples_to_next_event;
    if (m != 0) {
      synth_render(g_synth, reinterpret_cast<float*>(buffer), m);
      count -= m;
      p.samples_to_next_event -= m;
      p.samples_rendered += m;
      buffer += m;
    }
    if (p.samples_to_next_event != 0) continue;
    seq_tick();
    if (p.song_active.load() == 0) {
      p.samples_to_next_event = kNever;
      continue;
    }
    const Sequencer& s = g_sequencer;
    p.samples_to_next_event = pump_interval(s.next_event_tick - s.current_tick, s.tempo_factor,
                                            g_song.tick_divisor, p.remainder_acc);
  }
  watch_samples(g_sample_watch, rendered, rendered_count);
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
