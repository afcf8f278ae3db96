// Phoneme notation of the speech texts: the phoneme and element tables and the
// text reader that walks a text frame by frame.
#pragma once

#include <cstdint>

namespace pel {

inline constexpr int kPhonemeEntries = 52;
inline constexpr int kNamedPhonemes = 51;  // rows 0..50 are found by name
inline constexpr int kPauseEntry = 51;     // for unmatched characters and the end of a text
inline constexpr int kPhonemeSlots = 4;
inline constexpr int kElements = 69;
inline constexpr int kElementColumns = 19;
inline constexpr int kPauseElement = 18;

// A name of up to three lower-case letters, zero-padded, and its elements in
// order of sounding, -1 for none (the used ones come first).
struct PhonemeEntry {
  char name[4];
  int8_t elements[kPhonemeSlots];
};
static_assert(sizeof(PhonemeEntry) == 8);

extern const PhonemeEntry kPhonemes[kPhonemeEntries];

// One row of the element table: targets of all resonators and sources, then
// the duration in steps and the weight in a transition.
using SpeechElement = float[kElementColumns];

// Columns of a SpeechElement. Levels are on the scale where 70 is unity gain
// and 6 units double it; frequencies and bandwidths are in Hz.
namespace column {
enum : int {
  freq1, bw1, freq2, bw2, freq3, bw3, freq0,
  amp_voice, amp_aspirate, amp_fricate, amp_bypass,
  amp1, amp2, amp3, amp4, amp0, amp56,
  duration, weight,
};
}  // namespace column

// The element table as stored: 69 x 19 signed-byte deltas (see phonemes.cpp).
extern const int8_t kElementDeltas[kElements * kElementColumns];

// Expands kElementDeltas into floats.
void speech_expand_elements(SpeechElement* elements);

struct SpeechSynth;

// One frame of the text reader. Returns false while a wait is pending or has
// just begun (the reader's state then says why); otherwise the voice's
// prev_element and cur_element are the elements of the transition and
// progress is how far it still has to go: 1 at an element's start, 0 on its
// last frame.
bool speech_read_text(SpeechSynth& s, float& progress);

}  // namespace pel
