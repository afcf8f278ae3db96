// The factory bank's drum kit: how a General MIDI percussion key (channel 10)
// is played on the engine, which plays one program per channel.
//
// The kit is a set of drum groups, each a program of the factory bank (named
// kDrumGroupPrograms[g] in banks/gm.txt). Channel 10 plays as a kit in the
// engine: a key is played on its group's program as the note and velocity its
// entry gives, so that a kick, a snare and a hi-hat sound at once with their own
// programs on the one channel.
#pragma once

#include <cstdint>

namespace pel {

inline constexpr int kFirstDrumKey = 35;  // Acoustic Bass Drum
inline constexpr int kLastDrumKey = 81;   // Open Triangle

struct DrumNote {
  uint8_t group;     // index into kDrumGroupPrograms
  uint8_t note;      // the note the group's program plays for this key
  uint8_t velocity;  // percent of the song's velocity, 1..100
};

inline constexpr int kDrumGroups = 7;
extern const char* const kDrumGroupPrograms[kDrumGroups];

// The program whose channel section (level, sends, compressor, chorus) is
// channel 10's strip while it plays the kit.
extern const char* const kDrumKitProgram;

// The entry of a percussion key, or null for keys outside 35..81.
const DrumNote* gm_drum_note(int key);

}  // namespace pel
