#include "songc/compile.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdio>
#include <map>

#include "host/song_writer.h"
#include "midi/gm.h"
#include "player/song.h"
#include "player/song_length.h"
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
  std::vector<uint16_t> track_channels;  // per track (1-based), the channels its messages use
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
  // factory, when given, is the bank a factory patch plays on in place of the
  // built-in one (a text laid out as banks/gm.txt is).
  Compiler(EventSource& source, const Patch& patch, const std::string& midi_name,
           const CompileOptions& options = {}, const FactoryBank* factory = nullptr)
      : source_(source), patch_(patch), name_(midi_name), options_(options), bank_(factory) {}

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
  void map_channel(const SmfEvent& e);

  // Emission, from a source channel to the channels of the image.
  void put(int target, int kind, uint32_t tick, uint8_t a, uint8_t b = 0);
  bool silent_meta(const SmfEvent& e) const;
  // The front end's engine messages for the source channel they name.
  static void front_end_sink(void* context, uint8_t status, uint8_t a, uint8_t b);
  void start_pass(bool write);
  void drop(const std::string& what, const char* why, const SmfEvent& e);
  void end_tick_group();

  EventSource& source_;
  const Patch& patch_;
  const std::string& name_;
  CompileOptions options_;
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

  bool no_speech_ = false;  // channel 16 plays without the speech voice
  std::array<int, kChannels> start_slot_{};  // the program each image channel starts with
  std::array<bool, kChannels> carries_notes_{};  // image channels that will hold notes
  std::array<uint64_t, kChannels> silent_events_{};  // events of factory channels without notes
  bool speech_ = false;   // the song has speech texts

  // Pass state.
  bool writing_ = false;
  GmFrontEnd front_{};         // what each MIDI message means
  uint32_t tick_ = 0;          // the tick of the event being mapped
  bool starting_ = false;      // the front end sends the channels' starting state
  StreamState streams_[kChannels][kStreamsPerChannel];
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
    if (scan_.track_channels.size() <= e.track) scan_.track_channels.resize(e.track + 1u, 0);
    scan_.track_channels[e.track] |= static_cast<uint16_t>(1u << ch);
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
bool Compiler::resolve_factory() { return factory_programs(*bank_, patch_, &slot_program_, &error_); }

// Which image channel each source channel plays on, and which programs the song uses.
bool Compiler::plan_channels() {
  for (int ch = 0; ch < kChannels; ++ch) {
    carries_notes_[ch] = scan_.has_notes[ch];
    start_slot_[ch] = patch_.channel_program[ch] >= 0 ? patch_.channel_program[ch] : (patch_.factory ? 0 : kNoSlot);
  }
  if (!patch_.factory) return true;
  // A program change at tick 0 is where the channel starts: the program it
  // replaces would never sound.
  for (int ch = 0; ch < kChannels; ++ch) {
    if (scan_.program_at_start[ch] >= 0) start_slot_[ch] = scan_.program_at_start[ch];
  }

  // Channel 16 of a song without speech texts plays as any other channel:
  // the image says so, and the speech voice leaves it alone.
  no_speech_ = !speech_ && scan_.has_notes[kSpeechChannel];

  // The drums stay on channel 10, which plays the kit: each key its group's
  // program, the kit program's strip for the channel. The kit's channel starts
  // with no program change of its own.
  carries_notes_[kDrumChannel] = scan_.drum_groups.any();
  start_slot_[kDrumChannel] = kNoSlot;

  // The programs the song can reach: what each channel starts with and every
  // program change of a melodic channel that carries notes.
  std::vector<bool> used(slot_program_.size(), false);
  for (int ch = 0; ch < kChannels; ++ch) {
    if (carries_notes_[ch] && start_slot_[ch] >= 0) used[start_slot_[ch]] = true;
  }
  if (carries_notes_[kDrumChannel]) {
    used[bank_->kit_program] = true;
    for (int g = 0; g < kDrumGroups; ++g) {
      if (scan_.drum_groups.test(g)) used[bank_->drum_group_program[g]] = true;
    }
  }
  for (int ch = 0; ch < kChannels; ++ch) {
    if (ch == kDrumChannel || !carries_notes_[ch]) continue;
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

void Compiler::front_end_sink(void* context, uint8_t status, uint8_t a, uint8_t b) {
  Compiler& c = *static_cast<Compiler*>(context);
  const int ch = status & 0x0f;
  // A channel without notes keeps nothing, not even its start.
  if (c.starting_ && !c.scan_.has_notes[ch]) return;
  switch (status & 0xf0) {
    case 0x90:
      c.put(ch, kNoteStream, c.tick_, a, b);
      break;
    case 0xb0:
      c.put(ch, kControllerStream + a - 1, c.tick_, b);
      break;
    case 0xc0:
      c.put(ch, kProgramStream, c.tick_, c.patch_.factory ? static_cast<uint8_t>(c.image_program_[a]) : a);
      break;
    case 0xe0:
      c.put(ch, kPitchBendStream, c.tick_, a, b);
      break;
  }
}

// A channel message through the front end, and a warning for what it drops.
void Compiler::map_channel(const SmfEvent& e) {
  tick_ = static_cast<uint32_t>(e.tick);
  const uint8_t number = e.data[0];
  switch (gm_message(front_, e.status, e.data[0], e.data[1])) {
    case kGmKept:
      return;
    case kGmPolyPressure:
      drop("polyphonic key pressure", "the song image has no stream for it", e);
      return;
    case kGmChannelPressure:
      drop("channel pressure", "the song image has no stream for it", e);
      return;
    case kGmWideBend:
      drop("pitch bend range above 2 semitones", "the factory programs bend at most 2 semitones, so wider bends "
           "stop there", e);
      return;
    case kGmDataEntry:
      drop("parameter number data entry", "only the pitch bend range (registered parameter 0) is understood", e);
      return;
    case kGmSpeechSend:
      drop(number == 91 ? "channel 16 reverb send" : "channel 16 chorus send",
           "controllers 4 and 5 of channel 16 steer the speech voice", e);
      return;
    case kGmDrumKey:
      drop("channel 10 note outside 35..81", "the drum kit has no sound for it", e);
      return;
    case kGmController:
      drop("controller " + std::to_string(number),
           patch_.factory ? "the factory programs do not read it" : "the song image stores controllers 1 to 7 only", e);
      return;
  }
}

// Meta events that only describe the song: names, texts, markers, the key, the
// first MIDI port. A player sounds none of them, so dropping them loses nothing
// worth a word. A lyric is the exception on a track that plays channel 16,
// where a user may hope the speech voice sings it; a later port too, whose
// channels play on the first port's.
bool Compiler::silent_meta(const SmfEvent& e) const {
  const uint8_t type = e.data[0];
  if (type == kMetaLyric) {
    return e.track >= scan_.track_channels.size() || (scan_.track_channels[e.track] & (1u << kSpeechChannel)) == 0;
  }
  if (type == kMetaPort) return e.meta[0] == 0;
  return type <= kMetaLastText || type == kMetaChannelPrefix || type == kMetaKeySignature;
}

void Compiler::map_event(const SmfEvent& e) {
  if (e.status == kSmfMeta) {
    const uint8_t type = e.data[0];
    if (type == kMetaTempo || type == kMetaTimeSignature || silent_meta(e)) return;
    if (type == kMetaLyric) {
      drop("channel 16 lyric meta", "the speech voice speaks the patch text's [speech] texts, not a file's lyrics", e);
    } else if (type == kMetaPort) {
      drop("port meta", "the synthesizer has one port of 16 channels, so a later port's channels play on the first's", e);
    } else {
      drop(std::string(smf_meta_name(type)) + " meta", "the song image keeps only tempo and time signatures", e);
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
    // A channel without notes keeps no events.
    if (!scan_.has_notes[ch]) {
      if (!writing_) ++silent_events_[ch];
      return;
    }
  }
  map_channel(e);
}

void Compiler::start_pass(bool write) {
  writing_ = write;
  for (int ch = 0; ch < kChannels; ++ch) {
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
  GmSettings settings;
  settings.raw = !patch_.factory;
  if (patch_.factory) {
    settings.kit = bank_->kit;
    settings.kit_channels = kit_channels(bank_->kit);
    settings.speech = speech_;
    settings.reverb_send = options_.reverb;
    settings.chorus_send = options_.chorus;
    for (int ch = 0; ch < kChannels; ++ch) {
      const int slot = start_slot_[ch];
      settings.start_program[ch] = static_cast<uint8_t>(slot >= 0 ? slot : 0);
    }
  }
  tick_ = 0;
  starting_ = true;
  gm_init(front_, settings, front_end_sink, this);
  starting_ = false;
  if (patch_.factory) return;
  for (int t = 0; t < kChannels; ++t) {
    if (carries_notes_[t] && start_slot_[t] != kNoSlot) put(t, kProgramStream, 0, static_cast<uint8_t>(start_slot_[t]));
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
    if (bank_ == nullptr) bank_ = factory_bank(&error_);
    if (bank_ == nullptr) return done(false);
    if (!resolve_factory()) return done(false);
  }
  if (!plan_channels()) return done(false);
  for (int ch = 0; ch < kChannels; ++ch) {
    if (!patch_.factory && scan_.has_notes[ch] && start_slot_[ch] == kNoSlot &&
        scan_.first_program[ch] > scan_.first_kept[ch]) {
      return done(fail("channel " + std::to_string(ch + 1) + " has events from " + where(scan_.first_kept[ch]) +
                       " but no program to play them: assign it one in the patch's [channels] section "
                       "or give it a program change before its first event"));
    }
  }

  if (!pass(false)) return done(false);
  // One line for every channel without notes: a file often sets up all sixteen.
  std::vector<int> mute;
  uint64_t mute_events = 0;
  for (int t = 0; t < kChannels; ++t) {
    uint64_t events = silent_events_[t];
    if (carries_notes_[t] && events == 0) continue;
    for (const StreamState& s : streams_[t]) events += carries_notes_[t] ? 0 : s.count;
    if (events != 0) {
      mute.push_back(t + 1);
      mute_events += events;
    }
  }
  if (!mute.empty()) {
    std::string which = mute.size() == 1 ? "channel " : "channels ";
    for (size_t i = 0; i < mute.size(); ++i) {
      if (i != 0) which += i + 1 == mute.size() ? " and " : ", ";
      which += std::to_string(mute[i]);
    }
    warnings->push_back(name_ + ": warning: " + which + (mute.size() == 1 ? " has no notes, so its " : " have no notes, so their ") +
                        std::to_string(mute_events) +
                        " other events are dropped: the song image keeps a channel's events only with its notes");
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
    // Channel 10's kit and channel 16 without speech ride in the global block,
    // past the bytes the engine reads.
    if (carries_notes_[kDrumChannel] || no_speech_) {
      uint8_t kit[kKitBlockBytes];
      factory_kit(*bank_, image_program_, kit);
      if (!carries_notes_[kDrumChannel]) kit[kKitMaskAt] = kit[kKitMaskAt + 1] = 0;
      if (no_speech_) kit[kKitFlagsAt] |= kKitNoSpeech;
      tail.globals.insert(tail.globals.end(), kit, kit + kKitBlockBytes);
    }
  } else {
    tail.globals = patch_.globals;
    for (const PatchProgram& p : patch_.programs) tail.programs.push_back(p.def);
  }
  tail.texts = patch_.texts;
  std::vector<uint8_t> blocks;
  if (!song_write(tail, &blocks, &why)) return done(fail(why));
  constexpr size_t kEmptyEvents = 12 + 4 * kChannels;  // header and sixteen empty channels

  uint64_t last_event = scan_.tempo.empty() ? 0 : scan_.tempo.back().tick;
  for (int t = 0; t < kChannels; ++t) {
    if (!carries_notes_[t]) continue;
    for (const StreamState& s : streams_[t]) {
      if (s.count != 0) last_event = std::max<uint64_t>(last_event, s.last_tick);
    }
  }
  const uint64_t last = std::max(last_event, source_.end_tick());
  if (last > kLastTick) return done(fail("the song ends beyond the last tick the player can reach"));
  // The song lasts until its last track ends, which a file may put well after
  // its last event (the silence after a fade, a rest before it loops). The
  // player ends a song at its last event, so the end gets an event of its own:
  // a tempo map event repeating the tempo and time signature in force, which
  // changes nothing but the length. Gaps are bridged within the delta's range.
  if (last > last_event) {
    TempoEvent mark = scan_.tempo.empty() ? TempoEvent{0, 500000, 4, 4, 8} : scan_.tempo.back();
    while (last - mark.tick >= kDeltaLimit) {
      mark.tick += kMaxDelta;
      scan_.tempo.push_back(mark);
    }
    mark.tick = static_cast<uint32_t>(last);
    scan_.tempo.push_back(mark);
  }
  const size_t tempo_bytes = 10 * scan_.tempo.size();

  size_t size = 12 + tempo_bytes;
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
    }
  }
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
  if (patch_text != nullptr && !patch_parse(*patch_text, patch_name, &patch, error, kMaxFactoryPrograms)) {
    return false;
  }
  // A text laid out as the factory bank (banks/gm.txt itself, or an edited
  // copy) is a factory bank of its own: General MIDI programs, then the drums.
  FactoryBank own;
  const FactoryBank* factory = nullptr;
  if (patch.programs.size() > static_cast<size_t>(kMaxPatchPrograms)) {
    std::string why;
    if (!factory_bank_from(patch, patch_name, &own, &why)) {
      // Not a factory layout: a song's own programs stop where program change
      // numbers do, and the reader says so in its words.
      patch_parse(*patch_text, patch_name, &patch, error);
      return false;
    }
    // Its globals, texts and [channels] stay the patch's; its programs are the bank.
    factory = &own;
    patch.programs.clear();
    patch.factory = true;
  }
  // A patch text without programs of its own plays on the factory bank.
  if (patch.programs.empty()) patch.factory = true;
  EventSource source;
  source.data = midi;
  source.size = size;
  Compiler c(source, patch, midi_name, options, factory);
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
  // The seconds the player plays: from the first event to the last, as the
  // tempo map times them.
  std::snprintf(line, sizeof line, "%.2f s", static_cast<double>(song_length_samples(layout)) / kReferenceRate);
  s += "# time division " + std::to_string(layout.time_division) + " ticks per quarter note, song length " +
       std::to_string(layout.song_length) + " ticks, " + line + "\n";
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
  if (kit_channels(layout.kit) != 0) s += "# channel 10 plays the drum kit\n";
  if (kit_no_speech(layout.kit)) s += "# channel 16 plays without the speech voice\n";
  if (layout.global_params_size != kGlobalParams && layout.kit == nullptr) {
    s += "# the global parameter block holds " + std::to_string(layout.global_params_size) +
         " bytes; the " + std::to_string(kGlobalParams) + " the engine reads follow\n";
  }
  s += "\n";
  s += patch_print(patch);
  *out = std::move(s);
  return true;
}

}  // namespace pel
