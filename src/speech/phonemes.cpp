#include "speech/phonemes.h"

#include "dsp/fastmath.h"
#include "speech/speech.h"

namespace pel {

// Searched in order, first match wins: "dh" before "d", "ll" before "l", and
// "wh"/"rx" tried before "w"/"r". The last row is never found by name.
const PhonemeEntry kPhonemes[kPhonemeEntries] = {
    {"sil", {50, -1, -1, -1}},  // 0
    {"ng", {38, -1, -1, -1}},  // 1
    {"th", {57, -1, -1, -1}},  // 2
    {"sh", {55, -1, -1, -1}},  // 3
    {"dh", {12, 51, 13, -1}},  // 4
    {"zh", {67, 51, 67, -1}},  // 5
    {"ch", {9, 10, -1, -1}},  // 6
    {"ih", {25, -1, -1, -1}},  // 7
    {"eh", {16, -1, -1, -1}},  // 8
    {"ae", {1, -1, -1, -1}},  // 9
    {"ah", {60, -1, -1, -1}},  // 10
    {"oh", {39, -1, -1, -1}},  // 11
    {"uh", {42, -1, -1, -1}},  // 12
    {"ax", {0, -1, -1, -1}},  // 13
    {"iy", {17, -1, -1, -1}},  // 14
    {"er", {19, -1, -1, -1}},  // 15
    {"aa", {4, -1, -1, -1}},  // 16
    {"ao", {5, -1, -1, -1}},  // 17
    {"uw", {61, -1, -1, -1}},  // 18
    {"ey", {2, 25, -1, -1}},  // 19
    {"ay", {28, 25, -1, -1}},  // 20
    {"oy", {41, 25, -1, -1}},  // 21
    {"aw", {45, 46, -1, -1}},  // 22
    {"ow", {40, 46, -1, -1}},  // 23
    {"ia", {26, 27, -1, -1}},  // 24
    {"ea", {3, 27, -1, -1}},  // 25
    {"ua", {43, 27, -1, -1}},  // 26
    {"ll", {35, -1, -1, -1}},  // 27
    {"wh", {63, -1, -1, -1}},  // 28
    {"ix", {0, -1, -1, -1}},  // 29
    {"el", {34, -1, -1, -1}},  // 30
    {"rx", {53, -1, -1, -1}},  // 31
    {"h", {24, -1, -1, -1}},  // 32
    {"p", {47, 48, 49, -1}},  // 33
    {"t", {56, 58, 59, -1}},  // 34
    {"k", {31, 32, 33, -1}},  // 35
    {"b", {6, 7, 8, -1}},  // 36
    {"d", {11, 14, 15, -1}},  // 37
    {"g", {21, 22, 23, -1}},  // 38
    {"m", {36, -1, -1, -1}},  // 39
    {"n", {37, -1, -1, -1}},  // 40
    {"f", {20, -1, -1, -1}},  // 41
    {"s", {54, -1, -1, -1}},  // 42
    {"v", {62, 51, 62, -1}},  // 43
    {"z", {66, 51, 68, -1}},  // 44
    {"l", {34, -1, -1, -1}},  // 45
    {"r", {52, -1, -1, -1}},  // 46
    {"w", {63, -1, -1, -1}},  // 47
    {"q", {51, -1, -1, -1}},  // 48
    {"y", {65, -1, -1, -1}},  // 49
    {"j", {29, 30, 51, 30}},  // 50
    {" ", {18, -1, -1, -1}},  // 51
};

// The element table, 69 rows of 19 columns, stored column after column (all 69
// values of column 0, then column 1, ...). Each byte is the difference from the
// value before it, with one running sum from the first byte to the last (it
// carries on from the end of one column into the next); a column's sums are
// multiplied by its scale in kColumnScale.
const int8_t kElementDeltas[kElements * kElementColumns] = {
    // column 0
    49, 30, -15, 0, 15, -30, -30, 0, 0, 0, 21, -21, 9, 0, -9, 0, 45, -39, 24, 9, -18, -21, 0,
    0, 30, -9, -9, 18, 30, -60, 9, -9, 0, 0, 27, 0, 2, 0, 0, 13, -12, 0, -12, 0, 12, 30,
    -42, -18, 0, 0, 30, -21, 21, 0, -9, 0, -21, 21, -21, 0, 51, -45, 3, -9, 0, 6, 3, 0, 0,
    // column 1
    -22, 7, -7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -2, 0, 12, -10, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 14, -14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // column 2
    68, 15, -9, 21, -57, -3, -3, 0, 0, 51, 12, -12, -9, 0, 9, 0, 12, 15, -42, -3, 0, 3, 0,
    0, 0, 30, 6, -36, -30, 45, 12, -27, 0, 0, 0, -27, 3, 39, -48, 3, 30, -33, 9, 0, -9, 24,
    -15, -12, 0, 0, 36, -3, -12, 0, 27, 24, -21, 0, 0, 0, -21, -24, 27, -33, 36, 51, -39, 15, -15,
    // column 3
    -77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 13, -15, -6, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // column 4
    116, 0, 0, 0, 0, 0, 0, 0, 0, 9, -6, 6, -6, 0, 6, 0, -9, 35, -35, 0, 3, 3, 0,
    0, -6, 3, 18, -21, 0, 9, -6, 3, 0, 0, -6, 0, -15, 21, 9, -15, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 3, -48, 0, 51, -3, 6, 0, 0, 0, -9, -15, 18, -27, 30, 18, -21, 0, 0,
    // column 5
    -113, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -3, 14, -16, 5, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, -8, 15, -7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // column 6
    12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, -9, -9, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // column 7
    35, 0, 0, 0, 0, 0, 0, 0, 0, -62, 0, 62, -26, 26, 0, 0, 0, 0, -62, 62, -62, 62, 0,
    0, -62, 62, 0, 0, 0, 0, 0, -62, 0, 0, 62, 0, 0, 0, -10, 10, 0, 0, 0, 0, 0, 0,
    0, -62, 0, 0, 0, 62, 0, -12, -50, 0, 0, 0, 0, 0, 62, 0, 0, 0, -62, 62, -22, 22, 0,
    // column 8
    -62, 0, 0, 0, 0, 0, 0, 0, 0, 60, 0, -60, 0, 0, 0, 0, 0, 0, 0, 0, 32, -32, 0,
    0, 60, -60, 0, 0, 0, 0, 0, 60, 0, 0, -60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 60, 0, 0, -60, 0, 0, 0, 32, 28, 0, 0, 0, 0, -60, 0, 0, 0, 60, -60, 20, -20, 0,
    // column 9
    0, 0, 0, 0, 0, 0, 0, 0, 0, 60, 0, -60, 60, -60, 0, 0, 0, 0, 0, 0, 54, -54, 0,
    0, 60, -60, 0, 0, 0, 0, 0, 60, 0, 0, -60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 60, 0, 0, -60, 0, 0, 0, 60, 0, 0, 0, 0, 0, -60, 0, 0, 0, 60, -60, 60, -60, 0,
    // column 10
    -19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 70, -70, 0, 0, 0, 0, 0, 0, 70, -70, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // column 11
    83, 0, 0, 0, 0, 0, -26, 0, -54, 0, 0, 61, -2, 0, 9, 0, 12, 0, -80, 80, -80, 65, 0,
    0, 0, 15, 0, 0, 0, -19, -2, -59, 0, 0, 66, 0, -10, 9, -15, 30, 0, 0, 0, 0, 0, 0,
    0, -80, 54, 0, -54, 59, 13, 0, -72, 0, 0, 0, 0, 0, 80, 0, -21, 14, -73, 80, -21, 0, 0,
    // column 12
    21, -3, -2, -3, 7, -4, -75, 79, -79, 0, 61, -61, 61, 0, 7, -10, 14, -9, -63, 75, -45, -30, 75,
    -10, 1, 0, -1, 15, -1, -79, 56, -56, 80, -10, -14, 0, 4, 5, -5, 17, 3, -5, -3, 0, 3, 2,
    -5, -72, 79, -11, -68, 70, -5, 0, -7, 3, -61, 56, -56, 0, 73, -5, 2, -12, 12, -7, -9, 2, -2,
    // column 13
    9, 5, -3, 3, -9, -7, -52, 73, -73, 0, 72, -72, 56, 0, 9, -11, 14, -2, -66, 63, -33, -30, 70,
    -11, -3, 9, 1, -3, -4, -59, 66, -66, 80, -10, -14, 0, 7, 2, 0, -13, 11, -11, 6, 0, -6, 13,
    -7, -58, 73, -10, -63, 66, -1, 0, -7, 14, -72, 58, 10, -10, 3, -14, 19, -15, 19, -2, -14, 12, -12,
    // column 14
    2, 5, -2, 2, -9, -5, -47, 68, -68, 0, 61, -61, 58, 0, 17, -10, -4, 0, -61, 56, -56, 0, 54,
    -10, 8, 7, 2, -5, -4, -52, 56, -56, 59, -10, 2, 0, -51, 50, -20, 15, 11, -9, 5, 0, -5, 11,
    -6, -52, 68, -10, -58, 63, -63, 0, 70, -9, -61, 52, 28, -10, -16, -14, 23, -63, 49, 12, 5, -10, 10,
    // column 15
    -66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 72, 0, 0, -72, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 56, -56, 0, 66, -10, 10, -10, 0, -10, -46, 0, 56, -56, 46, -46, 66, -20, 0,
    // column 16
    -31, 0, 0, 0, 0, 0, 0, 0, 0, 46, -10, 0, 10, -20, -10, -16, 0, 0, 0, 0, 46, -46, 0,
    0, 26, -26, 0, 0, 0, 26, -10, 10, 0, -10, -16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 46, -20, 10, -10, -26, 0, 0, 0, 0, 0, 0, 0, 0, 26, 0,
    // column 17
    -21, 1, 1, 0, 9, -5, 2, -11, -1, 4, 4, 0, -4, 0, -3, 0, 3, 3, -2, 11, -4, 0, -11,
    1, 3, 1, 0, 0, 0, -2, -1, 5, -7, 3, 4, 0, 0, 0, 0, -2, 0, 0, -2, 2, 0, 0,
    0, 2, -7, 1, 4, -6, 11, -1, 2, 0, -6, 9, -14, 1, 4, 3, -5, 4, 4, -5, -3, 0, 0,
    // column 18
    -2, 0, 0, 0, 0, 0, 24, 3, -3, -3, -5, 8, -6, 0, 9, -3, -24, 0, 29, -29, 16, 8, 3,
    -3, -17, -7, 0, 0, 0, 24, -6, 3, 6, -6, -12, 0, 0, 0, 0, -9, 0, 0, 0, 0, 0, 0,
    0, 21, 6, -6, 6, 1, -20, 0, 8, 0, 5, -5, 11, -6, -21, 0, 18, -10, 8, -8, 10, 0, 0,
};

namespace {

// Frequencies and bandwidths are stored in steps of 10 or 20 Hz, levels,
// durations and weights as they are.
constexpr int32_t kColumnScale[kElementColumns] = {10, 10, 20, 10, 20, 10, 10, 1, 1, 1,
                                                   1,  1,  1,  1,  1,  1,  1,  1, 1};

// Keeps round_i32(multiplier * duration) * frames_per_step inside int32 for any
// digit run: 10^6 * 16 steps * 64 frames < 2^31. A multiplier that large already
// holds one element for over a day.
constexpr int32_t kMaxMultiplier = 1000000;

const char kEmptyText[1] = "";

void wrap_to_start(SpeechVoice& v) {
  v.multiplier = 1;
  v.ticks_left = 1;  // so the first step after a wrap lasts one frame
  v.phoneme = kPauseEntry;
  v.slot = 0;
  v.text_pos = v.text_start;
}

// Length of the name of the phoneme row that matches at text, 0 for none.
int match_length(const PhonemeEntry& entry, const char* text) {
  int i = 0;
  for (; i < 4 && entry.name[i] != 0; ++i) {
    // OR-ing 0x20 folds upper-case letters onto lower-case; a zero byte never
    // matches a letter, so the comparison stops at the end of the text.
    if ((text[i] | 0x20) != (entry.name[i] | 0x20)) return 0;
  }
  return i;
}

// Reads an optional digit run and a phoneme name at text_pos. Returns false
// when the digit run ends the text: the reader then wraps like at the zero byte.
bool parse_phoneme(SpeechVoice& v) {
  const char* p = v.text_pos;
  int32_t multiplier = 0;
  while (*p >= '0' && *p <= '9') {
    multiplier = multiplier * 10 + (*p - '0');
    if (multiplier > kMaxMultiplier) multiplier = kMaxMultiplier;
    ++p;
  }
  if (*p == 0) return false;
  v.multiplier = multiplier == 0 ? 1 : multiplier;
  v.phoneme = kPauseEntry;
  int length = 1;  // an unmatched character is a pause of one character
  for (int row = 0; row < kNamedPhonemes; ++row) {
    const int n = match_length(kPhonemes[row], p);
    if (n > 0) {
      v.phoneme = row;
      length = n;
      break;
    }
  }
  v.text_pos = p + length;
  v.slot = 0;
  return true;
}

}  // namespace

void speech_expand_elements(SpeechElement* elements) {
  int32_t sum = 0;
  for (int c = 0; c < kElementColumns; ++c) {
    for (int e = 0; e < kElements; ++e) {
      sum += kElementDeltas[c * kElements + e];
      elements[e][c] = static_cast<float>(sum * kColumnScale[c]);
    }
  }
}

bool speech_read_text(SpeechSynth& s, float& progress) {
  SpeechVoice& v = s.voice;
  if (v.wait_note_off != 0 || v.wait_note_on != 0) return false;
  const int32_t frames_per_step = s.frames_per_step > 0 ? s.frames_per_step : 1;
  // speech_reset leaves the text to its caller; a voice read before one is
  // chosen speaks the empty text rather than reading through null.
  if (v.text_pos == nullptr) v.text_start = v.text_pos = kEmptyText;

  if (v.ticks_left < 1) {
    v.ticks_left = frames_per_step;
    if (v.steps_left >= 1) {
      --v.steps_left;
    } else {
      ++v.slot;
      if (v.slot >= kPhonemeSlots || kPhonemes[v.phoneme].elements[v.slot] < 0) {
        const char c = *v.text_pos;
        if (c == '!' || c == '_') {
          if (c == '!') v.wait_note_on = 1;
          else v.wait_note_off = 1;
          ++v.text_pos;
          v.ticks_left = 0;
          v.steps_left = 0;
          return false;
        }
        if (c == 0) wrap_to_start(v);
        // Digits up to the zero byte are dropped and the text wraps as at the
        // zero byte, so the reader never runs past the terminator. A second
        // failure means the text is nothing but digits: the pause entry stays.
        for (int attempt = 0; attempt < 2; ++attempt) {
          // Right after a wrap the text may begin with a wait or be empty: the
          // pause entry then sounds first.
          const char first = *v.text_pos;
          if (first == 0 || first == '!' || first == '_' || parse_phoneme(v)) break;
          wrap_to_start(v);
        }
      }
      v.prev_element = v.cur_element;
      v.cur_element = kPhonemes[v.phoneme].elements[v.slot];
      int32_t steps = round_i32(static_cast<float>(v.multiplier) * s.elements[v.cur_element][column::duration]);
      if (steps == 0) steps = 1;
      v.step_scale = 1.0f / static_cast<float>(steps * frames_per_step);
      v.steps_left = steps - 1;
    }
  }
  --v.ticks_left;
  const int32_t remaining = v.steps_left * frames_per_step + v.ticks_left;
  progress = static_cast<float>(remaining) * v.step_scale;
  return true;
}

}  // namespace pel
