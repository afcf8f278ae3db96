#include "midi/gm.h"

#include <algorithm>
#include <cmath>

#include "engine/synth.h"
#include "format/format.h"

namespace pel {

namespace {

bool kit_channel(const GmFrontEnd& f, int ch) { return (f.settings.kit_channels >> ch & 1u) != 0; }

bool speech_channel(const GmFrontEnd& f, int ch) { return f.settings.speech && ch == kGmSpeechChannel; }

// A key the kit plays: any key off a kit channel.
bool sounds(const GmFrontEnd& f, int ch, uint8_t key) {
  return !kit_channel(f, ch) || f.settings.kit == nullptr || kit_key(f.settings.kit, key).percent != 0;
}

void emit(GmFrontEnd& f, uint8_t status, uint8_t a, uint8_t b) { f.sink(f.context, status, a, b); }

void put_key(GmFrontEnd& f, int ch, uint8_t key, uint8_t velocity) {
  if (sounds(f, ch, key)) emit(f, static_cast<uint8_t>(0x90 | ch), key, velocity);
}

uint8_t channel_level(const GmChannel& s) { return static_cast<uint8_t>((s.volume * s.expression + 63) / 127); }

void control(GmFrontEnd& f, int ch, int number, uint8_t value) {
  GmChannel& s = f.channels[ch];
  if (s.control[number] == value) return;
  s.control[number] = value;
  emit(f, static_cast<uint8_t>(0xb0 | ch), static_cast<uint8_t>(number), value);
}

// Controller 2 follows the bend and its sensitivity.
void send_bend(GmFrontEnd& f, int ch) {
  const GmChannel& s = f.channels[ch];
  control(f, ch, 2, gm_bend_control(s.bend, s.bend_cents));
}

void release_held(GmFrontEnd& f, int ch) {
  GmChannel& s = f.channels[ch];
  for (int key = 0; key < 128; ++key) {
    for (; s.held[key] != 0; --s.held[key]) put_key(f, ch, static_cast<uint8_t>(key), 0);
  }
}

GmDrop note_on(GmFrontEnd& f, int ch, uint8_t key, uint8_t velocity) {
  if (!sounds(f, ch, key)) return kGmDrumKey;
  GmChannel& s = f.channels[ch];
  // A key struck again while the pedal holds it ends the held note first, as
  // a piano's damper lifts and the string is struck anew.
  for (; s.held[key] != 0; --s.held[key]) put_key(f, ch, key, 0);
  if (s.down[key] != 255) ++s.down[key];
  put_key(f, ch, key, velocity);
  return kGmKept;
}

void note_off(GmFrontEnd& f, int ch, uint8_t key) {
  GmChannel& s = f.channels[ch];
  if (s.down[key] != 0) {
    --s.down[key];
    if (s.pedal != 0) {
      if (s.held[key] != 255) ++s.held[key];
      return;
    }
  }
  put_key(f, ch, key, 0);
}

// Controllers 64 and 120 to 127 act on notes, whatever the programs read.
bool note_control(GmFrontEnd& f, int ch, uint8_t number, uint8_t value) {
  GmChannel& s = f.channels[ch];
  if (number == 64) {
    const bool down = value >= 64;
    if (s.pedal != 0 && !down) release_held(f, ch);
    s.pedal = down ? 1 : 0;
    return true;
  }
  if (number == 120 || number >= 123) {
    // All notes off leaves the pedal's notes to the pedal; all sound off ends them too.
    for (int key = 0; key < 128; ++key) {
      for (; s.down[key] != 0; --s.down[key]) {
        if (s.pedal != 0 && number != 120) {
          if (s.held[key] != 255) ++s.held[key];
        } else {
          put_key(f, ch, static_cast<uint8_t>(key), 0);
        }
      }
    }
    if (number == 120) release_held(f, ch);
    return true;
  }
  return false;
}

void program_change(GmFrontEnd& f, int ch, uint8_t program) {
  // A kit channel plays its one kit, whichever kit the file or keyboard asks for.
  if (kit_channel(f, ch)) return;
  GmChannel& s = f.channels[ch];
  if (s.program == program) return;
  s.program = program;
  emit(f, static_cast<uint8_t>(0xc0 | ch), program, 0);
  // The engine has just set controllers 1 to 6 to 0: send back what was set.
  for (int n = 1; n <= 6; ++n) {
    if (s.control[n] != 0 && !(speech_channel(f, ch) && (n == 4 || n == 5))) {
      emit(f, static_cast<uint8_t>(0xb0 | ch), static_cast<uint8_t>(n), s.control[n]);
    }
  }
}

GmDrop controller(GmFrontEnd& f, int ch, uint8_t number, uint8_t value) {
  if (note_control(f, ch, number, value)) return kGmKept;
  if (f.settings.raw) {
    if (number < 1 || number > 7) return kGmController;
    emit(f, static_cast<uint8_t>(0xb0 | ch), number, value);
    return kGmKept;
  }
  GmChannel& s = f.channels[ch];
  switch (number) {
    case 0:
    case 32:  // bank select: the bank has one bank
      return kGmKept;
    case 1:
      control(f, ch, 1, value);
      return kGmKept;
    case 4:
    case 5:
      // On the speech channel the speech voice reads controllers 4 and 5: the
      // text and speaking rate, the formant shift.
      if (speech_channel(f, ch)) {
        control(f, ch, number, value);
        return kGmKept;
      }
      return kGmController;
    case 6:
    case 38: {
      if (s.nrpn != 0 || s.rpn[0] != 0 || s.rpn[1] != 0) return kGmDataEntry;
      s.bend_cents = number == 6 ? value * 100 : s.bend_cents / 100 * 100 + std::min<int>(value, 99);
      send_bend(f, ch);
      return s.bend_cents > 200 ? kGmWideBend : kGmKept;
    }
    case 7:
    case 11:  // volume and expression, folded into controller 7
      (number == 7 ? s.volume : s.expression) = value;
      control(f, ch, 7, channel_level(s));
      return kGmKept;
    case 10:
      control(f, ch, 3, value);
      return kGmKept;
    case 91:
    case 93:
      if (speech_channel(f, ch)) return kGmSpeechSend;
      control(f, ch, number == 91 ? 4 : 5, value);
      return kGmKept;
    case 98:
    case 99:
      s.nrpn = 1;
      return kGmKept;
    case 100:
    case 101:
      s.nrpn = 0;
      s.rpn[number == 101 ? 0 : 1] = value;
      return kGmKept;
    case 121:  // reset all controllers, as General MIDI lists them
      s.expression = 127;
      control(f, ch, 7, channel_level(s));
      control(f, ch, 1, 0);
      s.bend = 8192;
      send_bend(f, ch);
      if (s.pedal != 0) release_held(f, ch);
      s.pedal = 0;
      s.rpn[0] = s.rpn[1] = 127;
      return kGmKept;
  }
  return kGmController;
}

}  // namespace

// 64 is no bend and the programs bend +-2 semitones over 0..127, so a
// sensitivity of 2 semitones sends the bend's top seven bits and any other is
// scaled to it (and held at +-2).
uint8_t gm_bend_control(uint16_t bend, int cents) {
  if (cents == 200) return static_cast<uint8_t>(bend >> 7);
  const double semitones = (bend - 8192) / 8192.0 * cents / 100.0;
  const long v = std::lround(64 + semitones * 32);
  return static_cast<uint8_t>(std::clamp<long>(v, 0, 127));
}

void gm_init(GmFrontEnd& f, const GmSettings& settings, GmSink sink, void* context) {
  f.settings = settings;
  f.sink = sink;
  f.context = context;
  gm_start(f);
}

void gm_start(GmFrontEnd& f) {
  f.status = 0;
  f.have = 0;
  for (int ch = 0; ch < kChannels; ++ch) {
    GmChannel& s = f.channels[ch];
    s = GmChannel{};
    s.program = f.settings.start_program[ch];
    const uint8_t defaults[8] = {0, 0, 64, 64, f.settings.reverb_send, f.settings.chorus_send, 0, 100};
    std::copy(defaults, defaults + 8, s.control);
    if (speech_channel(f, ch)) s.control[4] = s.control[5] = 0;
    s.volume = 100;
    s.expression = 127;
    s.rpn[0] = s.rpn[1] = 127;
    s.bend_cents = 200;
    s.bend = 8192;
    if (f.settings.raw) continue;
    if (!kit_channel(f, ch)) emit(f, static_cast<uint8_t>(0xc0 | ch), s.program, 0);
    for (int n = 1; n <= 7; ++n) {
      if (s.control[n] != 0) emit(f, static_cast<uint8_t>(0xb0 | ch), static_cast<uint8_t>(n), s.control[n]);
    }
  }
}

GmDrop gm_message(GmFrontEnd& f, uint8_t status, uint8_t d0, uint8_t d1) {
  const int ch = status & 0x0f;
  d0 &= 0x7f;
  d1 &= 0x7f;
  switch (status & 0xf0) {
    case 0x80:
      note_off(f, ch, d0);
      return kGmKept;
    case 0x90:
      if (d1 == 0) {
        note_off(f, ch, d0);
        return kGmKept;
      }
      return note_on(f, ch, d0, d1);
    case 0xa0:
      return kGmPolyPressure;
    case 0xb0:
      return controller(f, ch, d0, d1);
    case 0xc0:
      if (f.settings.raw) {
        emit(f, status, d0, 0);
      } else {
        program_change(f, ch, d0);
      }
      return kGmKept;
    case 0xd0:
      return kGmChannelPressure;
    case 0xe0: {
      if (f.settings.raw) {
        emit(f, status, d0, d1);
        return kGmKept;
      }
      GmChannel& s = f.channels[ch];
      s.bend = static_cast<uint16_t>(d0 | d1 << 7);
      send_bend(f, ch);
      return kGmKept;
    }
  }
  return kGmKept;
}

void gm_bytes(GmFrontEnd& f, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = bytes[i];
    if (b >= 0xf8) continue;  // realtime bytes may come between any two others
    if ((b & 0x80) != 0) {
      // A system message ends running status; its data bytes go nowhere.
      f.status = b < 0xf0 ? b : 0;
      f.have = 0;
      continue;
    }
    if (f.status == 0) continue;
    f.data[f.have++] = b;
    const int kind = f.status & 0xf0;
    const int needed = kind == 0xc0 || kind == 0xd0 ? 1 : 2;
    if (f.have < needed) continue;
    f.have = 0;
    gm_message(f, f.status, f.data[0], needed == 2 ? f.data[1] : 0);
  }
}

void gm_group_init(GmGroup& g, SynthEngine* engine) {
  g.engine = engine;
  std::fill(&g.program[0], &g.program[0] + kChannels, int16_t{-1});
  std::fill(&g.control[0][0], &g.control[0][0] + kChannels * 7, int16_t{-1});
  g.notes = 0;
  g.pending = 0;
}

void gm_group_sink(void* context, uint8_t status, uint8_t a, uint8_t b) {
  GmGroup& g = *static_cast<GmGroup*>(context);
  const int ch = status & 0x0f;
  switch (status & 0xf0) {
    case 0xc0:
      g.program[ch] = a;
      break;
    case 0xb0:
      if (a >= 1 && a <= 7) g.control[ch][a - 1] = b;
      break;
    case 0x90:
      if (g.notes == kGmGroupNotes) gm_group_flush(g);
      g.note[g.notes][0] = static_cast<uint8_t>(ch);
      g.note[g.notes][1] = a;
      g.note[g.notes][2] = b;
      ++g.notes;
      break;
    default:
      return;
  }
  ++g.pending;
}

void gm_group_flush(GmGroup& g) {
  if (g.pending == 0) return;
  size_t n = 0;
  for (int ch = 0; ch < kChannels; ++ch) {
    if (g.program[ch] >= 0) {
      g.bytes[n++] = static_cast<uint8_t>(0xc0 | ch);
      g.bytes[n++] = static_cast<uint8_t>(g.program[ch]);
    }
    for (int c = 0; c < 7; ++c) {
      if (g.control[ch][c] < 0) continue;
      g.bytes[n++] = static_cast<uint8_t>(0xb0 | ch);
      g.bytes[n++] = static_cast<uint8_t>(c + 1);
      g.bytes[n++] = static_cast<uint8_t>(g.control[ch][c]);
    }
    for (int i = 0; i < g.notes; ++i) {
      if (g.note[i][0] != ch) continue;
      g.bytes[n++] = static_cast<uint8_t>(0x90 | ch);
      g.bytes[n++] = g.note[i][1];
      g.bytes[n++] = g.note[i][2];
    }
  }
  g.bytes[n] = kMidiEnd;
  synth_process_midi(*g.engine, g.bytes);
  gm_group_init(g, g.engine);
}

}  // namespace pel
