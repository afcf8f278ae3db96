// MIDI input: parses the sequencer's byte streams, keeps each channel's program
// and controllers, and gives notes to voices.
#include "engine/engine.h"

namespace pel {

namespace {

constexpr uint8_t kSystemReset = 0xff;

bool is_status(uint8_t b) { return (b & 0x80) != 0; }

// The voice with the smallest stamp among those accepted by want; ties go to the
// lowest number, and only stamps below the allocation counter qualify. -1 if none.
template <typename Want>
int oldest_voice(const SynthEngine& e, Want want) {
  int best = -1;
  for (int v = 0; v < kVoices; ++v) {
    if (!want(v) || e.voice_stamp[v] >= e.alloc_counter) continue;
    if (best < 0 || e.voice_stamp[v] < e.voice_stamp[best]) best = v;
  }
  return best;
}

// program is the kit Program a kit note plays, null on any other channel: a
// kit's polyphony holds for each of its Programs apart, so that one drum chokes
// only its own kind (a closed hi-hat the open one) and never the kick.
int pick_voice(const SynthEngine& e, int ch, uint32_t polyphony, const uint8_t* program) {
  auto mine = [&](int v) { return e.voice_to_channel[v] == ch && e.voice_program[v] == program; };
  uint32_t owned = 0;
  for (int v = 0; v < kVoices; ++v) owned += mine(v);
  if (owned < polyphony) {
    for (int v = 0; v < kVoices; ++v) {
      if (e.voice_to_channel[v] < 0) return v;
    }
    const int released = oldest_voice(e, [&](int v) { return e.voices[v].gate == 0; });
    if (released >= 0) return released;
    return oldest_voice(e, [](int) { return true; });
  }
  // The channel holds all its Program allows: it retakes one of its own. With
  // polyphony 0 it owns none, and the note plays nothing.
  const int released = oldest_voice(e, [&](int v) { return mine(v) && e.voices[v].gate == 0; });
  if (released >= 0) return released;
  return oldest_voice(e, mine);
}

void note_off(SynthEngine& e, int ch, int note) {
  if (speech_channel(e, ch)) speech_note_off(e.speech);
  const uint8_t* program = nullptr;
  if (kit_channel(e, ch)) {
    // The voice the key's note on started: its Program, its note.
    const KitKey key = kit_key(e.kit, note);
    if (key.percent == 0) return;
    program = program_lookup(e.program_bank, e.bank_size, key.program);
    note = key.note;
  }
  for (int v = 0; v < kVoices; ++v) {
    Voice& voice = e.voices[v];
    if (e.voice_to_channel[v] == ch && e.voice_program[v] == program && voice.note == note && voice.gate != 0) {
      voice_release(voice);
      return;
    }
  }
}

void note_on(SynthEngine& e, int ch, int note, int velocity) {
  if (velocity == 0) {
    note_off(e, ch, note);
    return;
  }
  if (speech_channel(e, ch)) speech_note_on(e.speech);
  const uint8_t* program;
  const uint8_t* kit_program = nullptr;
  if (kit_channel(e, ch)) {
    const KitKey key = kit_key(e.kit, note);
    if (key.percent == 0) return;  // a key the kit has no drum for
    program = kit_program = program_lookup(e.program_bank, e.bank_size, key.program);
    note = key.note;
    velocity = kit_velocity(velocity, key.percent);
  } else {
    program = channel_program(e, ch);
  }
  if (program == nullptr) return;  // a program number beyond the bank plays nothing
  const int v = pick_voice(e, ch, program[kPolyphonyIndex], kit_program);
  if (v < 0) return;
  e.voice_to_channel[v] = ch;
  e.voice_program[v] = kit_program;
  e.voice_stamp[v] = e.alloc_counter;
  e.alloc_counter += 1;
  // The voice may come from another Program: its parameters are evaluated and
  // its modules set up afresh, while it still holds its previous note.
  e.voice_params_set[v] = 0;
  voice_update_params(e, v);
  voice_start(e.voices[v], note, velocity);
}

void control_change(SynthEngine& e, int ch, int number, int value) {
  if (number >= 1 && number <= 7) {
    e.channel_state[ch].controller[number - 1] = static_cast<uint8_t>(value);
    e.channel_params_set[ch] = 0;  // the strip's routes read the controllers
    if (speech_channel(e, ch)) speech_control(e.speech, number, value);
  } else if (number == 120) {  // all sound off
    for (int v = 0; v < kVoices; ++v) {
      if (e.voice_to_channel[v] != ch) continue;
      voice_init(e.voices[v], e.rate, e.noise_seeds);
      e.voice_to_channel[v] = -1;
    }
  } else if (number >= 123 && number <= 127) {  // all notes off
    if (speech_channel(e, ch)) speech_note_off(e.speech);
    for (int v = 0; v < kVoices; ++v) {
      if (e.voice_to_channel[v] == ch) voice_release(e.voices[v]);
    }
  }
}

void program_change(SynthEngine& e, int ch, int program) {
  program &= 0x7f;
  ChannelState& state = e.channel_state[ch];
  if (program != state.program) {
    state.program = static_cast<uint8_t>(program);
    // Freed without a reset: they fall silent from the next frame.
    for (int v = 0; v < kVoices; ++v) {
      if (e.voice_to_channel[v] == ch) e.voice_to_channel[v] = -1;
    }
  }
  for (int c = 0; c < 6; ++c) state.controller[c] = 0;
  e.channel_params_set[ch] = 0;
}

// Data bytes of each message kind (0x80 .. 0xf0 in bits 4..6).
constexpr int kDataBytes[8] = {2, 2, 2, 2, 1, 1, 2, 0};

}  // namespace

void synth_process_midi(SynthEngine& e, const uint8_t* stream) {
  const FpEnvironmentGuard fp_guard;
  const uint8_t* pos = stream;
  for (;;) {
    const uint8_t b = *pos;
    if (is_status(b)) {
      if (b == kMidiEnd) return;
      e.running_status = b;
      ++pos;
    }
    const int status = e.running_status;
    if ((status & 0x80) == 0) return;  // no status since initialisation
    const int kind = (status >> 4) & 7;
    const int ch = status & 0x0f;
    if (kind == 7) {
      if (status == kSystemReset) {
        const uint8_t* kit = e.kit;
        synth_init(e, e.program_bank, e.sample_rate, e.bank_size);
        synth_set_kit(e, kit);
      } else if (!is_status(*pos)) {
        ++pos;  // a data byte after a system status belongs to no message: skip it
      }
      continue;
    }
    // Data bytes are taken as they come, but the end marker ends the stream even
    // inside a message: a message cut short there is dropped, and nothing past the
    // marker is ever read.
    const int count = kDataBytes[kind];
    if (pos[0] == kMidiEnd || (count == 2 && pos[1] == kMidiEnd)) return;
    const int d0 = pos[0], d1 = count == 2 ? pos[1] : 0;
    pos += count;
    switch (kind) {
      case 0: note_off(e, ch, d0); break;
      case 1: note_on(e, ch, d0, d1); break;
      case 3: control_change(e, ch, d0, d1); break;
      case 4: program_change(e, ch, d0); break;
      default: break;  // aftertouch, channel pressure and pitch bend have no effect
    }
  }
}

}  // namespace pel
