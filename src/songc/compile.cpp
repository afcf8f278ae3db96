#include "songc/compile.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include "player/song.h"
#include "player/song_writer.h"
#include "songc/params.h"

namespace pel {

namespace {

constexpr uint64_t kLastTick = 0xfffffffe;  // the sequencer's 0xffffffff means "none"
constexpr uint64_t kDeltaLimit = uint64_t{1} << 24;

struct TimeSignature {
  uint64_t tick;
  uint32_t numerator;
  uint32_t denominator;
};

// Says where a tick lies in bars and beats, for messages.
struct TickNamer {
  uint32_t division;
  std::vector<TimeSignature> signatures;

  std::string operator()(uint64_t tick) const {
    uint64_t bar = 0, from = 0;
    uint32_t numerator = 4, denominator = 4;
    for (const TimeSignature& s : signatures) {
      if (s.tick > tick) break;
      const uint64_t per_bar = uint64_t{division} * 4 * numerator / denominator;
      if (per_bar != 0) bar += (s.tick - from + per_bar - 1) / per_bar;
      from = s.tick;
      numerator = s.numerator;
      denominator = s.denominator;
    }
    const uint64_t per_beat = std::max<uint64_t>(1, uint64_t{division} * 4 / denominator);
    const uint64_t beats = (tick - from) / per_beat;
    return "tick " + std::to_string(tick) + " (bar " + std::to_string(bar + beats / numerator + 1) +
           ", beat " + std::to_string(beats % numerator + 1) + ")";
  }
};

const char* stream_name(int kind) {
  static const char* const kNames[kStreamsPerChannel] = {
      "notes", "program changes", "pitch bends", "controller 1", "controller 2",
      "controller 3", "controller 4", "controller 5", "controller 6", "controller 7"};
  return kNames[kind];
}

// One warning per kind of dropped event, with how many there were and where the first was.
struct DropLog {
  struct Entry {
    std::string what;
    std::string why;
    std::string first;
    uint64_t count;
  };
  std::map<std::string, Entry> entries;
  std::vector<std::string> order;

  void add(const std::string& what, const std::string& why, const std::string& where) {
    auto it = entries.find(what);
    if (it == entries.end()) {
      entries[what] = {what, why, where, 1};
      order.push_back(what);
    } else {
      ++it->second.count;
    }
  }
  void report(const std::string& file, std::vector<std::string>* warnings) const {
    for (const std::string& key : order) {
      const Entry& e = entries.at(key);
      warnings->push_back(file + ": warning: " + std::to_string(e.count) + " " + e.what +
                          (e.count == 1 ? " event" : " events") + " dropped, the first at " + e.first +
                          ": " + e.why);
    }
  }
};

// The bytes of the largest MidiBuffer the sequencer writes for one tick, given
// how many events each stream has there. Non-note streams send one event per
// buffer, so a tick with repeated controller values takes several buffers; all
// its notes go into the first.
int largest_buffer(const std::array<std::array<uint32_t, kStreamsPerChannel>, kChannels>& counts) {
  uint32_t calls = 1;
  for (const auto& ch : counts) {
    for (int kind = 1; kind < kStreamsPerChannel; ++kind) calls = std::max(calls, ch[kind]);
  }
  int largest = 0;
  for (uint32_t call = 0; call < calls; ++call) {
    int bytes = 1;  // end marker
    int last_status = -1;
    auto emit = [&](int status, int data_bytes) {
      if (status != last_status) ++bytes;
      last_status = status;
      bytes += data_bytes;
    };
    for (int ch = 0; ch < kChannels; ++ch) {
      const auto& c = counts[ch];
      if (call < c[kProgramStream]) emit(0xc0 + ch, 1);
      for (int k = 0; k < kControllers; ++k) {
        if (call < c[kControllerStream + k]) emit(0xb0 + ch, 2);
      }
      if (call < c[kPitchBendStream]) emit(0xe0 + ch, 2);
      if (call == 0) {
        for (uint32_t n = 0; n < c[kNoteStream]; ++n) emit(0x90 + ch, 2);
      }
    }
    largest = std::max(largest, bytes);
  }
  return largest;
}

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Decoded events of one stream: absolute ticks and accumulated data values.
std::vector<StreamEvent> decode_stream(const StreamRef& s, int data_planes) {
  std::vector<StreamEvent> events;
  if (s.data == nullptr) return events;
  uint32_t tick = 0;
  uint8_t values[2] = {0, 0};
  for (uint32_t i = 0; i < s.count; ++i) {
    tick += s.data[i] | s.data[s.count + i] << 8 | s.data[2 * s.count + i] << 16;
    StreamEvent e{tick, {0, 0}};
    for (int k = 0; k < data_planes; ++k) {
      values[k] = static_cast<uint8_t>(values[k] + s.data[(kDeltaPlanes + k) * s.count + i]);
      e.data[k] = values[k];
    }
    events.push_back(e);
  }
  return events;
}

std::string note_name(int note) {
  static const char* const kNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  return std::string(kNames[note % 12]) + std::to_string(note / 12 - 1);
}

}  // namespace

bool compile_song(const Smf& smf, const Patch& patch, const std::string& midi_name,
                  std::vector<uint8_t>* image, std::vector<std::string>* warnings, std::string* error) {
  auto fail = [&](const std::string& what) {
    *error = midi_name + ": " + what;
    return false;
  };
  TickNamer where{smf.division, {}};
  for (const SmfEvent& e : smf.events) {
    if (e.status == kSmfMeta && e.data[0] == kMetaTimeSignature && e.meta[1] < 8) {
      where.signatures.push_back({e.tick, std::max<uint32_t>(1, e.meta[0]), 1u << e.meta[1]});
    }
  }
  auto at = [&](const SmfEvent& e) {
    return where(e.tick) + " in track " + std::to_string(e.track) + " (byte " + std::to_string(e.offset) + ")";
  };

  SongBuilder b;
  b.time_division = smf.division;
  b.globals = patch.globals;
  for (const PatchProgram& p : patch.programs) b.programs.push_back(p.def);
  b.texts = patch.texts;
  DropLog dropped;

  // The tempo map: every tick that changes the tempo or the time signature
  // becomes one global event holding both as they stand after that tick.
  uint32_t tempo = 500000;
  uint8_t numerator = 4, denominator = 4, third = 8;
  for (const SmfEvent& e : smf.events) {
    if (e.tick > kLastTick) return fail("an event at tick " + std::to_string(e.tick) + " lies beyond the last tick the player can reach");
    if (e.status != kSmfMeta) continue;
    const uint8_t type = e.data[0];
    if (type == kMetaTempo) {
      tempo = static_cast<uint32_t>(e.meta[0]) << 16 | e.meta[1] << 8 | e.meta[2];
      if (tempo == 0) return fail("a tempo of 0 microseconds per quarter note at " + at(e));
      if (tempo > kMaxTempo) {
        return fail("a tempo of " + std::to_string(tempo) + " microseconds per quarter note at " + at(e) +
                    " is slower than the player can time (at most " + std::to_string(kMaxTempo) + ")");
      }
    } else if (type == kMetaTimeSignature) {
      if (e.meta[1] > 7) return fail("a time signature denominator of 2^" + std::to_string(e.meta[1]) + " at " + at(e) + " cannot be stored");
      numerator = e.meta[0];
      denominator = static_cast<uint8_t>(1u << e.meta[1]);
      third = e.meta[3];
    } else {
      dropped.add(std::string(smf_meta_name(type)) + " meta", "the song image keeps only tempo and time signatures", at(e));
      continue;
    }
    if (!b.tempo.empty() && b.tempo.back().tick == e.tick) b.tempo.pop_back();
    song_tempo(b, static_cast<uint32_t>(e.tick), tempo, numerator, denominator, third);
  }

  // Channel events, merged from all tracks.
  for (const SmfEvent& e : smf.events) {
    if (e.status == kSmfMeta) continue;
    if (e.status == kSmfSysex) {
      dropped.add("system exclusive", "the synthesizer takes no system exclusive messages", at(e));
      continue;
    }
    const int ch = e.status & 0x0f;
    const uint32_t tick = static_cast<uint32_t>(e.tick);
    switch (e.status & 0xf0) {
      case 0x80:
        song_note(b, ch, tick, e.data[0], 0);
        break;
      case 0x90:
        song_note(b, ch, tick, e.data[0], e.data[1]);
        break;
      case 0xa0:
        dropped.add("polyphonic key pressure", "the song image has no stream for it", at(e));
        break;
      case 0xb0:
        if (e.data[0] >= 1 && e.data[0] <= kControllers) {
          song_controller(b, ch, tick, e.data[0], e.data[1]);
        } else {
          dropped.add("controller " + std::to_string(e.data[0]), "the song image stores controllers 1 to 7 only", at(e));
        }
        break;
      case 0xc0:
        if (e.data[0] >= patch.programs.size()) {
          const size_t count = patch.programs.size();
          const std::string defined =
              count == 0 ? "no programs" : std::to_string(count) + " programs (0.." + std::to_string(count - 1) + ")";
          return fail("channel " + std::to_string(ch + 1) + " changes to program " + std::to_string(e.data[0]) +
                      " at " + at(e) + ", but the patch text defines " + defined);
        }
        song_program(b, ch, tick, e.data[0]);
        break;
      case 0xd0:
        dropped.add("channel pressure", "the song image has no stream for it", at(e));
        break;
      case 0xe0:
        song_pitch_bend(b, ch, tick, e.data[0], e.data[1]);
        break;
    }
  }

  for (int ch = 0; ch < kChannels; ++ch) {
    auto& streams = b.streams[ch];
    const std::string channel = "channel " + std::to_string(ch + 1);
    uint64_t first_tick = UINT64_MAX, events = 0;
    for (const auto& s : streams) {
      events += s.size();
      if (!s.empty()) first_tick = std::min<uint64_t>(first_tick, s.front().tick);
    }
    if (streams[kNoteStream].empty()) {
      if (events != 0) {
        warnings->push_back(midi_name + ": warning: " + channel + " has no notes, so its " + std::to_string(events) +
                            " other events are dropped: the song image keeps a channel's events only with its notes");
        for (auto& s : streams) s.clear();
      }
      continue;
    }
    const int assigned = patch.channel_program[ch];
    if (assigned >= 0) {
      // The channel's program goes first, so that events of the MIDI file at tick 0
      // (a program change of its own, or controllers, which a program change resets) follow it.
      streams[kProgramStream].insert(streams[kProgramStream].begin(), StreamEvent{0, {static_cast<uint8_t>(assigned), 0}});
    } else if (streams[kProgramStream].empty() || streams[kProgramStream].front().tick > first_tick) {
      return fail(channel + " has events from " + where(first_tick) +
                  " but no program to play them: assign it one in the patch's [channels] section "
                  "or give it a program change before its first event");
    }
  }

  // Deltas are 24-bit.
  for (int ch = 0; ch < kChannels; ++ch) {
    for (int kind = 0; kind < kStreamsPerChannel; ++kind) {
      uint64_t previous = 0;
      for (const StreamEvent& e : b.streams[ch][kind]) {
        if (e.tick - previous >= kDeltaLimit) {
          return fail("channel " + std::to_string(ch + 1) + ": " + stream_name(kind) + " at " + where(e.tick) +
                      " come " + std::to_string(e.tick - previous) + " ticks after the one before (or the start); "
                      "the song image stores gaps below 16777216 ticks");
        }
        previous = e.tick;
      }
    }
  }
  {
    uint64_t previous = 0;
    for (const TempoEvent& e : b.tempo) {
      if (e.tick - previous >= kDeltaLimit) {
        return fail("the tempo map change at " + where(e.tick) + " comes " + std::to_string(e.tick - previous) +
                    " ticks after the one before; the song image stores gaps below 16777216 ticks");
      }
      previous = e.tick;
    }
  }

  // Every tick's messages must fit the engine's MIDI buffer.
  {
    struct Due {
      uint32_t tick;
      uint8_t channel;
      uint8_t kind;
    };
    std::vector<Due> due;
    for (int ch = 0; ch < kChannels; ++ch) {
      for (int kind = 0; kind < kStreamsPerChannel; ++kind) {
        for (const StreamEvent& e : b.streams[ch][kind]) {
          due.push_back({e.tick, static_cast<uint8_t>(ch), static_cast<uint8_t>(kind)});
        }
      }
    }
    std::stable_sort(due.begin(), due.end(), [](const Due& x, const Due& y) { return x.tick < y.tick; });
    for (size_t i = 0; i < due.size();) {
      std::array<std::array<uint32_t, kStreamsPerChannel>, kChannels> counts{};
      size_t j = i;
      for (; j < due.size() && due[j].tick == due[i].tick; ++j) ++counts[due[j].channel][due[j].kind];
      const int bytes = largest_buffer(counts);
      if (bytes > kMidiBufferBytes) {
        return fail("the messages at " + where(due[i].tick) + " take " + std::to_string(bytes) +
                    " bytes, more than the engine's " + std::to_string(kMidiBufferBytes) +
                    "-byte MIDI buffer holds for one tick; spread the events over more ticks");
      }
      i = j;
    }
  }

  uint64_t last = smf.end_tick;
  for (const auto& ch : b.streams) {
    for (const auto& s : ch) {
      if (!s.empty()) last = std::max<uint64_t>(last, s.back().tick);
    }
  }
  if (!b.tempo.empty()) last = std::max<uint64_t>(last, b.tempo.back().tick);
  if (last > kLastTick) return fail("the song ends beyond the last tick the player can reach");
  b.song_length = static_cast<uint32_t>(last);

  dropped.report(midi_name, warnings);
  std::string why;
  if (!song_write(b, image, &why)) return fail(why);
  if (!song_check(image->data(), image->size(), &why)) return fail("the image fails the player's checks: " + why);
  return true;
}

bool compile_midi(const uint8_t* midi, size_t size, const std::string& midi_name, const std::string* patch_text,
                  const std::string& patch_name, const CompileOptions& options, std::vector<uint8_t>* image,
                  std::vector<std::string>* warnings, std::string* error) {
  if (patch_text == nullptr) {
    *error = midi_name + ": the factory bank is not built in yet; give a patch text";
    return false;
  }
  Patch patch;
  if (!patch_parse(*patch_text, patch_name, &patch, error)) return false;
  Smf smf;
  if (!smf_parse(midi, size, &smf, error)) {
    *error = midi_name + ": " + *error;
    return false;
  }
  std::vector<std::string> found;
  const bool ok = compile_song(smf, patch, midi_name, image, &found, error);
  if (!options.quiet) warnings->insert(warnings->end(), found.begin(), found.end());
  return ok;
}

bool patch_from_image(const uint8_t* image, size_t size, Patch* out, std::string* error) {
  SongLayout layout{};
  if (!song_check(image, size, error)) return false;
  if (song_parse(image, layout) == 0) {
    *error = "the image does not parse";
    return false;
  }
  Patch patch = patch_defaults();
  const uint32_t globals = std::min<uint32_t>(layout.global_params_size, kPatchGlobalParams);
  std::fill(patch.globals.begin(), patch.globals.end(), 0);
  std::copy(layout.global_params, layout.global_params + globals, patch.globals.begin());
  if (!patch_programs_from_bank(layout.program_bank, layout.program_bank_size, &patch.programs, error)) {
    return false;
  }
  for (int ch = 0; ch < kChannels; ++ch) {
    if (layout.channels[ch][kNoteStream].count == 0) continue;
    const std::vector<StreamEvent> changes = decode_stream(layout.channels[ch][kProgramStream], 1);
    if (!changes.empty() && changes.front().tick == 0 && (changes.front().data[0] & 0x7f) < patch.programs.size()) {
      patch.channel_program[ch] = changes.front().data[0] & 0x7f;
    }
  }
  if (layout.speech_block != nullptr) {
    const uint32_t count = std::min<uint32_t>(read_u32(layout.speech_block), kSpeechTextSlots);
    for (uint32_t i = 0; i < count; ++i) patch.texts.push_back(layout.speech_texts[i]);
  }
  *out = std::move(patch);
  return true;
}

bool song_dump(const uint8_t* image, size_t size, std::string* out, std::string* error) {
  Patch patch;
  if (!patch_from_image(image, size, &patch, error)) return false;
  SongLayout layout{};
  song_parse(image, layout);
  std::string s;
  char line[160];
  s += "# Song image, " + std::to_string(size) + " bytes\n";
  s += "# time division " + std::to_string(layout.time_division) + " ticks per quarter note, song length " +
       std::to_string(layout.song_length) + " ticks\n";
  s += "# tempo map, " + std::to_string(layout.global_event_count) + " events:\n";
  {
    const uint32_t g = layout.global_event_count;
    const uint8_t* t = layout.global_track;
    uint32_t tick = 0;
    for (uint32_t i = 0; i < g; ++i) {
      tick += t[i] | t[g + i] << 8 | t[2 * g + i] << 16;
      const uint32_t us = read_u32(t + 3 * g + 4 * i);
      std::snprintf(line, sizeof line, "#   tick %u: %u us per quarter (%.2f bpm), %u/%u, %u\n", tick, us,
                    us != 0 ? 60e6 / us : 0.0, t[7 * g + i], t[8 * g + i], t[9 * g + i]);
      s += line;
    }
  }
  s += "# channels:\n";
  for (int ch = 0; ch < kChannels; ++ch) {
    const StreamRef* streams = layout.channels[ch];
    if (streams[kNoteStream].count == 0) {
      s += "#   channel " + std::to_string(ch + 1) + ": no events\n";
      continue;
    }
    s += "#   channel " + std::to_string(ch + 1) + ":";
    for (int kind = 0; kind < kStreamsPerChannel; ++kind) {
      if (streams[kind].count != 0) s += " " + std::to_string(streams[kind].count) + " " + stream_name(kind) + ",";
    }
    s.back() = '\n';
    const std::vector<StreamEvent> notes = decode_stream(streams[kNoteStream], 2);
    s += "#     first notes:";
    for (size_t i = 0; i < notes.size() && i < 6; ++i) {
      s += " " + std::to_string(notes[i].tick) + ":" + note_name(notes[i].data[0] & 0x7f) + "/" +
           std::to_string(notes[i].data[1]);
    }
    s += "\n";
    const std::vector<StreamEvent> changes = decode_stream(streams[kProgramStream], 1);
    if (!changes.empty()) {
      s += "#     program changes:";
      for (size_t i = 0; i < changes.size() && i < 6; ++i) {
        s += " " + std::to_string(changes[i].tick) + ":" + std::to_string(changes[i].data[0]);
      }
      s += "\n";
    }
  }
  if (layout.global_params_size != kPatchGlobalParams) {
    s += "# the global parameter block holds " + std::to_string(layout.global_params_size) +
         " bytes; the 22 the engine reads follow\n";
  }
  s += "\n";
  s += patch_print(patch);
  *out = std::move(s);
  return true;
}

}  // namespace pel
