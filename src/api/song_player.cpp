#include "api/song_player.h"

#include <memory>

#include "api/library.h"
#include "audio/convert.h"
#include "player/sequencer.h"

namespace pel {

namespace {

constexpr uint32_t kConvertFrames = 256;
constexpr float kFullScale = 32768.0f;
// Render calls go to the pump in parts its 32-bit counts hold.
constexpr size_t kMaxPumpFrames = 1u << 28;

// Loads the song afresh and takes the play request at once with a pump call of
// no samples, so that the engine is initialised here and not by the next render.
// Allocates nothing.
void start(pel_song& s) {
  Player& p = s.player;
  // The seed sequence starts over with every rewind, so each replay is the same.
  if (s.seeded != 0) player_seed_noise(p, s.seed);
  player_load(p, s.image.data());
  player_play(p);
  StereoSample none{};
  render_pump(&p, &none, 0);
  s.position = 0;
}

// Where the pump would send the last event: its ticks run through without
// rendering, as the pump counts them.
uint64_t last_event_frame(Player& p) {
  uint64_t at = 0;
  uint32_t acc = 0;
  while (seq_tick(p.seq, p.song, p.engine) != 0) {
    at += pump_interval(p.seq.next_event_tick - p.seq.current_tick, p.seq.tempo_factor, p.song.tick_divisor, acc);
  }
  return at;
}

template <typename Out>
void render_song(pel_song& s, size_t frames, Out out) {
  for (size_t done = 0; done < frames;) {
    const uint32_t n = static_cast<uint32_t>(frames - done < kMaxPumpFrames ? frames - done : kMaxPumpFrames);
    out(done, n);
    done += n;
  }
  s.position += frames;
}

}  // namespace

}  // namespace pel

using pel::api_fail;

extern "C" {

pel_result pel_song_open(const void* image, size_t size, pel_song** out) {
  if (out == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_open: out is null");
  *out = nullptr;
  if (image == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_open: image is null");
  return pel::api_guard([&] {
    const auto* bytes = static_cast<const uint8_t*>(image);
    std::string why;
    if (!pel::song_check(bytes, size, &why)) return api_fail(PEL_ERROR_SONG, why);
    // Value-initialised: an empty player, a zeroed engine.
    std::unique_ptr<pel_song> s(new (std::nothrow) pel_song{});
    if (s == nullptr) return api_fail(PEL_ERROR_MEMORY, "pel_song_open: out of memory for the player");
    s->image.assign(bytes, bytes + size);
    if (pel::player_load(s->player, s->image.data()) == 0) {
      return api_fail(PEL_ERROR_SONG, "the image does not parse");
    }
    s->length = pel::last_event_frame(s->player);
    pel::start(*s);
    *out = s.release();
    return PEL_OK;
  });
}

void pel_song_close(pel_song* song) { delete song; }

pel_result pel_song_set_noise_seed(pel_song* song, uint32_t seed) {
  if (song == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_set_noise_seed: song is null");
  song->seeded = 1;
  song->seed = seed;
  pel::start(*song);
  return PEL_OK;
}

pel_result pel_song_render_float(pel_song* song, float* interleaved, size_t frames) {
  if (song == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_render_float: song is null");
  if (interleaved == nullptr && frames != 0) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_song_render_float: the output is null");
  }
  pel::render_song(*song, frames, [&](size_t at, uint32_t n) {
    pel::render_pump(&song->player, reinterpret_cast<pel::StereoSample*>(interleaved + 2 * at), n);
  });
  return PEL_OK;
}

pel_result pel_song_render_s16(pel_song* song, int16_t* interleaved, size_t frames) {
  if (song == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_render_s16: song is null");
  if (interleaved == nullptr && frames != 0) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_song_render_s16: the output is null");
  }
  pel::render_song(*song, frames, [&](size_t at, uint32_t n) {
    pel::StereoSample block[pel::kConvertFrames];
    for (uint32_t k = 0; k < n;) {
      const uint32_t m = n - k < pel::kConvertFrames ? n - k : pel::kConvertFrames;
      pel::render_pump(&song->player, block, m);
      pel::audio_convert_block(&block[0].left, interleaved + 2 * (at + k), 2 * m, pel::kFullScale);
      k += m;
    }
  });
  return PEL_OK;
}

pel_result pel_song_rewind(pel_song* song) {
  if (song == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_rewind: song is null");
  pel::start(*song);
  return PEL_OK;
}

uint64_t pel_song_position(const pel_song* song) { return song == nullptr ? 0 : song->position; }

uint64_t pel_song_length(const pel_song* song) { return song == nullptr ? 0 : song->length; }

int pel_song_ended(const pel_song* song) {
  if (song == nullptr) return 0;
  return song->player.song_active.load(std::memory_order_relaxed) == 0 ? 1 : 0;
}

}  // extern "C"
