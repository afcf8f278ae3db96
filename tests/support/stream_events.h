// Reads a song image's stream back as the compiler wrote it, for tests that
// check what a MIDI file became.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "format/format.h"
#include "player/song.h"

namespace pel::test {

// Absolute ticks and the values of one data plane (0 = the first after the
// delta planes), accumulated as the sequencer does.
using Events = std::vector<std::pair<uint32_t, int>>;

inline Events stream_events(const StreamRef& s, int plane = 0) {
  Events out;
  uint32_t tick = 0;
  uint8_t value = 0;
  for (uint32_t i = 0; i < s.count; ++i) {
    tick += read_delta(s.data + i, s.count);
    value = static_cast<uint8_t>(value + s.data[(kDeltaPlanes + plane) * s.count + i]);
    out.push_back({tick, value});
  }
  return out;
}

}  // namespace pel::test
