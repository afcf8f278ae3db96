// The instrument: one engine with its bank, global parameters, speech texts and
// the MIDI queued for its next render call.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "api/bank.h"
#include "engine/engine.h"
#include "pelodrine/pelodrine.h"
#include "player/song.h"
#include "songc/patch.h"

namespace pel {

// A render call's MIDI: runs of bytes at frame offsets, in the order sent and
// with offsets that never decrease. Fixed capacity, so queueing allocates nothing.
inline constexpr uint32_t kMidiQueueBytes = 16384;
inline constexpr uint32_t kMidiQueueRuns = 1024;
inline constexpr uint8_t kMidiReset = 0xff;

struct MidiRun {
  uint32_t frame;
  uint32_t start;   // first byte in MidiQueue::bytes; the run ends with kMidiEnd
  uint32_t length;  // without the kMidiEnd
  uint32_t reset;   // a system reset, which has no bytes of its own
};

struct MidiQueue {
  uint32_t runs;
  uint32_t used;  // bytes, end markers included
  // The engine's running status once the queued bytes are played, 0 for none
  // (after a start or a reset). Data bytes queued without one are dropped here:
  // the engine would stop reading its run at them, losing what follows.
  uint8_t status;
  MidiRun run[kMidiQueueRuns];
  uint8_t bytes[kMidiQueueBytes];
};

// Engine speech text slots, as the song layout hands them over.
inline constexpr int kTextSlots = kSpeechTextSlots;

}  // namespace pel

struct pel_synth {
  pel::SynthEngine engine;  // first: the largest and most aligned member
  const pel_bank* bank;  // the synth holds a reference to it
  // Banks pel_synth_use_bank let go of when the synth was their last user, linked
  // through pel_bank::next_retired: freed by the next call that may free, never
  // on the real-time thread. Pushed there and taken whole from any thread.
  std::atomic<pel_bank*> retired;
  uint32_t sample_rate;
  uint8_t globals[pel::kGlobalParams];
  // Texts set by pel_synth_set_speech_texts, in place of the bank's until the
  // next pel_synth_use_bank; text_table then points into them.
  std::string own_texts[pel::kMaxSpeechTexts];
  const char* text_table[pel::kTextSlots];
  pel::MidiQueue queue;
};
