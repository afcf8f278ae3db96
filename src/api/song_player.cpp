#include "api/song_player.h"

#include <memory>
#include <string>
#include <vector>

#include "api/bank.h"
#include "api/library.h"
#include "audio/convert.h"
#include "engine/engine.h"
#include "player/sequencer.h"
#include "songc/compile.h"
#include "songc/patch.h"

namespace pel {

namespace {

constexpr uint32_t kConvertFrames = 256;
static_assert(PEL_MAX_RING_OUT_FRAMES == kMaxRingOutSamples);
constexpr float kFullScale = 32768.0f;
// Render calls go to the pump in parts its 32-bit counts hold.
constexpr size_t kMaxPumpFrames = 1u << 28;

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
  s.watch_base = 0;
  clear_ring_out(s);
}

// Voices whose key has been let go, freed at once: a seek passes the song's
// events without rendering, so a released note would otherwise hold its voice,
// inaudible, and could take one from a note still held.
void free_released_voices(SynthEngine& e) {
  for (int v = 0; v < kVoices; ++v) {
    if (e.voice_to_channel[v] >= 0 && e.voices[v].gate == 0) e.voice_to_channel[v] = -1;
  }
}

// Starts over and hands the engine every event before frame (and at it) in
// order, as the pump would, but without rendering: the engine stands at frame
// with the programs, controllers and tempo the song has set by then and the
// notes held there just struck; the pump goes on from there.
void seek(pel_song& s, uint64_t frame) {
  start(s);
  if (frame == 0) return;
  Player& p = s.player;
  uint64_t at = 0;  // the frame the pump's count runs from
  while (p.song_active.load(std::memory_order_relaxed) != 0 && at + p.samples_to_next_event <= frame) {
    at += p.samples_to_next_event;
    p.samples_to_next_event = 0;
    const int more = seq_tick(p.seq, p.song, p.engine);
    free_released_voices(p.engine);
    if (more == 0) {
      p.song_active.store(0, std::memory_order_release);
      p.samples_to_next_event = kNever;
      break;
    }
    p.samples_to_next_event = pump_interval(p.seq.next_event_tick - p.seq.current_tick, p.seq.tempo_factor,
                                            p.song.tick_divisor, p.remainder_acc);
  }
  if (p.song_active.load(std::memory_order_relaxed) != 0) {
    p.samples_to_next_event -= static_cast<uint32_t>(frame - at);
  }
  s.position = frame;
  s.watch_base = frame;
}

// Follows the ring-out in count rendered samples that start at song frame
// first: only the samples from the last event (or the later frame the caller
// counts from) to a minute after it count, and the minute ends it however loud.
void watch_ring_out(pel_song& s, const StereoSample* samples, uint64_t first, uint32_t count) {
  if (s.finished != 0) return;
  const uint64_t from = s.ring_out_from > s.length ? s.ring_out_from : s.length;
  const uint64_t cut = s.length + kMaxRingOutSamples;
  const uint64_t end = first + count;
  const uint64_t watched_end = end < cut ? end : cut;
  const uint64_t start = first > from ? first : from;
  if (start < watched_end) {
    const uint32_t skip = static_cast<uint32_t>(start - first);
    const uint32_t n = quiet_watch(s.quiet, samples + skip, static_cast<uint32_t>(watched_end - start));
    if (s.quiet.silent != 0) {
      s.finished = 1;
      s.silent = 1;
      s.ring_out_end = start + n;
      return;
    }
  }
  if (end >= cut) {
    s.finished = 1;
    s.ring_out_end = cut;
  }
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

void clear_ring_out(pel_song& s) {
  s.quiet = QuietWatch{};
  s.finished = 0;
  s.silent = 0;
  s.ring_out_end = 0;
}

pel_result open_image(std::vector<uint8_t>&& image, pel_song** out) {
  // Value-initialised: an empty player, a zeroed engine.
  std::unique_ptr<pel_song> s(new (std::nothrow) pel_song{});
  if (s == nullptr) return api_fail(PEL_ERROR_MEMORY, "pel_song_open: out of memory for the player");
  s->image = std::move(image);
  if (player_load(s->player, s->image.data()) == 0) return api_fail(PEL_ERROR_SONG, "the image does not parse");
  s->length = last_event_frame(s->player);
  start(*s);
  *out = s.release();
  return PEL_OK;
}

pel_result bank_compile_text(const pel_bank* bank, std::string* text, bool* own) {
  text->clear();
  // A bank for MIDI files compiles from the text it was made from (the factory
  // bank from none); any other bank through its programs as a text.
  *own = bank != nullptr && (!bank->midi || !bank->midi_patch_text.empty());
  if (bank == nullptr) return PEL_OK;
  if (bank->midi) {
    *text = bank->midi_patch_text;
    return PEL_OK;
  }
  Patch patch;
  std::string error;
  if (!patch_from_image(bank->image.data(), bank->image.size(), &patch, &error)) {
    return api_fail(PEL_ERROR_SONG, "the bank: " + error);
  }
  for (int ch = 0; ch < kChannels; ++ch) patch.channel_program[ch] = bank->channel_program[ch];
  *text = patch_print(patch);
  return PEL_OK;
}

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
    return pel::open_image(std::vector<uint8_t>(bytes, bytes + size), out);
  });
}

pel_result pel_song_compile_midi(const void* bytes, size_t size, const pel_bank* bank, const char* name,
                                 pel_message_handler on_warning, void* context, pel_song** out) {
  if (out == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_compile_midi: out is null");
  *out = nullptr;
  if (bytes == nullptr && size != 0) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_compile_midi: bytes is null");
  return pel::api_guard([&] {
    const std::string midi_name = pel::message_name(name != nullptr ? name : "MIDI file");
    std::string patch_text, error;
    bool own_text = false;
    if (const pel_result r = pel::bank_compile_text(bank, &patch_text, &own_text); r != PEL_OK) return r;
    std::vector<uint8_t> image;
    std::vector<std::string> warnings;
    static const uint8_t kNothing = 0;
    const auto* midi = bytes != nullptr ? static_cast<const uint8_t*>(bytes) : &kNothing;
    const pel::CompileOptions options;
    if (!pel::compile_midi(midi, size, midi_name, own_text ? &patch_text : nullptr, "the bank", options,
                           &image, &warnings, &error)) {
      return api_fail(PEL_ERROR_MIDI, error);
    }
    if (on_warning != nullptr) {
      for (const std::string& w : warnings) on_warning(context, w.c_str());
    }
    return pel::open_image(std::move(image), out);
  });
}

pel_result pel_song_from_midi(const void* bytes, size_t size, const pel_bank* bank, pel_song** out) {
  return pel_song_compile_midi(bytes, size, bank, nullptr, nullptr, nullptr, out);
}

pel_result pel_song_seek(pel_song* song, uint64_t frame) {
  if (song == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_seek: song is null");
  pel::seek(*song, frame);
  return PEL_OK;
}

int pel_song_finished(const pel_song* song) { return song == nullptr ? 0 : static_cast<int>(song->finished); }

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
    auto* samples = reinterpret_cast<pel::StereoSample*>(interleaved + 2 * at);
    pel::render_pump(&song->player, samples, n);
    pel::watch_ring_out(*song, samples, song->position + at, n);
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
      pel::watch_ring_out(*song, block, song->position + at + k, m);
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
