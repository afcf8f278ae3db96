// pelodrine-live: the engine as a JACK instrument. MIDI in, stereo out, the sounds
// of a patch text or song image (the factory General MIDI bank without one, or
// the built-in song's with --builtin), reloaded when the file changes, and
// written out as a patch text on SIGUSR1 with --export.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/cli.h"
#include "common/instrument.h"
#include "common/sound_file.h"

namespace {

constexpr const char* kUsage =
    "usage: pelodrine-live [PATCHES.txt | SONG.bin | --builtin] [--export FILE] [--no-connect] [--midi-from PORT]";
constexpr size_t kMaxFileBytes = 16 << 20;
constexpr int kPollMs = 250;

std::atomic<int> g_signal{0};

void on_signal(int sig) { g_signal.store(sig); }

// SIGUSR1: write the sounds to the --export file.
std::atomic<bool> g_export{false};

void on_export_signal(int) { g_export.store(true); }

// What the process callback and the main thread share. The main thread makes a
// bank and offers it through next_bank; the process callback takes it at a
// cycle's start, hands it to the instrument (which plays it from the engine's
// next frame on) and, once it plays, gives back the one it replaced through
// retired_bank, which the main thread frees. One offer at a time.
struct Live {
  jack_client_t* client = nullptr;
  jack_port_t* midi_in = nullptr;
  jack_port_t* out[2] = {nullptr, nullptr};

  pel::Instrument* inst = nullptr;  // the process callback's
  pel_bank* bank = nullptr;         // the process callback's: playing
  pel_bank* coming = nullptr;       // the process callback's: handed to the instrument, not yet playing
  std::atomic<pel_bank*> next_bank{nullptr};
  std::atomic<pel_bank*> retired_bank{nullptr};

  std::atomic<int> voices{0};
  std::atomic<int> xruns{0};
  std::atomic<bool> server_gone{false};
  uint32_t rate = 0;  // the server's, fixed while it runs; any block size is taken as it comes
};

void render(pel::Instrument& inst, float* left, float* right, uint32_t from, uint32_t frames) {
  while (frames > 0) {
    const uint32_t n = frames < pel::kInstrumentMaxBlock ? frames : pel::kInstrumentMaxBlock;
    instrument_render(inst, left + from, right + from, n);
    from += n;
    frames -= n;
  }
}

int process(jack_nframes_t frames, void* arg) {
  Live& l = *static_cast<Live*>(arg);
  pel::Instrument& inst = *l.inst;
  // A new offer waits while the last one is not yet playing or its
  // predecessor not yet freed: each has one slot.
  if (l.coming == nullptr && l.retired_bank.load(std::memory_order_acquire) == nullptr) {
    if (pel_bank* next = l.next_bank.exchange(nullptr, std::memory_order_acquire)) {
      instrument_use_bank(inst, next);
      l.coming = next;
    }
  }
  float* left = static_cast<float*>(jack_port_get_buffer(l.out[0], frames));
  float* right = static_cast<float*>(jack_port_get_buffer(l.out[1], frames));
  void* midi = jack_port_get_buffer(l.midi_in, frames);
  const uint32_t count = jack_midi_get_event_count(midi);
  uint32_t done = 0;
  for (uint32_t i = 0; i < count; ++i) {
    jack_midi_event_t ev;
    if (jack_midi_event_get(&ev, midi, i) != 0) continue;
    if (!pel::instrument_takes(ev.buffer, ev.size)) continue;
    const uint32_t at = ev.time < done ? done : (ev.time > frames ? frames : ev.time);
    while (at - done > pel::kInstrumentMaxBlock) {
      render(inst, left, right, done, pel::kInstrumentMaxBlock);
      done += pel::kInstrumentMaxBlock;
    }
    if (!instrument_midi(inst, at - done, ev.buffer, ev.size)) {
      render(inst, left, right, done, at - done);
      done = at;
      instrument_midi(inst, 0, ev.buffer, ev.size);
    }
  }
  render(inst, left, right, done, frames - done);
  if (instrument_bank_changed(inst)) {
    l.retired_bank.store(l.bank, std::memory_order_release);
    l.bank = l.coming;
    l.coming = nullptr;
  }
  l.voices.store(pel_synth_active_voices(inst.synth), std::memory_order_relaxed);
  return 0;
}

int on_xrun(void* arg) {
  static_cast<Live*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void on_shutdown(void* arg) { static_cast<Live*>(arg)->server_gone.store(true); }

void quiet(const char*) {}

// The sounds of a file: a song image (binary) or a patch text. Only a regular
// file is read: a FIFO or a device is refused, never waited on. A patch text
// without programs (an empty file, caught while an editor saves it) would play
// silence and is refused too.
pel_bank* load_bank(const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!pel::read_sound_file(path, kMaxFileBytes, &bytes, error)) {
    *error = path + ": " + *error;
    return nullptr;
  }
  pel_bank* bank = nullptr;
  const bool image = !bytes.empty() && std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
  if (!image && !pel::patch_text_has_programs(std::string(bytes.begin(), bytes.end()))) {
    *error = path + ": the patch text has no programs";
    return nullptr;
  }
  const pel_result r = image ? pel_bank_from_song(bytes.data(), bytes.size(), &bank)
                             : pel_bank_from_patch_text(reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                                                        path.c_str(), &bank);
  if (r != PEL_OK) {
    *error = image ? path + ": " + pel_last_error() : pel_last_error();
    return nullptr;
  }
  return bank;
}

struct FileStamp {
  bool exists = false;
  struct timespec mtime {};
  off_t size = 0;
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           size == o.size;
  }
};

FileStamp stamp_of(const std::string& path) {
  FileStamp s;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    s.exists = true;
    s.mtime = st.st_mtim;
    s.size = st.st_size;
  }
  return s;
}

// One status line, redrawn in place on a terminal.
struct Status {
  bool terminal = isatty(STDOUT_FILENO) != 0;
  bool shown = false;

  void draw(const Live& l) {
    if (!terminal) return;
    std::printf("\r\x1b[Kvoices %2d/32  DSP load %5.1f %%  xruns %d", l.voices.load(), jack_cpu_load(l.client),
                l.xruns.load());
    std::fflush(stdout);
    shown = true;
  }
  // A message on a line of its own, the status line drawn again below it.
  void say(FILE* to, const std::string& line) {
    if (shown) std::printf("\r\x1b[K");
    std::fflush(stdout);
    std::fprintf(to, "%s\n", line.c_str());
    std::fflush(to);
    shown = false;
  }
  void end() {
    if (shown) std::printf("\r\x1b[K");
    std::fflush(stdout);
    shown = false;
  }
};

void free_retired(Live& l) {
  if (pel_bank* b = l.retired_bank.exchange(nullptr)) pel_bank_free(b);
}

pel::Instrument* make_instrument(double rate, const pel_bank* bank, std::string* error) {
  auto* inst = new pel::Instrument;
  if (!instrument_init(*inst, rate, bank, error)) {
    delete inst;
    return nullptr;
  }
  return inst;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "pelodrine-live: %s\n", message.c_str());
  return 1;
}

enum Opt { kBuiltin, kExport, kNoConnect, kMidiFrom, kHelp, kVersion };
constexpr pel::CliOption kOptions[] = {
    {"builtin", 0, nullptr, "play the built-in song's sounds (default: the factory General MIDI bank)"},
    {"export", 0, "FILE", "on SIGUSR1, write the sounds playing to FILE as a patch text"},
    {"no-connect", 0, nullptr, "leave the outputs unconnected (default: the first two playback ports)"},
    {"midi-from", 0, "PORT", "connect this MIDI source to the input"},
    {"help", 'h', nullptr, "show this help"},
    {"version", 0, nullptr, "show the version"},
};
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

// Writes the sounds of bank as a patch text to path, through an engine of the
// main thread's own; the bank is only read, as the process callback reads it.
bool export_sounds(const pel_bank* bank, const std::string& path, std::string* error) {
  pel_synth* synth = nullptr;
  if (pel_synth_create(PELODRINE_SONG_RATE, bank, &synth) != PEL_OK) {
    *error = pel_last_error();
    return false;
  }
  std::string text;
  const bool made = pel::synth_sounds_text(synth, &text, error);
  pel_synth_free(synth);
  if (!made) return false;
  if (!pel::write_sound_file(path, text, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "pelodrine-live: %s\n%s\n", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, midi_from, export_path;
  bool connect = true, builtin = false;
  std::vector<pel::CliArg> args;
  std::string parse_error;
  if (!pel::cli_parse(argc, argv, kOptions, kOptionCount, &args, &parse_error)) return usage_error(parse_error);
  for (const pel::CliArg& a : args) {
    switch (a.option) {
      case -1:
        if (!path.empty()) return usage_error("one patch text or song image at most");
        path = a.value;
        break;
      case kBuiltin: builtin = true; break;
      case kExport: export_path = a.value; break;
      case kNoConnect: connect = false; break;
      case kMidiFrom: midi_from = a.value; break;
      case kHelp:
        std::fputs(pel::cli_help(kUsage, kOptions, kOptionCount).c_str(), stdout);
        return 0;
      case kVersion:
        std::printf("%s\n", pel::cli_version("pelodrine-live").c_str());
        return 0;
    }
  }

  if (builtin && !path.empty()) return usage_error("--builtin or a file, not both");

  Live l;
  std::string error;
  if (path.empty()) {
    if ((builtin ? pel_bank_builtin(&l.bank) : pel_bank_factory(&l.bank)) != PEL_OK) return fail(pel_last_error());
  } else if ((l.bank = load_bank(path, &error)) == nullptr) {
    return fail(error);
  }
  // The sounds made last: what plays, or what is about to. Only the main
  // thread frees a bank, and never this one.
  const pel_bank* latest = l.bank;
  FileStamp stamp = path.empty() ? FileStamp{} : stamp_of(path);

  // libjack's own complaints (about sockets and servers) would bury the one
  // line that says what is wrong.
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  jack_status_t status;
  l.client = jack_client_open("pelodrine", JackNoStartServer, &status);
  if (l.client == nullptr) {
    pel_bank_free(l.bank);
    return fail((status & JackServerFailed) ? "no JACK server is running" : "cannot open a JACK client");
  }
  l.rate = jack_get_sample_rate(l.client);
  l.inst = make_instrument(l.rate, l.bank, &error);
  if (l.inst == nullptr) {
    jack_client_close(l.client);
    return fail(error);
  }
  {
    // A block of silence before the first cycle brings every buffer of the
    // engine and the converter into memory, so the first cycles do not run
    // late on page faults. The engine plays nothing yet; nothing is heard.
    std::vector<float> warm(pel::kInstrumentMaxBlock * 2);
    instrument_render(*l.inst, warm.data(), warm.data() + pel::kInstrumentMaxBlock, pel::kInstrumentMaxBlock);
  }
  l.midi_in = jack_port_register(l.client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  l.out[0] = jack_port_register(l.client, "out_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  l.out[1] = jack_port_register(l.client, "out_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  if (l.midi_in == nullptr || l.out[0] == nullptr || l.out[1] == nullptr) {
    jack_client_close(l.client);
    return fail("cannot register the JACK ports");
  }
  jack_set_process_callback(l.client, process, &l);
  jack_set_xrun_callback(l.client, on_xrun, &l);
  jack_on_shutdown(l.client, on_shutdown, &l);

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  struct sigaction su {};
  su.sa_handler = on_export_signal;
  sigemptyset(&su.sa_mask);
  su.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &su, nullptr);

  if (jack_activate(l.client) != 0) {
    jack_client_close(l.client);
    return fail("cannot activate the JACK client");
  }
  int result = 0;
  if (connect) {
    const char** playback = jack_get_ports(l.client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    for (int k = 0; k < 2 && playback != nullptr && playback[k] != nullptr; ++k) {
      jack_connect(l.client, jack_port_name(l.out[k]), playback[k]);
    }
    if (playback != nullptr) jack_free(playback);
  }
  if (!midi_from.empty() && jack_connect(l.client, midi_from.c_str(), jack_port_name(l.midi_in)) != 0) {
    std::fprintf(stderr, "pelodrine-live: cannot connect MIDI from %s\n", midi_from.c_str());
    result = 1;
  }

  Status screen;
  std::printf("pelodrine-live: %s at %u Hz, latency %u frames; MIDI in at %s\n",
              !path.empty() ? path.c_str() : builtin ? "the built-in sounds" : "the factory General MIDI bank", l.rate,
              l.inst->latency,
              jack_port_name(l.midi_in));
  std::fflush(stdout);
  int ticks = 0;
  while (result == 0 && g_signal.load() == 0 && !l.server_gone.load()) {
    usleep(kPollMs * 1000);
    free_retired(l);
    if (!path.empty() && l.next_bank.load() == nullptr && l.retired_bank.load() == nullptr) {
      const FileStamp now = stamp_of(path);
      if (!(now == stamp)) {
        stamp = now;
        if (pel_bank* bank = load_bank(path, &error)) {
          latest = bank;
          l.next_bank.store(bank);
          screen.say(stdout, "pelodrine-live: reloaded " + path);
        } else {
          screen.say(stderr, "pelodrine-live: " + error + " (the sounds stay as they were)");
        }
      }
    }
    if (g_export.exchange(false)) {
      if (export_path.empty()) {
        screen.say(stderr, "pelodrine-live: SIGUSR1 writes the sounds only with --export FILE");
      } else if (export_sounds(latest, export_path, &error)) {
        screen.say(stdout, "pelodrine-live: exported the sounds to " + export_path);
      } else {
        screen.say(stderr, "pelodrine-live: cannot export the sounds: " + error);
      }
    }
    if (++ticks % 2 == 0) screen.draw(l);
  }
  screen.end();
  const bool gone = l.server_gone.load();
  // After the server has gone there is nothing to deactivate; closing still
  // frees the client.
  if (!gone) jack_deactivate(l.client);
  jack_client_close(l.client);
  free_retired(l);
  if (pel_bank* b = l.next_bank.exchange(nullptr)) pel_bank_free(b);
  instrument_free(*l.inst);
  delete l.inst;
  pel_bank_free(l.coming);
  pel_bank_free(l.bank);
  if (gone) return fail("the JACK server went away");
  return result;
}
