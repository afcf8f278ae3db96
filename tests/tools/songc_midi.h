// Builds small Standard MIDI Files for the song compiler's tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace pel::test {

using Bytes = std::vector<uint8_t>;

inline Bytes vlq(uint32_t v) {
  Bytes out{static_cast<uint8_t>(v & 0x7f)};
  while (v >>= 7) out.insert(out.begin(), static_cast<uint8_t>(0x80 | (v & 0x7f)));
  return out;
}

// A track body: append (delta, bytes) pairs; end() adds the end-of-track event.
struct TrackBytes {
  Bytes body;
  TrackBytes& at(uint32_t delta, std::initializer_list<uint8_t> bytes) {
    const Bytes d = vlq(delta);
    body.insert(body.end(), d.begin(), d.end());
    body.insert(body.end(), bytes);
    return *this;
  }
  TrackBytes& end(uint32_t delta = 0) { return at(delta, {0xff, 0x2f, 0x00}); }
};

inline void put_be(Bytes& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline Bytes smf(const std::vector<TrackBytes>& tracks, uint16_t division = 96, uint16_t format = 1) {
  Bytes out = {'M', 'T', 'h', 'd'};
  put_be(out, 6, 4);
  put_be(out, format, 2);
  put_be(out, static_cast<uint32_t>(tracks.size()), 2);
  put_be(out, division, 2);
  for (const TrackBytes& t : tracks) {
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    put_be(out, static_cast<uint32_t>(t.body.size()), 4);
    out.insert(out.end(), t.body.begin(), t.body.end());
  }
  return out;
}

// A patch with one program, "lead", that channel 1 starts with.
inline const char* kOneProgramPatch =
    "[program lead]\n"
    "velocity -> env1_gain 127\n"
    "[channels]\n"
    "1 = lead\n";

}  // namespace pel::test
