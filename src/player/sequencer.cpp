#include "player/sequencer.h"

#include "engine/synth.h"

namespace pel {

namespace {

inline constexpr int kNoStatus = -1;

// What one seq_tick call writes to and where it has got to.
struct Writer {
  Sequencer& seq;
  const SongLayout& song;
  SynthEngine& engine;
  uint32_t pos;
  int last_status;
};

// Appends one message, leaving out a status equal to the last one. A tick whose
// messages do not fit is split: the full buffer goes to the engine at once and
// the rest follows in a fresh buffer, so nothing is dropped and every message
// still arrives at the tick's sample position.
void put_message(Writer& w, uint8_t status, const uint8_t* data, int data_bytes) {
  uint8_t* bytes = w.seq.midi.bytes;
  uint32_t length = data_bytes + (status != w.last_status ? 1 : 0);
  if (w.pos + length + 1 > kMidiBufferSize) {
    bytes[w.pos] = kMidiEnd;
    synth_process_midi(w.engine, bytes);
    w.pos = 0;
    w.last_status = kNoStatus;
    length = data_bytes + 1;
  }
  if (status != w.last_status) {
    bytes[w.pos++] = status;
    w.last_status = status;
  }
  for (int k = 0; k < data_bytes; ++k) bytes[w.pos++] = data[k];
}

// Emits the cursor's next event: accumulates its data planes, writes the
// message (a controller message carries its number first) and moves on.
void emit(Writer& w, StreamCursor& c, uint32_t count, int kind, uint8_t status, uint8_t controller) {
  uint8_t data[3];
  int n = 0;
  if (controller != 0) data[n++] = controller;
  for (int k = 0; k < kStreamDataBytes[kind]; ++k) {
    const uint8_t stored = c.read_pos[(kDeltaPlanes + k) * static_cast<size_t>(count)];
    c.last_values[k] = static_cast<uint8_t>(c.last_values[k] + stored);
    data[n++] = c.last_values[k];
  }
  put_message(w, status, data, n);
  ++c.read_pos;
  ++c.events_done;
  if (c.events_done < count) c.next_tick = w.seq.current_tick + read_delta(c.read_pos, count);
}

// One event of a stream that is limited to one event per tick.
void serve_once(Writer& w, int ch, int kind, uint8_t status, uint8_t controller) {
  StreamCursor& c = w.seq.cursors[ch][kind];
  const uint32_t count = w.song.channels[ch][kind].count;
  if (c.events_done < count && c.next_tick == w.seq.current_tick) {
    emit(w, c, count, kind, status, controller);
  }
  if (c.events_done < count && c.next_tick < w.seq.next_event_tick) {
    w.seq.next_event_tick = c.next_tick;
  }
}

}  // namespace

void seq_rewind(Sequencer& s, const SongLayout& song, SynthEngine& engine) {
  s.current_tick = 0;
  s.ended = 0;
  s.next_event_tick = kNoTick;
  s.global_index = 0;
  if (song.global_event_count != 0) {
    s.global_next_tick = read_delta(song.global_track, song.global_event_count);
    s.next_event_tick = s.global_next_tick;
  }
  for (int ch = 0; ch < kChannels; ++ch) {
    if (song.channels[ch][kNoteStream].count == 0) continue;
    for (int kind = 0; kind < kStreamsPerChannel; ++kind) {
      const StreamRef& stream = song.channels[ch][kind];
      StreamCursor& c = s.cursors[ch][kind];
      c.read_pos = stream.data;
      c.events_done = 0;
      c.last_values[0] = c.last_values[1] = 0;
      if (stream.count != 0) {
        c.next_tick = read_delta(stream.data, stream.count);
        if (c.next_tick < s.next_event_tick) s.next_event_tick = c.next_tick;
      }
    }
  }
  s.tempo_factor = kDefaultTempoFactor;
  s.sig_numerator = 4;
  s.sig_denominator = 4;
  s.sig_third = 8;

  synth_init(engine, song.program_bank, kReferenceRate, song.program_bank_size);
  synth_set_globals(engine, song_globals(song));
  synth_set_kit(engine, song.kit);
  speech_set_texts(engine, song.speech_texts);
}

int seq_tick(Sequencer& s, const SongLayout& song, SynthEngine& engine) {
  if (s.ended != 0) return 0;
  s.current_tick = s.next_event_tick;
  s.next_event_tick = kNoTick;
  Writer w{s, song, engine, 0, kNoStatus};

  const uint32_t events = song.global_event_count;
  if (s.global_index < events && s.global_next_tick == s.current_tick) {
    const uint8_t* track = song.global_track;
    const uint32_t i = s.global_index;
    s.tempo_factor = read_u32le(track + kGlobalTempoPlane * static_cast<size_t>(events) + 4 * static_cast<size_t>(i)) * 441u;
    s.sig_numerator = track[kGlobalNumeratorPlane * static_cast<size_t>(events) + i];
    s.sig_denominator = track[kGlobalDenominatorPlane * static_cast<size_t>(events) + i];
    s.sig_third = track[kGlobalThirdPlane * static_cast<size_t>(events) + i];
    ++s.global_index;
    if (s.global_index < events) {
      s.global_next_tick = s.current_tick + read_delta(track + s.global_index, events);
    }
  }
  if (s.global_index < events) s.next_event_tick = s.global_next_tick;

  for (int ch = 0; ch < kChannels; ++ch) {
    const uint32_t notes = song.channels[ch][kNoteStream].count;
    if (notes == 0) continue;
    serve_once(w, ch, kProgramStream, static_cast<uint8_t>(0xc0 + ch), 0);
    for (int c = 1; c <= kControllers; ++c) {
      serve_once(w, ch, kControllerStream + c - 1, static_cast<uint8_t>(0xb0 + ch),
                 static_cast<uint8_t>(c));
    }
    serve_once(w, ch, kPitchBendStream, static_cast<uint8_t>(0xe0 + ch), 0);
    StreamCursor& n = s.cursors[ch][kNoteStream];
    while (n.events_done < notes && n.next_tick == s.current_tick) {
      emit(w, n, notes, kNoteStream, static_cast<uint8_t>(0x90 + ch), 0);
    }
    if (n.events_done < notes && n.next_tick < s.next_event_tick) s.next_event_tick = n.next_tick;
  }

  s.midi.bytes[w.pos] = kMidiEnd;
  synth_process_midi(engine, s.midi.bytes);
  if (s.next_event_tick != kNoTick) return 1;
  s.ended = 1;
  return 0;
}

}  // namespace pel
