/*
 * Collects a song's events in a SongBuilder and turns them into the byte image described in
 * format.h. The song_ calls that add something only append to the builder, so events may arrive in
 * any tick order. song_write then sorts copies of each stream, converts ticks to deltas and emits
 * the header, global track, channel tracks and three trailing blocks in the fixed order of the
 * image. It leaves the builder unchanged, so more can be added and the song written again.
 */
#include "host/song_writer.h"

#include <algorithm>

namespace pel {

namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 4);
  write_u32le(out.data() + out.size() - 4, v);
}

// Overwrites a word already in out, which must hold at least at + 4 bytes.
void set_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) { write_u32le(out.data() + at, v); }

// channel and kind index the arrays unchecked, so callers must keep both in range. For kinds with
// one data plane d1 is never written to the image.
void add_event(SongBuilder& b, int channel, int kind, uint32_t tick, uint8_t d0, uint8_t d1) {
  b.streams[channel][kind].push_back({tick, {d0, d1}});
}

// Deltas of events sorted by tick; false when one does not fit 24 bits.
bool deltas(const std::vector<uint32_t>& ticks, std::vector<uint32_t>& out) {
  out.clear();
  uint32_t previous = 0;
  for (uint32_t tick : ticks) {
    // The first delta counts from tick 0: ticks 96, 480, 480 give 96, 384, 0.
    const uint32_t d = tick - previous;
    if (d > kMaxDelta) return false;
    out.push_back(d);
    previous = tick;
  }
  return true;
}

// Deltas 1 and 0x1234 become the bytes 01 34, 00 12, 00 00.
void put_delta_planes(std::vector<uint8_t>& out, const std::vector<uint32_t>& d) {
  for (int plane = 0; plane < kDeltaPlanes; ++plane) {
    for (uint32_t v : d) out.push_back(static_cast<uint8_t>(v >> (8 * plane)));
  }
}

}  // namespace

void song_tempo(SongBuilder& b, uint32_t tick, uint32_t us_per_quarter, uint8_t numerator,
                uint8_t denominator, uint8_t third) {
  b.tempo.push_back({tick, us_per_quarter, numerator, denominator, third});
}

void song_note(SongBuilder& b, int channel, uint32_t tick, uint8_t note, uint8_t velocity) {
  add_event(b, channel, kNoteStream, tick, note, velocity);
}

void song_note_span(SongBuilder& b, int channel, uint32_t tick, uint32_t length, uint8_t note,
                    uint8_t velocity) {
  song_note(b, channel, tick, note, velocity);
  // The note's end is a second note event with velocity 0. At length 0 both share a tick, and the
  // stable sort in song_write keeps the end last.
  song_note(b, channel, tick + length, note, 0);
}

void song_program(SongBuilder& b, int channel, uint32_t tick, uint8_t program) {
  add_event(b, channel, kProgramStream, tick, program, 0);
}

void song_pitch_bend(SongBuilder& b, int channel, uint32_t tick, uint8_t first, uint8_t second) {
  add_event(b, channel, kPitchBendStream, tick, first, second);
}

void song_controller(SongBuilder& b, int channel, uint32_t tick, int number, uint8_t value) {
  // number must be 1 to 7, which selects streams 3 to 9.
  add_event(b, channel, kControllerStream + number - 1, tick, value, 0);
}

int song_add_program(SongBuilder& b, const ProgramDef& program) {
  b.programs.push_back(program);
  return static_cast<int>(b.programs.size()) - 1;
}

int song_add_text(SongBuilder& b, const std::string& text) {
  b.texts.push_back(text);
  return static_cast<int>(b.texts.size()) - 1;
}

std::vector<uint8_t> song_bank_bytes(const std::vector<ProgramDef>& programs) {
  std::vector<uint8_t> bank(kBankEntryBytes * programs.size(), 0);
  for (size_t p = 0; p < programs.size(); ++p) {
    // The table is allocated up front, so the current size is where the next body starts. With two
    // programs the first offset is 8; a body of 85 parameter bytes and one route takes 89, putting
    // the second at 97.
    set_u32(bank, kBankEntryBytes * p, static_cast<uint32_t>(bank.size()));
    const ProgramDef& program = programs[p];
    bank.insert(bank.end(), program.params.begin(), program.params.end());
    bank.push_back(static_cast<uint8_t>(program.routes.size()));
    for (const ModRouteDef& route : program.routes) {
      bank.push_back(route.source);
      bank.push_back(route.amount);
      bank.push_back(route.destination);
    }
  }
  return bank;
}

// The image is assigned only at the end, so a failure leaves the caller's vector as it was. error
// may be null.
bool song_write(const SongBuilder& b, std::vector<uint8_t>* image, std::string* error) {
  auto fail = [error](const std::string& what) {
    if (error != nullptr) *error = what;
    return false;
  };
  std::vector<uint8_t> out;
  std::vector<uint32_t> ticks;
  std::vector<uint32_t> d;
  uint32_t last_tick = 0;

  std::vector<TempoEvent> tempo = b.tempo;
  // Stable, so events on the same tick keep the order in which they were added.
  std::stable_sort(tempo.begin(), tempo.end(),
                   [](const TempoEvent& x, const TempoEvent& y) { return x.tick < y.tick; });
  ticks.clear();
  for (const TempoEvent& e : tempo) ticks.push_back(e.tick);
  if (!deltas(ticks, d)) return fail("a tempo event is more than 16777215 ticks after the one before");
  if (!tempo.empty()) last_tick = tempo.back().tick;

  put_u32(out, b.time_division);
  const size_t length_at = out.size();
  // Placeholder: the last tick is known only once every channel has been written.
  put_u32(out, 0);
  put_u32(out, static_cast<uint32_t>(tempo.size()));
  put_delta_planes(out, d);
  for (const TempoEvent& e : tempo) put_u32(out, e.us_per_quarter);
  for (const TempoEvent& e : tempo) out.push_back(e.numerator);
  for (const TempoEvent& e : tempo) out.push_back(e.denominator);
  for (const TempoEvent& e : tempo) out.push_back(e.third);

  for (int ch = 0; ch < kChannels; ++ch) {
    // A zero note count ends the track, leaving no place for other streams, so their events are
    // refused rather than dropped.
    if (b.streams[ch][kNoteStream].empty()) {
      for (int kind = 1; kind < kStreamsPerChannel; ++kind) {
        if (!b.streams[ch][kind].empty()) {
          return fail("channel " + std::to_string(ch + 1) + " has events but no notes");
        }
      }
      put_u32(out, 0);
      continue;
    }
    for (int kind = 0; kind < kStreamsPerChannel; ++kind) {
      std::vector<StreamEvent> events = b.streams[ch][kind];
      std::stable_sort(events.begin(), events.end(),
                       [](const StreamEvent& x, const StreamEvent& y) { return x.tick < y.tick; });
      ticks.clear();
      for (const StreamEvent& e : events) ticks.push_back(e.tick);
      if (!deltas(ticks, d)) {
        return fail("channel " + std::to_string(ch + 1) +
                    " has an event more than 16777215 ticks after the one before");
      }
      if (!events.empty()) last_tick = std::max(last_tick, events.back().tick);
      put_u32(out, static_cast<uint32_t>(events.size()));
      put_delta_planes(out, d);
      // Data bytes are stored as differences from the previous event's value.
      for (int plane = 0; plane < kStreamDataBytes[kind]; ++plane) {
        uint8_t previous = 0;
        for (const StreamEvent& e : events) {
          // Wraps modulo 256: values 60, 64, 62 are stored as 60, 4, 254.
          out.push_back(static_cast<uint8_t>(e.data[plane] - previous));
          previous = e.data[plane];
        }
      }
    }
  }
  // An explicit length wins, even one of 0.
  set_u32(out, length_at, b.song_length.value_or(last_tick));

  put_u32(out, static_cast<uint32_t>(b.globals.size()));
  out.insert(out.end(), b.globals.begin(), b.globals.end());

  // A raw bank is copied as given and the programs are ignored.
  const std::vector<uint8_t> bank = b.raw_bank ? *b.raw_bank : song_bank_bytes(b.programs);
  put_u32(out, static_cast<uint32_t>(bank.size()));
  out.insert(out.end(), bank.begin(), bank.end());

  std::vector<uint8_t> speech;
  if (b.raw_speech_block) {
    speech = *b.raw_speech_block;
  } else if (!b.texts.empty()) {
    put_u32(speech, static_cast<uint32_t>(b.texts.size()));
    // Offsets start past the count and table: "ab" and "c" get 12 and 15.
    size_t offset = 4 + 4 * b.texts.size();
    for (const std::string& text : b.texts) {
      put_u32(speech, static_cast<uint32_t>(offset));
      offset += text.size() + 1;
    }
    for (const std::string& text : b.texts) {
      speech.insert(speech.end(), text.begin(), text.end());
      speech.push_back(0);
    }
  }
  put_u32(out, static_cast<uint32_t>(speech.size()));
  out.insert(out.end(), speech.begin(), speech.end());

  *image = std::move(out);
  return true;
}

}  // namespace pel
