// A song's MIDI messages at the sample positions its sequencer and the render
// pump give them, for playing the song into an instrument; and the offline
// render of the same song as the reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pel::test {

struct SongEvent {
  uint64_t frame;  // at 44,100 Hz from the song's sample 0
  uint8_t size;
  uint8_t bytes[3];
};

struct SongEvents {
  std::vector<SongEvent> events;  // in order
  uint64_t length;  // the frame of the last event tick
};

// Runs the sequencer over image as the pump does, splitting its buffers (running
// status) into whole messages.
SongEvents song_events(const std::vector<uint8_t>& image);

// The player's offline render: from sample 0 to the last event tick and
// tail_frames more, interleaved.
std::vector<float> song_render(const std::vector<uint8_t>& image, uint64_t tail_frames);

// The noise-free demo song's image, with every program value one a patch text
// can hold, and its sounds as a patch text.
std::vector<uint8_t> demo_song_image();
// With transpose, oscillator 1 of every program moves by that many semitones.
std::string patch_text_of(const std::vector<uint8_t>& image, int transpose = 0);

}  // namespace pel::test
