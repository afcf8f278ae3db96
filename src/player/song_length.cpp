#include "player/song_length.h"

#include <cstddef>

#include "player/sequencer.h"

namespace pel {

namespace {

uint32_t delta(const uint8_t* stream, uint32_t count, uint32_t i) { return read_delta(stream + i, count); }

// Widens the span [first, last] of event ticks by one stream's events. Checked
// images keep every stream's last tick below 2^32 - 1.
void span(const uint8_t* stream, uint32_t count, uint64_t& first, uint64_t& last) {
  if (count == 0) return;
  uint64_t tick = 0;
  for (uint32_t i = 0; i < count; ++i) tick += delta(stream, count, i);
  const uint64_t start = delta(stream, count, 0);
  if (start < first) first = start;
  if (tick > last) last = tick;
}

}  // namespace

uint64_t song_length_samples(const SongLayout& song) {
  uint64_t first = ~0ull, last = 0;
  const uint32_t globals = song.global_event_count;
  span(song.global_track, globals, first, last);
  for (const auto& channel : song.channels) {
    // The sequencer serves no stream of a channel without notes.
    if (channel[kNoteStream].count == 0) continue;
    for (const StreamRef& stream : channel) span(stream.data, stream.count, first, last);
  }
  if (first > last) return 0;

  // Tempo over each stretch between tempo events, from the first event tick on.
  // A tempo event at a tick governs the stretch that starts there; of several
  // at one tick the last does. Each product is below 2^64 and so is their sum,
  // as the ticks it spans are fewer than 2^32.
  const uint8_t* tempos = song.global_track + kGlobalTempoPlane * static_cast<size_t>(globals);
  uint32_t factor = kDefaultTempoFactor;
  uint64_t at = first;
  uint64_t tick = 0;
  uint64_t product = 0;
  for (uint32_t i = 0; i < globals; ++i) {
    tick += delta(song.global_track, globals, i);
    if (tick >= last) break;
    if (tick > at) {
      product += (tick - at) * factor;
      at = tick;
    }
    factor = read_u32le(tempos + 4 * static_cast<size_t>(i)) * 441u;  // kept to 32 bits, as the sequencer does
  }
  product += (last - at) * factor;
  return product / song.tick_divisor;
}

}  // namespace pel
