#include "songc/compile.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "host/song_writer.h"
#include "player/song.h"
#include "songc/bars.h"
#include "songc/factory.h"
#include "songc/gm_drums.h"
#include "songc/params.h"

namespace pel {

namespace {

constexpr uint64_t kLastTick = 0xfffffffe;  // the sequencer's 0xffffffff means "none"
constexpr uint64_t kDeltaLimit = uint64_t{kMaxDelta} + 1;
constexpr int kDrumChannel = 9;     // MIDI channel 10
constexpr int kSpeechChannel = 15;  // MIDI channel 16

const char* stream_name(int kind) {
  static const char* const kNames[kStreamsPerChannel] = {
      "notes", "program changes", "pitch bends", "controller 1", "controller 2",
      "controller 3", "controller 4", "controller 5", "controller 6", "controller 7"};
  return kNames[kind];
}
std::vector<StreamEvent> decode_stream(const StreamRef& s, int data_planes) {
  std::vector<StreamEvent> events;
  if (s.data == nullptr) return events;
  uint32_t tick = 0;
  uint8_t values[2] = {0, 0};
  for (uint32_t i = 0; i < s.count; ++i) {
    tick += read_delta(s.data + i, s.count);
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

// Where an event lies, for messages: bar and beat, track and byte.
std::string event_place(const BarMap& bars, const SmfEvent& e) {
  return bars_name(bars, e.tick) + " in track " + std::to_string(e.track) + " (byte " + std::to_string(e.offset) + ")";
}

// One warning per kind of dropped event, with how many there were and where the
// first was. The place is named only when the warnings are written, when every
// time signature is known.
struct DropLog {
  struct Entry {
    std::string why;
    SmfEvent first;
    uint64_t count;
  };
  std::map<std::string, Entry> entries;
  std::vector<std::string> order;

  void add(const std::string& what, const char* why, const SmfEvent& e) {
    auto it = entries.find(what);
    if (it == entries.end()) {
      entries[what] = {why, e, 1};
      order.push_back(what);
    } else {
      ++it->second.count;
    }
  }
  void report(const std::string& file, const BarMap& bars, std::vector<std::string>* warnings) const {
    for (const std::string& what : order) {
      const Entry& e = entries.at(what);
      warnings->push_back(file + ": warning: " + std::to_string(e.count) + " " + what +
                          (e.count == 1 ? " event" : " events") + " dropped, the first at " +
                          event_place(bars, e.first) + ": " + e.why);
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

// The events of a MIDI file, read again for every pass: straight from its bytes
// (nothing held per event) or from a file already parsed.
struct EventSource {
  const uint8_t* data = nullptr;
  size_t size = 0;
  const Smf* smf = nullptr;
  SmfReader reader;
  size_t index = 0;

  bool start(std::string* error) {
    index = 0;
    return smf != nullptr || smf_open(data, size, &reader, error);
  }
  int next(SmfEvent* e, std::string* error) {
    if (smf == nullptr) return smf_next(reader, e, error);
    if (index == smf->events.size()) return 0;
    *e = smf->events[index++];
    return 1;
  }
  uint32_t division() const { return smf != nullptr ? smf->division : reader.division; }
  uint64_t end_tick() const { return smf != nullptr ? smf->end_tick : reader.end_tick; }
};

// Program numbers of the factory bank and of a song's own patch alike: a slot
// is the number of a program in the bank the song draws on.
constexpr int kNoSlot = -1;

// What the first pass learns about the file before any event is placed.
struct Scan {
  std::vector<TempoEvent> tempo;
  std::array<bool, kChannels> any_event{};   // channel messages of any kind
  std::array<bool, kChannels> has_notes{};   // note ons or offs
  std::array<uint64_t, kChannels> first_kept{};  // the first event the image keeps (own patches)
  std::array<uint64_t, kChannels> first_program{};
  std::array<std::bitset<128>, kChannels> programs{};  // program changes sent
  std::array<int, kChannels> program_at_start{};  // the last program change at tick 0, or -1
  std::bitset<kDrumGroups> drum_groups;
};

// A channel of the song as the MIDI file sees it, while its events are mapped.
struct SourceState {
  int program;              // slot the channel plays (factory patches)
  uint8_t control[8];       // engine controllers 1..7 as last sent
  uint8_t volume, expression;  // MIDI controllers 7 and 11, folded into controller 7
  bool pedal;
  uint8_t rpn[2];           // selected registered parameter (MSB, LSB); 127 = none
  bool nrpn;
  int bend_cents;           // pitch bend sensitivity
  uint16_t bend;            // the last 14-bit bend
  uint8_t down[128];        // note ons not yet ended
  uint8_t held[128];        // note offs held back by the sustain pedal
};

// One stream of the image as it is counted, then written.
struct StreamState {
  uint32_t count;    // events of the stream: counted by the first pass, fixed in the second
  uint32_t written;  // events written so far (second pass)
  uint32_t last_tick;
  uint8_t last[2];
  uint8_t before[2];  // the values before the last event, to rewrite it in place
  size_t base;        // offset of the stream's first plane in the image
};

class Compiler {
 public:
  Compiler(EventSource& source, const Patch& patch, const std::string& midi_name)
      : source_(source), patch_(patch), name_(midi_name) {}

  bool run(std::vector<uint8_t>* image, std::vector<std::string>* warnings, std::string* error);

 private:
  bool fail(const std::string& what) {
    if (error_.empty()) error_ = name_ + ": " + what;
    return false;
  }
  std::string at(const SmfEvent& e) const { return event_place(bars_, e); }
  std::string where(uint64_t tick) const { return bars_name(bars_, tick); }

  bool scan();
  bool resolve_factory();
  bool plan_channels();
  bool pass(bool write);
  void start_channels();
  void map_event(const SmfEvent& e);
  void map_own(const SmfEvent& e, int ch);
  void map_factory(const SmfEvent& e, int ch);

  // Emission, from a source channel to the channels of the image.
  void note_on(const SmfEvent& e, int ch, uint8_t key, uint8_t velocity);
  void note_off(int ch, uint32_t tick, uint8_t key);
  void release_held(int ch, uint32_t tick);
  void control(int ch, uint32_t tick, int number, uint8_t value);
  void program_change(int ch, uint32_t tick, int slot);
  void put(int target, int kind, uint32_t tick, uint8_t a, uint8_t b = 0);
  void put_key(int ch, uint32_t tick, uint8_t key, uint8_t velocity);
  bool note_control(int ch, uint32_t tick, uint8_t number, uint8_t value);
  bool speech_channel(int ch) const;
  void send(int ch, uint32_t tick, int number, uint8_t value);
  void start_pass(bool write);
  void drop(const std::string& what, const char* why, const SmfEvent& e);
  void end_tick_group();
  uint8_t channel_level(const SourceState& s) const {
    return static_cast<uint8_t>((s.volume * s.expression + 63) / 127);
  }

  EventSource& source_;
  const Patch& patch_;
  const std::string& name_;
  const FactoryBank* bank_ = nullptr;  // set for factory patches
  std::string error_;
  BarMap bars_;
  DropLog dropped_;
  std::vector<std::string> notes_;  // warnings of this compile other than dropped events
  Scan scan_;

  // Factory patches: the program of every slot, which slots the song uses and
  // their numbers in the image.
  std::vector<const ProgramDef*> slot_program_;
  std::vector<int> image_program_;

  // Where each source channel goes: its one channel, or for the drums the
  // channel of each group.
  std::array<int, kChannels> target_{};
  std::array<int, kDrumGroups> group_target_{};
  std::array<std::vector<int>, kChannels> targets_;  // every image channel a source's controllers reach
  bool kit_ = false;
  std::array<int, kChannels> start_slot_{};  // the program each image channel starts with
  std::array<bool, kChannels> carries_notes_{};  // image channels that will hold notes
  std::array<uint64_t, kChannels> silent_events_{};  // events of factory channels without notes
  bool speech_ = false;   // the song has speech texts

  // Pass state.
  bool writing_ = false;
  SourceState state_[kChannels];
  StreamState streams_[kChannels][kStreamsPerChannel];
  std::array<int, kChannels> target_program_{};
  uint8_t* out_ = nullptr;
  // The tick being written and how many events each stream has there.
  uint32_t group_tick_ = 0;
  uint64_t group_events_ = 0;
  std::array<std::array<uint32_t, kStreamsPerChannel>, kChannels> group_counts_{};
};

bool Compiler::scan() {
  SmfEvent e;
  int read;
  bool faulted = false;  // past the first fault only time signatures are taken, for its message
  SmfEvent fault_event{};
  std::string fault_before, fault_after;
  auto fault = [&](const SmfEvent& at_event, const std::string& before, const std::string& after) {
    faulted = true;
    fault_event = at_event;
    fault_before = before;
    fault_after = after;
  };
  uint32_t tempo = 500000;
  uint8_t numerator = 4, denominator = 4, third = 8;
  scan_.first_kept.fill(UINT64_MAX);
  scan_.first_program.fill(UINT64_MAX);
  scan_.program_at_start.fill(-1);
  std::string why;
  while ((read = source_.next(&e, &why)) > 0) {
    if (e.status == kSmfMeta && e.data[0] == kMetaTimeSignature && e.meta[1] < 8) {
      bars_add(bars_, e.tick, std::max<uint32_t>(1, e.meta[0]), 1u << e.meta[1]);
    }
    if (faulted) continue;
    if (e.tick > kLastTick) {
      return fail("an event at tick " + std::to_string(e.tick) + " lies beyond the last tick the player can reach");
    }
    if (e.status == kSmfSysex) continue;
    if (e.status == kSmfMeta) {
      const uint8_t type = e.data[0];
      if (type == kMetaTempo) {
        tempo = static_cast<uint32_t>(e.meta[0]) << 16 | e.meta[1] << 8 | e.meta[2];
        if (tempo == 0) {
          fault(e, "a tempo of 0 microseconds per quarter note at ", "");
          continue;
        }
        if (tempo > kMaxTempo) {
          fault(e, "a tempo of " + std::to_string(tempo) + " microseconds per quarter note at ",
                " is slower than the player can time (at most " + std::to_string(kMaxTempo) + ")");
          continue;
        }
      } else if (type == kMetaTimeSignature) {
        if (e.meta[1] > 7) {
          fault(e, "a time signature denominator of 2^" + std::to_string(e.meta[1]) + " at ", " cannot be stored");
          continue;
        }
        numerator = e.meta[0];
        denominator = static_cast<uint8_t>(1u << e.meta[1]);
        third = e.meta[3];
      } else {
        continue;
      }
      // Every tick that changes the tempo or the time signature becomes one
      // global event holding both as they stand after that tick.
      if (!scan_.tempo.empty() && scan_.tempo.back().tick == e.tick) scan_.tempo.pop_back();
      scan_.tempo.push_back({static_cast<uint32_t>(e.tick), tempo, numerator, denominator, third});
      continue;
    }
    const int ch = e.status & 0x0f;
    const int kind = e.status & 0xf0;
    scan_.any_event[ch] = true;
    const bool note = kind == 0x80 || kind == 0x90;
    if (note) scan_.has_notes[ch] = true;
    if (note || kind == 0xc0 || kind == 0xe0 || (kind == 0xb0 && e.data[0] >= 1 && e.data[0] <= kControllers)) {
      scan_.first_kept[ch] = std::min(scan_.first_kept[ch], e.tick);
    }
    if (kind == 0xc0) {
      scan_.programs[ch].set(e.data[0]);
      if (e.tick == 0) scan_.program_at_start[ch] = e.data[0];
      scan_.first_program[ch] = std::min(scan_.first_program[ch], e.tick);
      if (!patch_.factory && e.data[0] >= patch_.programs.size()) {
        const size_t count = patch_.programs.size();
        const std::string defined =
            count == 0 ? "no programs" : std::to_string(count) + " programs (0.." + std::to_string(count - 1) + ")";
        fault(e, "channel " + std::to_string(ch + 1) + " changes to program " + std::to_string(e.data[0]) + " at ",
              ", but the patch text defines " + defined);
      }
    }
    if (patch_.factory && ch == kDrumChannel && kind == 0x90 && e.data[1] != 0) {
      if (const DrumNote* d = gm_drum_note(e.data[0])) scan_.drum_groups.set(d->group);
    }
  }
  if (read < 0) return fail(why);
  if (faulted) return fail(fault_before + at(fault_event) + fault_after);
  uint64_t previous = 0;
  for (const TempoEvent& t : scan_.tempo) {
    if (t.tick - previous >= kDeltaLimit) {
      return fail("the tempo map change at " + where(t.tick) + " comes " + std::to_string(t.tick - previous) +
                  " ticks after the one before; the song image stores gaps below 16777216 ticks");
    }
    previous = t.tick;
  }
  return true;
}

// The programs of a factory patch: the bank's, with the patch's replacements.
bool Compiler::resolve_factory() {
  const std::vector<PatchProgram>& factory = bank_->patch.programs;
  slot_program_.clear();
  for (const PatchProgram& p : factory) slot_program_.push_back(&p.def);
  for (const PatchProgram& p : patch_.programs) {
    int slot = -1;
    if (!p.replaces.empty() && std::all_of(p.replaces.begin(), p.replaces.end(), ::isdigit)) {
      std::from_chars(p.replaces.data(), p.replaces.data() + p.replaces.size(), slot);
    } else {
      for (size_t i = 0; i < factory.size(); ++i) {
        if (factory[i].name == p.replaces) slot = static_cast<int>(i);
      }
    }
    if (slot < 0 || slot >= static_cast<int>(factory.size())) {
      error_ = "line " + std::to_string(p.line) + ": no factory program '" + p.replaces +
               "' to replace (pelodrine-songc --bank lists them)";
      return false;
    }
    slot_program_[slot] = &p.def;
  }
  return true;
}

// Which image channel each source channel plays on, and which programs the song uses.
bool Compiler::plan_channels() {
  for (int ch = 0; ch < kChannels; ++ch) {
    target_[ch] = ch;
    carries_notes_[ch] = scan_.has_notes[ch];
    start_slot_[ch] = patch_.channel_program[ch] >= 0 ? patch_.channel_program[ch] : (patch_.factory ? 0 : kNoSlot);
  }
  if (!patch_.factory) return true;
  // A program change at tick 0 is where the channel starts: the program it
  // replaces would never sound.
  for (int ch = 0; ch < kChannels; ++ch) {
    if (scan_.program_at_start[ch] >= 0) start_slot_[ch] = scan_.program_at_start[ch];
  }

  // Channels the song leaves free: those without notes, whose other events
  // are dropped. Channel 16 never is: the speech voice replaces whatever it
  // plays, even with no text to speak.
  std::vector<int> free;
  for (int ch = 0; ch < kChannels; ++ch) {
    if (!scan_.has_notes[ch] && ch != kDrumChannel && ch != kSpeechChannel) free.push_back(ch);
  }
  size_t next_free = 0;
  if (!speech_ && scan_.has_notes[kSpeechChannel]) {
    if (next_free < free.size()) {
      const int to = free[next_free++];
      target_[kSpeechChannel] = to;
      carries_notes_[to] = true;
      carries_notes_[kSpeechChannel] = false;
      start_slot_[to] = start_slot_[kSpeechChannel];
    } else {
      notes_.push_back(name_ + ": warning: channel 16 sounds through the speech voice, and no channel is free "
                               "to move it to");
    }
  }

  // The drums: the first group the song plays stays on channel 10, every other
  // group takes a free channel; when they run out, channel 10 plays the whole
  // kit for the groups left over.
  group_target_.fill(kDrumChannel);
  bool first = true;
  for (int g = 0; g < kDrumGroups; ++g) {
    if (!scan_.drum_groups.test(g)) continue;
    if (first) {
      first = false;
      continue;
    }
    if (next_free < free.size()) {
      group_target_[g] = free[next_free++];
    } else {
      kit_ = true;
    }
  }
  carries_notes_[kDrumChannel] = scan_.drum_groups.any();
  start_slot_[kDrumChannel] = kNoSlot;
  for (int g = kDrumGroups - 1; g >= 0; --g) {
    if (!scan_.drum_groups.test(g)) continue;
    const int to = group_target_[g];
    carries_notes_[to] = true;
    start_slot_[to] = to == kDrumChannel && kit_ ? bank_->kit_program : bank_->drum_group_program[g];
  }
  if (kit_) {
    notes_.push_back(name_ + ": warning: the song leaves too few channels free to give every drum group its own, "
                             "so channel 10 plays the rest on the drum kit program");
  }

  // The programs the song can reach: what each channel starts with and every
  // program change of a melodic channel that carries notes.
  std::vector<bool> used(slot_program_.size(), false);
  for (int ch = 0; ch < kChannels; ++ch) {
    if (carries_notes_[ch] && start_slot_[ch] >= 0) used[start_slot_[ch]] = true;
  }
  for (int ch = 0; ch < kChannels; ++ch) {
    if (ch == kDrumChannel || !scan_.has_notes[ch] || !carries_notes_[target_[ch]]) continue;
    for (int p = 0; p < kGmPrograms; ++p) {
      if (scan_.programs[ch].test(p)) used[p] = true;
    }
  }
  image_program_.assign(slot_program_.size(), -1);
  int next = 0;
  for (size_t slot = 0; slot < used.size(); ++slot) {
    if (used[slot]) image_program_[slot] = next++;
  }
  return true;
}

void Compiler::end_tick_group() {
  if (group_events_ * 3 + 1 > kMidiBufferSize) {
    const int bytes = largest_buffer(group_counts_);
    if (bytes > kMidiBufferSize) {
      fail("the messages at " + where(group_tick_) + " take " + std::to_string(bytes) + " bytes, more than the engine's " +
           std::to_string(kMidiBufferSize) + "-byte MIDI buffer holds for one tick; spread the events over more ticks");
    }
  }
  if (group_events_ != 0) {
    for (auto& ch : group_counts_) ch.fill(0);
  }
  group_events_ = 0;
}

// Adds one event to an image stream. Factory patches keep one program change
// and one value per controller and tick, the last: the sequencer would send the
// others in later buffers of the same tick, after the tick's notes.
void Compiler::put(int target, int kind, uint32_t tick, uint8_t a, uint8_t b) {
  StreamState& s = streams_[target][kind];
  const bool replace =
      patch_.factory && kind != kNoteStream && (writing_ ? s.written : s.count) != 0 && s.last_tick == tick;
  if (!writing_) {
    if (!replace) ++s.count;
    s.last_tick = tick;
    return;
  }
  if (!carries_notes_[target] || !error_.empty()) return;
  const uint32_t n = s.count;
  const int planes = kStreamDataBytes[kind];
  const uint8_t values[2] = {a, b};
  if (replace) {
    for (int k = 0; k < planes; ++k) {
      out_[s.base + (kDeltaPlanes + k) * n + s.written - 1] = static_cast<uint8_t>(values[k] - s.before[k]);
      s.last[k] = values[k];
    }
    return;
  }
  if (tick != group_tick_) {
    end_tick_group();
    group_tick_ = tick;
  }
  ++group_events_;
  ++group_counts_[target][kind];
  const uint32_t delta = tick - s.last_tick;
  if (delta >= kDeltaLimit) {
    fail("channel " + std::to_string(target + 1) + ": " + stream_name(kind) + " at " + where(tick) + " come " +
         std::to_string(delta) + " ticks after the one before (or the start); "
         "the song image stores gaps below 16777216 ticks");
    return;
  }
  const uint32_t i = s.written;
  out_[s.base + i] = static_cast<uint8_t>(delta);
  out_[s.base + n + i] = static_cast<uint8_t>(delta >> 8);
  out_[s.base + 2 * n + i] = static_cast<uint8_t>(delta >> 16);
  for (int k = 0; k < planes; ++k) {
    out_[s.base + (kDeltaPlanes + k) * n + i] = static_cast<uint8_t>(values[k] - s.last[k]);
    s.before[k] = s.last[k];
    s.last[k] = values[k];
  }
  ++s.written;
  s.last_tick = tick;
}

// GM, GS and XG resets and mode switches: a file sends them to put a device
// into the state the factory bank already is in.
bool is_reset(const SmfEvent& e) {
  const uint8_t* m = e.meta;
  if (e.length >= 3 && m[0] == 0x7e && m[2] == 0x09) return true;  // GM system on / off
  if (e.length >= 7 && m[0] == 0x41 && m[2] == 0x42 && m[3] == 0x12 && m[4] == 0x40 && m[5] == 0x00 && m[6] == 0x7f) {
    return true;  // GS reset
  }
  return e.length >= 6 && m[0] == 0x43 && (m[1] & 0xf0) == 0x10 && m[2] == 0x4c && m[3] == 0 && m[4] == 0 &&
         m[5] == 0x7e;  // XG system on
}

// The engine's controller 2 for a 14-bit bend: 64 is no bend and the factory
// programs bend +-2 semitones over 0..127, so a sensitivity of 2 semitones sends
// the bend's top seven bits and any other is scaled to it (and held at +-2).
uint8_t bend_control(uint16_t bend, int cents) {
  if (cents == 200) return static_cast<uint8_t>(bend >> 7);
  const double semitones = (bend - 8192) / 8192.0 * cents / 100.0;
  const long v = std::lround(64 + semitones * 32);
  return static_cast<uint8_t>(std::clamp<long>(v, 0, 127));
}

void Compiler::put_key(int ch, uint32_t tick, uint8_t key, uint8_t velocity) {
  if (patch_.factory && ch == kDrumChannel) {
    const DrumNote* d = gm_drum_note(key);
    if (d == nullptr) return;
    const int target = group_target_[d->group];
    const uint8_t note = target == kDrumChannel && kit_ ? key : d->note;
    const uint8_t v = velocity == 0 ? 0 : static_cast<uint8_t>(std::clamp((velocity * d->velocity + 50) / 100, 1, 127));
    put(target, kNoteStream, tick, note, v);
    return;
  }
  put(target_[ch], kNoteStream, tick, key, velocity);
}

void Compiler::note_on(const SmfEvent& e, int ch, uint8_t key, uint8_t velocity) {
  const uint32_t tick = static_cast<uint32_t>(e.tick);
  if (patch_.factory && ch == kDrumChannel && gm_drum_note(key) == nullptr) {
    drop("channel 10 note outside 35..81", "the drum kit has no sound for it", e);
    return;
  }
  SourceState& s = state_[ch];
  // A key struck again while the pedal holds it ends the held note first, as
  // a piano's damper lifts and the string is struck anew.
  for (; s.held[key] != 0; --s.held[key]) put_key(ch, tick, key, 0);
  if (s.down[key] != 255) ++s.down[key];
  put_key(ch, tick, key, velocity);
}

void Compiler::note_off(int ch, uint32_t tick, uint8_t key) {
  SourceState& s = state_[ch];
  if (s.down[key] != 0) {
    --s.down[key];
    if (s.pedal) {
      if (s.held[key] != 255) ++s.held[key];
      return;
    }
  }
  put_key(ch, tick, key, 0);
}

void Compiler::release_held(int ch, uint32_t tick) {
  SourceState& s = state_[ch];
  for (int key = 0; key < 128; ++key) {
    for (; s.held[key] != 0; --s.held[key]) put_key(ch, tick, static_cast<uint8_t>(key), 0);
  }
}

// Controllers 64 and 120 to 127 act on notes, whatever the programs read.
bool Compiler::note_control(int ch, uint32_t tick, uint8_t number, uint8_t value) {
  SourceState& s = state_[ch];
  if (number == 64) {
    const bool down = value >= 64;
    if (s.pedal && !down) release_held(ch, tick);
    s.pedal = down;
    return true;
  }
  if (number == 120 || number >= 123) {
    // All notes off leaves the pedal's notes to the pedal; all sound off ends them too.
    for (int key = 0; key < 128; ++key) {
      for (; s.down[key] != 0; --s.down[key]) {
        if (s.pedal && number != 120) {
          if (s.held[key] != 255) ++s.held[key];
        } else {
          put_key(ch, tick, static_cast<uint8_t>(key), 0);
        }
      }
    }
    if (number == 120) release_held(ch, tick);
    return true;
  }
  return false;
}

bool Compiler::speech_channel(int ch) const { return speech_ && ch == kSpeechChannel; }

void Compiler::send(int ch, uint32_t tick, int number, uint8_t value) {
  for (int t : targets_[ch]) put(t, kControllerStream + number - 1, tick, value);
}

void Compiler::control(int ch, uint32_t tick, int number, uint8_t value) {
  SourceState& s = state_[ch];
  if (s.control[number] == value) return;
  s.control[number] = value;
  send(ch, tick, number, value);
}

void Compiler::program_change(int ch, uint32_t tick, int slot) {
  SourceState& s = state_[ch];
  if (s.program == slot) return;
  s.program = slot;
  put(target_[ch], kProgramStream, tick, static_cast<uint8_t>(image_program_[slot]));
  // The engine has just set controllers 1 to 6 to 0: send back what the song set.
  for (int n = 1; n <= 6; ++n) {
    if (s.control[n] != 0 && !(speech_channel(ch) && (n == 4 || n == 5))) send(ch, tick, n, s.control[n]);
  }
}

void Compiler::map_own(const SmfEvent& e, int ch) {
  const uint32_t tick = static_cast<uint32_t>(e.tick);
  switch (e.status & 0xf0) {
    case 0x80:
      note_off(ch, tick, e.data[0]);
      break;
    case 0x90:
      if (e.data[1] == 0) {
        note_off(ch, tick, e.data[0]);
      } else {
        note_on(e, ch, e.data[0], e.data[1]);
      }
      break;
    case 0xa0:
      drop("polyphonic key pressure", "the song image has no stream for it", e);
      break;
    case 0xb0:
      if (e.data[0] >= 1 && e.data[0] <= kControllers) {
        put(ch, kControllerStream + e.data[0] - 1, tick, e.data[1]);
      } else if (!note_control(ch, tick, e.data[0], e.data[1])) {
        drop("controller " + std::to_string(e.data[0]), "the song image stores controllers 1 to 7 only", e);
      }
      break;
    case 0xc0:
      put(ch, kProgramStream, tick, e.data[0]);
      break;
    case 0xd0:
      drop("channel pressure", "the song image has no stream for it", e);
      break;
    case 0xe0:
      put(ch, kPitchBendStream, tick, e.data[0], e.data[1]);
      break;
  }
}

void Compiler::map_factory(const SmfEvent& e, int ch) {
  const uint32_t tick = static_cast<uint32_t>(e.tick);
  SourceState& s = state_[ch];
  const uint8_t number = e.data[0], value = e.data[1];
  switch (e.status & 0xf0) {
    case 0x80:
    case 0x90:
    case 0xa0:
    case 0xd0:
      map_own(e, ch);
      return;
    case 0xc0:
      // Channel 10 plays the one factory kit, whichever kit the file asks for.
      if (ch != kDrumChannel) program_change(ch, tick, e.data[0]);
      return;
    case 0xe0:
      s.bend = static_cast<uint16_t>(e.data[0] | e.data[1] << 7);
      control(ch, tick, 2, bend_control(s.bend, s.bend_cents));
      return;
  }
  if (note_control(ch, tick, number, value)) return;
  switch (number) {
    case 0:
    case 32:  // bank select: the factory bank has one bank
      return;
    case 1:
      control(ch, tick, 1, value);
      return;
    case 4:
    case 5:
      // On the speech channel the speech voice reads controllers 4 and 5: the
      // text and speaking rate, the formant shift.
      if (speech_channel(ch)) {
        control(ch, tick, number, value);
        return;
      }
      break;
    case 6:
    case 38:
      if (!s.nrpn && s.rpn[0] == 0 && s.rpn[1] == 0) {
        s.bend_cents = number == 6 ? value * 100 : s.bend_cents / 100 * 100 + std::min<int>(value, 99);
        if (s.bend_cents > 200) {
          drop("pitch bend range above 2 semitones", "the factory programs bend at most 2 semitones, so wider bends "
               "stop there", e);
        }
        control(ch, tick, 2, bend_control(s.bend, s.bend_cents));
      } else {
        drop("parameter number data entry", "only the pitch bend range (registered parameter 0) is understood", e);
      }
      return;
    case 7:
      s.volume = value;
      control(ch, tick, 7, channel_level(s));
      return;
    case 11:
      s.expression = value;
      control(ch, tick, 7, channel_level(s));
      return;
    case 10:
      control(ch, tick, 3, value);
      return;
    case 91:
    case 93:
      if (speech_channel(ch)) {
        drop(number == 91 ? "channel 16 reverb send" : "channel 16 chorus send",
             "controllers 4 and 5 of channel 16 steer the speech voice", e);
      } else {
        control(ch, tick, number == 91 ? 4 : 5, value);
      }
      return;
    case 98:
    case 99:
      s.nrpn = true;
      return;
    case 100:
    case 101:
      s.nrpn = false;
      s.rpn[number == 101 ? 0 : 1] = value;
      return;
    case 121:  // reset all controllers, as General MIDI lists them
      s.expression = 127;
      control(ch, tick, 7, channel_level(s));
      control(ch, tick, 1, 0);
      s.bend = 8192;
      control(ch, tick, 2, bend_control(s.bend, s.bend_cents));
      if (s.pedal) release_held(ch, tick);
      s.pedal = false;
      s.rpn[0] = s.rpn[1] = 127;
      return;
  }
  drop("controller " + std::to_string(number), "the factory programs do not read it", e);
}

void Compiler::map_event(const SmfEvent& e) {
  if (e.status == kSmfMeta) {
    if (e.data[0] != kMetaTempo && e.data[0] != kMetaTimeSignature) {
      drop(std::string(smf_meta_name(e.data[0])) + " meta", "the song image keeps only tempo and time signatures", e);
    }
    return;
  }
  if (e.status == kSmfSysex) {
    if (!patch_.factory || !is_reset(e)) {
      drop("system exclusive", "the synthesizer takes no system exclusive messages", e);
    }
    return;
  }
  if (patch_.factory) {
    const int ch = e.status & 0x0f;
    // A channel without notes may lend its number to a drum group or to
    // channel 16: its own events go nowhere.
    if (!scan_.has_notes[ch]) {
      if (!writing_) ++silent_events_[ch];
      return;
    }
    map_factory(e, ch);
  } else {
    map_own(e, e.status & 0x0f);
  }
}

void Compiler::start_pass(bool write) {
  writing_ = write;
  for (int ch = 0; ch < kChannels; ++ch) {
    SourceState& s = state_[ch];
    s = SourceState{};
    s.program = patch_.factory && ch != kDrumChannel ? start_slot_[target_[ch]] : kNoSlot;
    const uint8_t defaults[8] = {0, 0, 64, 64, 40, 0, 0, 100};
    std::copy(defaults, defaults + 8, s.control);
    if (speech_channel(ch)) s.control[4] = s.control[5] = 0;
    s.volume = 100;
    s.expression = 127;
    s.rpn[0] = s.rpn[1] = 127;
    s.bend_cents = 200;
    s.bend = 8192;
    for (int kind = 0; kind < kStreamsPerChannel; ++kind) {
      StreamState& st = streams_[ch][kind];
      const uint32_t count = st.count;
      const size_t base = st.base;
      st = StreamState{};
      if (write) {
        st.count = count;
        st.base = base;
      }
    }
  }
  group_tick_ = 0;
  group_events_ = 0;
  for (auto& ch : group_counts_) ch.fill(0);

  // What every channel starts with, at tick 0.
  for (int t = 0; t < kChannels; ++t) {
    if (!carries_notes_[t] || start_slot_[t] == kNoSlot) continue;
    if (!patch_.factory) {
      put(t, kProgramStream, 0, static_cast<uint8_t>(start_slot_[t]));
      continue;
    }
    put(t, kProgramStream, 0, static_cast<uint8_t>(image_program_[start_slot_[t]]));
    int source = t;
    for (int ch = 0; ch < kChannels; ++ch) {
      if (std::find(targets_[ch].begin(), targets_[ch].end(), t) != targets_[ch].end()) source = ch;
    }
    for (int n = 1; n <= kControllers; ++n) {
      if (state_[source].control[n] != 0) put(t, kControllerStream + n - 1, 0, state_[source].control[n]);
    }
  }
}

bool Compiler::pass(bool write) {
  std::string why;
  if (!source_.start(&why)) return fail(why);
  start_pass(write);
  SmfEvent e;
  int read;
  while ((read = source_.next(&e, &why)) > 0) {
    map_event(e);
    if (!error_.empty()) return false;
  }
  if (read < 0) return fail(why);
  if (write) end_tick_group();
  return error_.empty();
}

void Compiler::drop(const std::string& what, const char* why, const SmfEvent& e) {
  if (!writing_) dropped_.add(what, why, e);
}

bool Compiler::run(std::vector<uint8_t>* image, std::vector<std::string>* warnings, std::string* error) {
  auto done = [&](bool ok) {
    if (!ok) *error = error_;
    return ok;
  };
  std::string why;
  if (!source_.start(&why)) return done(fail(why));
  bars_.division = source_.division();
  if (!scan()) return done(false);
  speech_ = !patch_.texts.empty();
  if (patch_.factory) {
    bank_ = factory_bank(&error_);
    if (bank_ == nullptr) return done(false);
    if (!resolve_factory()) return done(false);
  }
  if (!plan_channels()) return done(false);
  for (int ch = 0; ch < kChannels; ++ch) {
    targets_[ch].clear();
    if (patch_.factory && ch == kDrumChannel) {
      for (int g = 0; g < kDrumGroups; ++g) {
        const int t = group_target_[g];
        if (scan_.drum_groups.test(g) && std::find(targets_[ch].begin(), targets_[ch].end(), t) == targets_[ch].end()) {
          targets_[ch].push_back(t);
        }
      }
      if (targets_[ch].empty()) targets_[ch].push_back(kDrumChannel);
    } else {
      targets_[ch].push_back(target_[ch]);
    }
    if (!patch_.factory && scan_.has_notes[ch] && start_slot_[ch] == kNoSlot &&
        scan_.first_program[ch] > scan_.first_kept[ch]) {
      return done(fail("channel " + std::to_string(ch + 1) + " has events from " + where(scan_.first_kept[ch]) +
                       " but no program to play them: assign it one in the patch's [channels] section "
                       "or give it a program change before its first event"));
    }
  }

  if (!pass(false)) return done(false);
  for (int t = 0; t < kChannels; ++t) {
    uint64_t events = silent_events_[t];
    if (carries_notes_[t] && events == 0) continue;
    for (const StreamState& s : streams_[t]) events += carries_notes_[t] ? 0 : s.count;
    if (events != 0) {
      warnings->push_back(name_ + ": warning: channel " + std::to_string(t + 1) + " has no notes, so its " +
                          std::to_string(events) +
                          " other events are dropped: the song image keeps a channel's events only with its notes");
    }
  }

  // The blocks after the channels, as the song writer lays them out.
  SongBuilder tail;
  if (patch_.factory) {
    tail.globals = bank_->patch.globals;
    for (int i = 0; i < kGlobalParams; ++i) {
      if (patch_.globals_set[i]) tail.globals[i] = patch_.globals[i];
    }
    for (size_t slot = 0; slot < image_program_.size(); ++slot) {
      if (image_program_[slot] >= 0) tail.programs.push_back(*slot_program_[slot]);
    }
  } else {
    tail.globals = patch_.globals;
    for (const PatchProgram& p : patch_.programs) tail.programs.push_back(p.def);
  }
  tail.texts = patch_.texts;
  std::vector<uint8_t> blocks;
  if (!song_write(tail, &blocks, &why)) return done(fail(why));
  constexpr size_t kEmptyEvents = 12 + 4 * kChannels;  // header and sixteen empty channels
  const size_t tempo_bytes = 10 * scan_.tempo.size();

  size_t size = 12 + tempo_bytes;
  uint64_t last = source_.end_tick();
  for (int t = 0; t < kChannels; ++t) {
    if (!carries_notes_[t]) {
      size += 4;
      continue;
    }
    for (int kind = 0; kind < kStreamsPerChannel; ++kind) {
      StreamState& s = streams_[t][kind];
      size += 4;
      s.base = size;
      size += (kDeltaPlanes + kStreamDataBytes[kind]) * size_t{s.count};
      if (s.count != 0) last = std::max<uint64_t>(last, s.last_tick);
    }
  }
  if (!scan_.tempo.empty()) last = std::max<uint64_t>(last, scan_.tempo.back().tick);
  if (last > kLastTick) return done(fail("the song ends beyond the last tick the player can reach"));
  size += blocks.size() - kEmptyEvents;

  image->assign(size, 0);
  out_ = image->data();
  auto put_u32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put_u32(0, source_.division());
  put_u32(4, static_cast<uint32_t>(last));
  const size_t g = scan_.tempo.size();
  put_u32(8, static_cast<uint32_t>(g));
  uint32_t previous = 0;
  for (size_t i = 0; i < g; ++i) {
    const TempoEvent& t = scan_.tempo[i];
    const uint32_t delta = t.tick - previous;
    previous = t.tick;
    out_[12 + i] = static_cast<uint8_t>(delta);
    out_[12 + g + i] = static_cast<uint8_t>(delta >> 8);
    out_[12 + 2 * g + i] = static_cast<uint8_t>(delta >> 16);
    put_u32(12 + 3 * g + 4 * i, t.us_per_quarter);
    out_[12 + 7 * g + i] = t.numerator;
    out_[12 + 8 * g + i] = t.denominator;
    out_[12 + 9 * g + i] = t.third;
  }
  for (int t = 0; t < kChannels; ++t) {
    if (!carries_notes_[t]) continue;
    for (int kind = 0; kind < kStreamsPerChannel; ++kind) put_u32(streams_[t][kind].base - 4, streams_[t][kind].count);
  }
  std::copy(blocks.begin() + kEmptyEvents, blocks.end(), image->end() - (blocks.size() - kEmptyEvents));

  if (!pass(true)) {
    image->clear();
    return done(false);
  }
  warnings->insert(warnings->end(), notes_.begin(), notes_.end());
  dropped_.report(name_, bars_, warnings);
  if (!song_check(image->data(), image->size(), &why)) return done(fail("the image fails the player's checks: " + why));
  return true;
}

}  // namespace

bool compile_song(const Smf& smf, const Patch& patch, const std::string& midi_name,
                  std::vector<uint8_t>* image, std::vector<std::string>* warnings, std::string* error) {
  EventSource source;
  source.smf = &smf;
  Compiler c(source, patch, midi_name);
  return c.run(image, warnings, error);
}

bool compile_midi(const uint8_t* midi, size_t size, const std::string& midi_name, const std::string* patch_text,
                  const std::string& patch_name, const CompileOptions& options, std::vector<uint8_t>* image,
                  std::vector<std::string>* warnings, std::string* error) {
  Patch patch = patch_defaults();
  if (patch_text != nullptr && !patch_parse(*patch_text, patch_name, &patch, error)) return false;
  // A patch text without programs of its own plays on the factory bank.
  if (patch.programs.empty()) patch.factory = true;
  EventSource source;
  source.data = midi;
  source.size = size;
  Compiler c(source, patch, midi_name);
  std::vector<std::string> found;
  const bool ok = c.run(image, &found, error);
  if (!ok && error->rfind("line ", 0) == 0) *error = patch_name + ":" + error->substr(5);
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
  const uint32_t globals = std::min<uint32_t>(layout.global_params_size, kGlobalParams);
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
    const uint32_t count = std::min<uint32_t>(read_u32le(layout.speech_block), kSpeechTextSlots);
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
      tick += read_delta(t + i, g);
      const uint32_t us = read_u32le(t + kGlobalTempoPlane * g + 4 * i);
      std::snprintf(line, sizeof line, "#   tick %u: %u us per quarter (%.2f bpm), %u/%u, %u\n", tick, us,
                    us != 0 ? 60e6 / us : 0.0, t[kGlobalNumeratorPlane * g + i], t[kGlobalDenominatorPlane * g + i], t[kGlobalThirdPlane * g + i]);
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
  if (layout.global_params_size != kGlobalParams) {
    s += "# the global parameter block holds " + std::to_string(layout.global_params_size) +
         " bytes; the " + std::to_string(kGlobalParams) + " the engine reads follow\n";
  }
  s += "\n";
  s += patch_print(patch);
  *out = std::move(s);
  return true;
}

}  // namespace pel
