// The General MIDI percussion map onto the factory bank's drum groups.
#include "songc/gm_drums.h"

namespace pel {

// The noise instruments (shakers, tambourine, guiro) have a group of their own,
// since no key route turns the percussion's FM tone into noise.
const char* const kDrumGroupPrograms[kDrumGroups] = {
    "gm_kick", "gm_snare", "gm_hats", "gm_cymbals", "gm_toms", "gm_perc", "gm_shaker",
};

const char* const kDrumKitProgram = "gm_kit";

namespace {

enum : uint8_t { kKick, kSnare, kHats, kCymbals, kToms, kPerc, kShaker };

// Notes are chosen for the key routes of each group's program (banks/gm.txt):
// the snare's noise shortens and its body grows with the key (clap, snares, side
// stick), the hats' decay rises with it (closed, pedal, open), the cymbals' length
// and brightness rise with it, the percussion's FM index rises and its decay
// shortens with it, the shaker's length and, above note 48, its ratchet grow.
constexpr DrumNote kDrumMap[kLastDrumKey - kFirstDrumKey + 1] = {
    {kKick, 31, 100},     // 35 acoustic bass drum
    {kKick, 36, 97},      // 36 bass drum 1
    {kSnare, 72, 93},     // 37 side stick
    {kSnare, 50, 100},    // 38 acoustic snare
    {kSnare, 30, 41},     // 39 hand clap
    {kSnare, 55, 100},    // 40 electric snare
    {kToms, 40, 100},     // 41 low floor tom
    {kHats, 42, 79},      // 42 closed hi-hat
    {kToms, 43, 95},      // 43 high floor tom
    {kHats, 46, 56},      // 44 pedal hi-hat
    {kToms, 46, 99},      // 45 low tom
    {kHats, 66, 28},      // 46 open hi-hat
    {kToms, 49, 72},      // 47 low-mid tom
    {kToms, 52, 88},      // 48 hi-mid tom
    {kCymbals, 60, 95},   // 49 crash cymbal 1
    {kToms, 55, 88},      // 50 high tom
    {kCymbals, 44, 76},   // 51 ride cymbal 1
    {kCymbals, 56, 86},   // 52 chinese cymbal
    {kCymbals, 70, 71},   // 53 ride bell
    {kShaker, 44, 92},    // 54 tambourine
    {kCymbals, 48, 88},   // 55 splash cymbal
    {kPerc, 68, 68},      // 56 cowbell
    {kCymbals, 62, 90},   // 57 crash cymbal 2
    {kShaker, 56, 71},    // 58 vibraslap
    {kCymbals, 46, 75},   // 59 ride cymbal 2
    {kPerc, 64, 62},      // 60 hi bongo
    {kPerc, 59, 65},      // 61 low bongo
    {kPerc, 55, 63},      // 62 mute hi conga
    {kPerc, 53, 64},      // 63 open hi conga
    {kPerc, 48, 59},      // 64 low conga
    {kPerc, 60, 61},      // 65 high timbale
    {kPerc, 55, 63},      // 66 low timbale
    {kPerc, 79, 87},      // 67 high agogo
    {kPerc, 74, 68},      // 68 low agogo
    {kShaker, 38, 85},    // 69 cabasa
    {kShaker, 36, 86},    // 70 maracas
    {kPerc, 96, 98},      // 71 short whistle
    {kPerc, 91, 92},      // 72 long whistle
    {kShaker, 52, 72},    // 73 short guiro
    {kShaker, 60, 67},    // 74 long guiro
    {kPerc, 84, 100},     // 75 claves
    {kPerc, 82, 96},      // 76 hi wood block
    {kPerc, 77, 75},      // 77 low wood block
    {kPerc, 70, 57},      // 78 mute cuica
    {kPerc, 65, 52},      // 79 open cuica
    {kPerc, 100, 95},     // 80 mute triangle
    {kPerc, 98, 87},      // 81 open triangle
};

}  // namespace

const DrumNote* gm_drum_note(int key) {
  if (key < kFirstDrumKey || key > kLastDrumKey) return nullptr;
  return &kDrumMap[key - kFirstDrumKey];
}

}  // namespace pel
