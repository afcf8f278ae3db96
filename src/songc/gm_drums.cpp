// The General MIDI percussion map onto the factory bank's drum groups.
#include "songc/gm_drums.h"

namespace pel {

// Priority order: a song with few free channels keeps the kick on channel 10 and
// gives the snare and the hats a channel of their own before anything else.
const char* const kDrumGroupPrograms[kDrumGroups] = {
    "gm_kick", "gm_snare", "gm_hats", "gm_cymbals", "gm_toms", "gm_perc",
};

const char* const kDrumKitProgram = "gm_kit";

namespace {

enum : uint8_t { kKick, kSnare, kHats, kCymbals, kToms, kPerc };

// Notes are chosen for the key routes of each group's program (banks/gm.txt):
// the snare's decay and noise fall with the key, the hats' decay rises with it,
// the cymbals' length and brightness rise with it, the percussion's FM index
// rises and its decay shortens with it.
constexpr DrumNote kDrumMap[kLastDrumKey - kFirstDrumKey + 1] = {
    {kKick, 31, 100},     // 35 acoustic bass drum
    {kKick, 36, 100},     // 36 bass drum 1
    {kSnare, 72, 80},     // 37 side stick
    {kSnare, 50, 100},    // 38 acoustic snare
    {kSnare, 40, 90},     // 39 hand clap
    {kSnare, 55, 100},    // 40 electric snare
    {kToms, 40, 100},     // 41 low floor tom
    {kHats, 42, 80},      // 42 closed hi-hat
    {kToms, 43, 100},     // 43 high floor tom
    {kHats, 46, 70},      // 44 pedal hi-hat
    {kToms, 46, 100},     // 45 low tom
    {kHats, 66, 80},      // 46 open hi-hat
    {kToms, 49, 100},     // 47 low-mid tom
    {kToms, 52, 100},     // 48 hi-mid tom
    {kCymbals, 60, 100},  // 49 crash cymbal 1
    {kToms, 55, 100},     // 50 high tom
    {kCymbals, 44, 80},   // 51 ride cymbal 1
    {kCymbals, 56, 90},   // 52 chinese cymbal
    {kCymbals, 70, 80},   // 53 ride bell
    {kPerc, 84, 70},      // 54 tambourine
    {kCymbals, 48, 90},   // 55 splash cymbal
    {kPerc, 68, 80},      // 56 cowbell
    {kCymbals, 62, 100},  // 57 crash cymbal 2
    {kPerc, 86, 60},      // 58 vibraslap
    {kCymbals, 46, 80},   // 59 ride cymbal 2
    {kPerc, 64, 90},      // 60 hi bongo
    {kPerc, 59, 90},      // 61 low bongo
    {kPerc, 55, 80},      // 62 mute hi conga
    {kPerc, 53, 90},      // 63 open hi conga
    {kPerc, 48, 90},      // 64 low conga
    {kPerc, 60, 90},      // 65 high timbale
    {kPerc, 55, 90},      // 66 low timbale
    {kPerc, 79, 80},      // 67 high agogo
    {kPerc, 74, 80},      // 68 low agogo
    {kPerc, 96, 50},      // 69 cabasa
    {kPerc, 100, 50},     // 70 maracas
    {kPerc, 96, 60},      // 71 short whistle
    {kPerc, 91, 60},      // 72 long whistle
    {kPerc, 88, 60},      // 73 short guiro
    {kPerc, 86, 60},      // 74 long guiro
    {kPerc, 84, 80},      // 75 claves
    {kPerc, 82, 80},      // 76 hi wood block
    {kPerc, 77, 80},      // 77 low wood block
    {kPerc, 70, 70},      // 78 mute cuica
    {kPerc, 65, 70},      // 79 open cuica
    {kPerc, 100, 60},     // 80 mute triangle
    {kPerc, 98, 60},      // 81 open triangle
};

}  // namespace

const DrumNote* gm_drum_note(int key) {
  if (key < kFirstDrumKey || key > kLastDrumKey) return nullptr;
  return &kDrumMap[key - kFirstDrumKey];
}

}  // namespace pel
