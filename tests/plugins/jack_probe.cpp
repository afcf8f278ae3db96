// A JACK test client for the end-to-end tests: plays a note sequence into a MIDI
// port and records two audio ports, with two clients so that the graph runs
// sender, instrument, recorder in one cycle; and renders the same notes offline
// through the instrument core to compare a recording with.
//
//   probe record [--midi-to PORT] --audio-from LEFT,RIGHT --seconds S [--notes N] [--channel C] [--reset] -o OUT.f32
//   probe record [--midi-to PORT] --audio-from LEFT,RIGHT --seconds S --events FILE -o OUT.f32
//   probe render (--patch FILE | --song IMAGE | --builtin | --factory) [--program N] [--set NAME=VALUE]...
//                --rate R --seconds S [--notes N] [--channel C] -o OUT.f32
//   probe source                      a MIDI output port pelprobe_src:midi_out, until stopped
//   probe compare A.f32 B.f32 --max-lag N [--notes N]   prints "correlation C lag L best B"
//
// With --events, record plays the messages of FILE instead of the notes: one a
// line, its frame from the start and then its bytes in decimal.
// Without --midi-to, record waits for something to connect to its MIDI port.
// Recordings are raw interleaved 32-bit float stereo.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/instrument.h"
#include "host/file_io.h"

namespace {

// At 48 kHz, 20480 frames are 18816 engine frames: 147 of its 128-frame steps,
// so every note meets the engine's frame grid at the same place.
constexpr uint32_t kNoteSpacing = 20480;
constexpr uint32_t kNoteLength = 15000;
constexpr uint8_t kPitches[] = {60, 64, 67, 72, 67, 64, 69, 65};

struct Note {
  uint64_t frame;
  uint8_t bytes[3];
  uint8_t size;
};

// With reset, a lone system reset (0xFF) halfway through each note.
std::vector<Note> note_sequence(int count, int channel, bool reset = false) {
  const uint8_t ch = static_cast<uint8_t>((channel - 1) & 15);
  std::vector<Note> notes;
  for (int k = 0; k < count; ++k) {
    const uint8_t pitch = kPitches[k % sizeof kPitches];
    const uint64_t at = static_cast<uint64_t>(k) * kNoteSpacing;
    notes.push_back({at, {static_cast<uint8_t>(0x90 | ch), pitch, 100}, 3});
    if (reset) notes.push_back({at + kNoteLength / 2, {0xff, 0, 0}, 1});
    notes.push_back({at + kNoteLength, {static_cast<uint8_t>(0x80 | ch), pitch, 0}, 3});
  }
  return notes;
}

// The messages of an events file, in its order; false on a line that is not
// a frame and one to three bytes.
bool read_events(const std::string& path, std::vector<Note>* out) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  char line[256];
  bool ok = true;
  while (ok && std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long frame;
    unsigned b[3];
    const int n = std::sscanf(line, "%llu %u %u %u", &frame, &b[0], &b[1], &b[2]);
    ok = n >= 2 && b[0] < 256 && (n < 3 || b[1] < 128) && (n < 4 || b[2] < 128);
    if (!ok) break;
    Note e{frame, {static_cast<uint8_t>(b[0]), 0, 0}, static_cast<uint8_t>(n - 1)};
    for (int k = 1; k < n - 1; ++k) e.bytes[k] = static_cast<uint8_t>(b[k]);
    out->push_back(e);
  }
  std::fclose(f);
  return ok;
}

bool write_f32(const std::string& path, const std::vector<float>& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data.data(), sizeof(float), data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

std::vector<float> read_f32(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!pel::read_file(path, 1u << 30, &bytes, &error)) return {};
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

struct Probe {
  jack_client_t* sender = nullptr;
  jack_client_t* recorder = nullptr;
  jack_port_t* midi_out = nullptr;
  jack_port_t* in[2] = {nullptr, nullptr};
  std::vector<Note> notes;
  size_t next_note = 0;
  std::atomic<bool> armed{false};             // set by the main thread once connected
  std::atomic<uint64_t> start{UINT64_MAX};  // absolute frame of the sequence's frame 0
  std::vector<float> recording;  // interleaved, sized beforehand
  std::atomic<size_t> recorded{0};
};

int send(jack_nframes_t frames, void* arg) {
  Probe& p = *static_cast<Probe*>(arg);
  void* buffer = jack_port_get_buffer(p.midi_out, frames);
  jack_midi_clear_buffer(buffer);
  const uint64_t now = jack_last_frame_time(p.sender);
  // The start is taken from the cycle's own frame time, a few cycles ahead so
  // that the recorder, which runs later in the same cycles, sees it first.
  if (p.armed.load() && p.start.load() == UINT64_MAX) p.start.store(now + 4 * static_cast<uint64_t>(frames));
  const uint64_t start = p.start.load();
  if (now + frames <= start) return 0;
  for (; p.next_note < p.notes.size(); ++p.next_note) {
    const uint64_t at = start + p.notes[p.next_note].frame;
    if (at >= now + frames) break;
    const uint32_t offset = at > now ? static_cast<uint32_t>(at - now) : 0;
    jack_midi_event_write(buffer, offset, p.notes[p.next_note].bytes, p.notes[p.next_note].size);
  }
  return 0;
}

int record(jack_nframes_t frames, void* arg) {
  Probe& p = *static_cast<Probe*>(arg);
  const float* l = static_cast<const float*>(jack_port_get_buffer(p.in[0], frames));
  const float* r = static_cast<const float*>(jack_port_get_buffer(p.in[1], frames));
  const uint64_t start = p.start.load();
  const uint64_t now = jack_last_frame_time(p.recorder);
  size_t done = p.recorded.load();
  for (uint32_t i = 0; i < frames; ++i) {
    if (now + i < start || done * 2 >= p.recording.size()) continue;
    p.recording[done * 2] = l[i];
    p.recording[done * 2 + 1] = r[i];
    ++done;
  }
  p.recorded.store(done);
  return 0;
}

int usage() {
  std::fprintf(stderr, "probe: bad arguments (see the source's first comment)\n");
  return 2;
}

int run_record(const std::string& midi_to, const std::string& audio_from, double seconds, int count, int channel,
               bool reset, const std::string& events, const std::string& out) {
  Probe p;
  p.notes = note_sequence(count, channel, reset);
  if (!events.empty()) {
    p.notes.clear();
    if (!read_events(events, &p.notes)) {
      std::fprintf(stderr, "probe: cannot read the events of %s\n", events.c_str());
      return 1;
    }
  }
  jack_status_t status;
  p.sender = jack_client_open("pelprobe_send", JackNoStartServer, &status);
  p.recorder = jack_client_open("pelprobe_rec", JackNoStartServer, &status);
  if (p.sender == nullptr || p.recorder == nullptr) {
    std::fprintf(stderr, "probe: no JACK server\n");
    return 1;
  }
  const double rate = jack_get_sample_rate(p.recorder);
  p.recording.assign(static_cast<size_t>(seconds * rate) * 2, 0.0f);
  p.midi_out = jack_port_register(p.sender, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  p.in[0] = jack_port_register(p.recorder, "in_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  p.in[1] = jack_port_register(p.recorder, "in_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(p.sender, send, &p);
  jack_set_process_callback(p.recorder, record, &p);
  if (jack_activate(p.sender) != 0 || jack_activate(p.recorder) != 0) return 1;
  // Without --midi-to the instrument connects itself (--midi-from): wait for
  // it, and for its audio ports.
  for (int tries = 0; midi_to.empty() && jack_port_connected(p.midi_out) == 0; ++tries) {
    if (tries == 500) {
      std::fprintf(stderr, "probe: nothing connected to %s\n", jack_port_name(p.midi_out));
      return 1;
    }
    usleep(20000);
  }
  const size_t comma = audio_from.find(',');
  if ((!midi_to.empty() && jack_connect(p.sender, jack_port_name(p.midi_out), midi_to.c_str()) != 0) ||
      jack_connect(p.recorder, audio_from.substr(0, comma).c_str(), jack_port_name(p.in[0])) != 0 ||
      jack_connect(p.recorder, audio_from.substr(comma + 1).c_str(), jack_port_name(p.in[1])) != 0) {
    std::fprintf(stderr, "probe: cannot connect %s / %s\n", midi_to.c_str(), audio_from.c_str());
    return 1;
  }
  p.armed.store(true);
  // A server that stops or stalls must not keep a test waiting for ever.
  for (int waited = 0; p.recorded.load() * 2 < p.recording.size(); ++waited) {
    if (waited * 0.02 > seconds + 15) {
      std::fprintf(stderr, "probe: recorded only %zu of %zu frames\n", p.recorded.load(), p.recording.size() / 2);
      return 1;
    }
    usleep(20000);
  }
  jack_deactivate(p.sender);
  jack_deactivate(p.recorder);
  jack_client_close(p.sender);
  jack_client_close(p.recorder);
  return write_f32(out, p.recording) ? 0 : 1;
}

// A MIDI port and nothing else, for an instrument to connect itself to; runs
// until it is stopped.
int run_source() {
  jack_status_t status;
  jack_client_t* client = jack_client_open("pelprobe_src", JackNoStartServer, &status);
  if (client == nullptr) return 1;
  jack_port_register(client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  if (jack_activate(client) != 0) return 1;
  for (;;) pause();
}

// What the sounds are edited with before the notes: a program on the notes'
// channel, then NAME=VALUE settings of its program's parameters or the globals.
struct Edits {
  int program = -1;
  std::vector<std::string> sets;
};

bool apply_edits(pel_synth* synth, int channel, const Edits& edits) {
  if (edits.program >= 0) {
    const uint8_t change[2] = {static_cast<uint8_t>(0xc0 | (channel - 1)), static_cast<uint8_t>(edits.program)};
    pel_synth_midi(synth, 0, change, 2);
    pel_synth_render_planar(synth, nullptr, nullptr, 0);
  }
  for (const std::string& s : edits.sets) {
    const size_t eq = s.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = s.substr(0, eq);
    const auto value = static_cast<uint8_t>(std::atoi(s.c_str() + eq + 1));
    const int g = pel_global_param_find(name.c_str());
    const int p = pel_program_param_find(name.c_str());
    const pel_result r = g >= 0   ? pel_synth_set_global(synth, g, value)
                         : p >= 0 ? pel_synth_set_program_param(synth, channel - 1, p, value)
                                  : PEL_ERROR_ARGUMENT;
    if (r != PEL_OK) return false;
  }
  return true;
}

int run_render(const std::string& patch, const std::string& song, bool factory, const Edits& edits, double rate,
               double seconds, int count, int channel, const std::string& out) {
  pel_bank* bank = nullptr;
  if (factory) {
    pel_bank_factory(&bank);
  } else if (!song.empty()) {
    std::vector<uint8_t> image;
    std::string error;
    if (!pel::read_file(song, 1 << 24, &image, &error) || pel_bank_from_song(image.data(), image.size(), &bank) != PEL_OK) {
      std::fprintf(stderr, "probe: %s %s\n", error.c_str(), pel_last_error());
      return 1;
    }
  } else if (patch.empty()) {
    pel_bank_builtin(&bank);
  } else {
    std::vector<uint8_t> text;
    std::string error;
    if (!pel::read_file(patch, 1 << 24, &text, &error) ||
        pel_bank_from_patch_text(reinterpret_cast<const char*>(text.data()), text.size(), patch.c_str(), &bank) !=
            PEL_OK) {
      std::fprintf(stderr, "probe: %s %s\n", error.c_str(), pel_last_error());
      return 1;
    }
  }
  auto* inst = new pel::Instrument;
  std::string error;
  if (!instrument_init(*inst, rate, bank, &error)) {
    std::fprintf(stderr, "probe: %s\n", error.c_str());
    return 1;
  }
  if (!apply_edits(inst->synth, channel, edits)) {
    std::fprintf(stderr, "probe: cannot apply the edits: %s\n", pel_last_error());
    return 1;
  }
  const std::vector<Note> notes = note_sequence(count, channel);
  const size_t frames = static_cast<size_t>(seconds * rate);
  std::vector<float> left(frames), right(frames), data(frames * 2);
  constexpr uint32_t kBlock = 256;
  size_t next = 0;
  for (size_t at = 0; at < frames; at += kBlock) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBlock, frames - at));
    for (; next < notes.size() && notes[next].frame < at + n; ++next) {
      instrument_midi(*inst, static_cast<uint32_t>(notes[next].frame - at), notes[next].bytes, notes[next].size);
    }
    instrument_render(*inst, left.data() + at, right.data() + at, n);
  }
  for (size_t i = 0; i < frames; ++i) {
    data[2 * i] = left[i];
    data[2 * i + 1] = right[i];
  }
  instrument_free(*inst);
  delete inst;
  pel_bank_free(bank);
  return write_f32(out, data) ? 0 : 1;
}

// The lag of b behind a with the highest normalised correlation of their left
// sides, over frames [from, to) of a.
void best_lag(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to, int max_lag,
              double* correlation, int* lag) {
  const size_t nb = b.size() / 2;
  *correlation = -2;
  *lag = 0;
  for (int l = 0; l <= max_lag; ++l) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = from; i < to && i + l < nb; ++i) {
      const double x = a[2 * i], y = b[2 * (i + l)];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    const double c = xy / std::sqrt(xx * yy + 1e-30);
    if (c > *correlation) {
      *correlation = c;
      *lag = l;
    }
  }
}

// Each note of a's sequence against b, each at its own best lag: a late cycle
// of the server (an xrun on a busy machine) moves the notes after it, which
// says nothing about the sound. Prints the worst note's correlation and lag,
// and the best note's correlation.
int run_compare(const std::string& a_path, const std::string& b_path, int max_lag, int count) {
  const std::vector<float> a = read_f32(a_path), b = read_f32(b_path);
  const size_t na = a.size() / 2;
  double worst = 2, best = -2;
  int worst_lag = 0;
  for (int k = 0; k < count; ++k) {
    const size_t from = static_cast<size_t>(k) * kNoteSpacing;
    const size_t to = std::min(na, from + kNoteSpacing);
    if (from >= to) break;
    double c;
    int lag;
    best_lag(a, b, from, to, max_lag, &c, &lag);
    if (c < worst) {
      worst = c;
      worst_lag = lag;
    }
    if (c > best) best = c;
  }
  std::printf("correlation %.6f lag %d best %.6f\n", worst, worst_lag, best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  std::string midi_to, audio_from, out, patch, song, events;
  double seconds = 3, rate = 48000;
  int count = 6, max_lag = 4096, channel = 1;
  bool builtin = false, factory = false, reset = false;
  Edits edits;
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--midi-to") midi_to = value();
    else if (arg == "--audio-from") audio_from = value();
    else if (arg == "--seconds") seconds = std::atof(value().c_str());
    else if (arg == "--notes") count = std::atoi(value().c_str());
    else if (arg == "--channel") channel = std::atoi(value().c_str());
    else if (arg == "--rate") rate = std::atof(value().c_str());
    else if (arg == "--patch") patch = value();
    else if (arg == "--song") song = value();
    else if (arg == "--builtin") builtin = true;
    else if (arg == "--factory") factory = true;
    else if (arg == "--program") edits.program = std::atoi(value().c_str());
    else if (arg == "--set") edits.sets.push_back(value());
    else if (arg == "--reset") reset = true;
    else if (arg == "--events") events = value();
    else if (arg == "--max-lag") max_lag = std::atoi(value().c_str());
    else if (arg == "-o") out = value();
    else files.push_back(arg);
  }
  if (mode == "record" && audio_from.find(',') != std::string::npos && !out.empty()) {
    return run_record(midi_to, audio_from, seconds, count, channel, reset, events, out);
  }
  if (mode == "render" && (builtin || factory || !patch.empty() || !song.empty()) && !out.empty()) {
    return run_render(patch, song, factory, edits, rate, seconds, count, channel, out);
  }
  if (mode == "source") return run_source();
  if (mode == "compare" && files.size() == 2) return run_compare(files[0], files[1], max_lag, count);
  return usage();
}
