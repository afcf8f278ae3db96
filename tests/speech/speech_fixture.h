// A heap SpeechSynth at 44.1 kHz speaking a chosen text, and a trace of what
// the reader plays.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "dsp/fastmath.h"
#include "speech/speech.h"

namespace pel::test {

inline constexpr int kWaitOn = -1;   // the reader stopped at "!"
inline constexpr int kWaitOff = -2;  // the reader stopped at "_"

// Zeroed like the engine's static instance, then initialised.
inline std::unique_ptr<SpeechSynth> make_speech(const char* text = nullptr) {
  auto s = std::make_unique<SpeechSynth>();
  speech_set_rate(*s, 44100);
  speech_init(*s);
  std::array<const char*, kSongTextSlots> table{};
  table[0] = text;
  speech_set_texts(*s, table.data());
  return s;
}

// One element as played: its number, how many frames it lasted and the
// progress of each frame.
struct Played {
  int element;  // or kWaitOn / kWaitOff
  int frames;
  std::vector<float> progress;
};

// Runs the reader for up to `frames` frames (a wait counts one frame) and
// answers each wait with its note at once. An element starts on the frame
// after one whose progress was 0, since only an element's last frame has 0.
inline std::vector<Played> play(SpeechSynth& s, int frames) {
  std::vector<Played> out;
  bool element_ended = true;
  for (int f = 0; f < frames; ++f) {
    float x = -1.0f;
    if (!speech_read_text(s, x)) {
      if (s.voice.wait_note_on) {
        out.push_back({kWaitOn, 1, {}});
        speech_note_on(s);
      } else {
        out.push_back({kWaitOff, 1, {}});
        speech_note_off(s);
      }
      element_ended = true;
      continue;
    }
    if (element_ended) out.push_back({s.voice.cur_element, 0, {}});
    out.back().frames += 1;
    out.back().progress.push_back(x);
    element_ended = x == 0.0f;
  }
  return out;
}

inline std::vector<int> elements_of(const std::vector<Played>& played) {
  std::vector<int> e;
  for (const Played& p : played) e.push_back(p.element);
  return e;
}

}  // namespace pel::test
