// A song's length in samples, worked out from the image before it is played.
#pragma once

#include <cstdint>

#include "player/song.h"

namespace pel {

// The sample at which the render pump reaches the song's last event tick,
// counted from the song's sample 0 (its first event tick): the tick distances
// through the tempo map, divided as the pump divides them. Linear in the
// number of events; the layout must come from an image that passed song_check.
// 0 for a song without events.
//
// The pump carries every division's remainder on, so its position at any tick
// is the sum of all products tick distance x tempo factor before it, divided
// once; that is what is computed here. It holds while no two successive event
// ticks lie 2^32 samples or more apart (27 hours), where the pump's 32-bit
// count would wrap; such a song is longer than any render can hold anyway.
uint64_t song_length_samples(const SongLayout& song);

}  // namespace pel
