// Writes what the WebAssembly test compares the module against: the song images
// it plays (the built-in song, the demo song and the dense engine load as a
// song), MIDI files the module compiles itself (with the compiler's warnings),
// the built-in song seeked into its middle, the instrument at three rates and
// with a sound edited, and, for each, the native render through the public
// interface,
// as one FNV-1a hash per second of audio, so that a difference is found to the
// second. The native render runs in whole-second calls and the module's in the
// audio worklet's 128-frame calls: a match also holds the player to giving the
// same samples however a host slices its calls.
//
// usage: pelodrine-wasm-fixtures OUTDIR
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "app/builtin_song.h"
#include "demo_song.h"
#include "engine/dense_fixture.h"
#include "host/song_writer.h"
#include "pelodrine/pelodrine.h"

namespace {

constexpr uint32_t kBlockFrames = PELODRINE_SONG_RATE;  // one hash per second
struct Case {
  std::string name;
  std::vector<uint8_t> image;  // a song image, or a MIDI file when midi is set
  uint32_t seed;
  uint32_t ring_out_seconds;  // rendered after the last event
  bool s16;  // also compare the 16-bit render, converted as the audio output does
  bool midi = false;  // compiled on the factory bank, in the library and in the module
  uint64_t seek = 0;  // when not 0: seeked there, and seconds rendered from there
  uint32_t seconds = 0;
};

// The frame at whose 128-frame render call the song reports its ring-out has
// fallen silent, as a worklet that stops there sees it.
constexpr uint32_t kWorkletFrames = 128;
uint64_t finished_at(pel_song* song) {
  pel_song_rewind(song);
  float block[2 * kWorkletFrames];
  const uint64_t limit = pel_song_length(song) + 120ull * PELODRINE_SONG_RATE;
  while (pel_song_finished(song) == 0 && pel_song_position(song) < limit) {
    pel_song_render_float(song, block, kWorkletFrames);
  }
  return pel_song_position(song);
}

// Where the library says the ring-out ended, once finished_at has played the
// song that far (the frame pelodrine-render --tail auto ends its file at).
uint64_t ring_out_end(const pel_song* song) {
  uint64_t frame = 0;
  return pel_song_ring_out_end(song, &frame, nullptr) == PEL_OK ? frame : 0;
}

uint32_t fnv1a32(const void* data, size_t size, uint32_t h = 0x811c9dc5u) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x01000193u;
  return h;
}

// Appends the hash of a second (frames interleaved stereo floats of block) to
// a JSON list of them.
void append_hash(std::string& hashes, const std::vector<float>& block, uint32_t frames) {
  char h[16];
  std::snprintf(h, sizeof h, "\"%08" PRIx32 "\"", fnv1a32(block.data(), frames * 2 * sizeof(float)));
  hashes += (hashes.empty() ? "" : ",") + std::string(h);
}

// The dense engine load of the golden test, played by the sequencer: the same
// programs, global parameters, speech text and notes (every voice held), half
// the channels letting go at two seconds, two notes again at three and every
// note ending at four. A song cannot change the global parameters on the way;
// with reverb_time given, the song has that reverb time throughout (a short one
// lets the ring-out reach the reverb's cut and subnormal numbers).
std::vector<uint8_t> dense_song(int reverb_time = -1) {
  pel::SongBuilder b;
  b.time_division = 128;
  pel::song_tempo(b, 0, 500000);  // 256 ticks a second
  constexpr uint32_t kSecond = 256;
  b.raw_bank = pel::dense::bank();
  b.globals.assign(pel::dense::kGlobals.begin(), pel::dense::kGlobals.end());
  if (reverb_time >= 0) b.globals[0] = static_cast<uint8_t>(reverb_time);
  pel::song_add_text(b, pel::dense::kSpeechText);
  for (int ch = 0; ch < pel::kChannels; ++ch) {
    const auto a = static_cast<uint8_t>(40 + ch), c = static_cast<uint8_t>(47 + ch);
    pel::song_program(b, ch, 0, static_cast<uint8_t>(ch));
    pel::song_note(b, ch, 0, a, 100);
    pel::song_note(b, ch, 0, c, 90);
    const uint32_t end = ch < 8 ? 2 * kSecond : 4 * kSecond;
    pel::song_note(b, ch, end, a, 0);
    pel::song_note(b, ch, end, c, 0);
  }
  pel::song_note_span(b, 0, 3 * kSecond, kSecond, 52, 110);
  pel::song_note_span(b, 3, 3 * kSecond, kSecond, 36, 80);
  std::vector<uint8_t> image;
  std::string why;
  if (!pel::song_write(b, &image, &why)) {
    std::fprintf(stderr, "pelodrine-wasm-fixtures: the dense song: %s\n", why.c_str());
    image.clear();
  }
  return image;
}

std::vector<uint8_t> demo_song() {
  std::vector<uint8_t> image;
  std::string why;
  if (!pel::song_write(pel::demo_song(true), &image, &why)) {
    std::fprintf(stderr, "pelodrine-wasm-fixtures: the demo song: %s\n", why.c_str());
    image.clear();
  }
  return image;
}

// The instrument: the demo song's sounds (the version without noise, since an
// instrument's noise is always clock-seeded) played by MIDI sent at odd frame
// offsets, at rate. Away from 44.1 kHz the engine's coefficients come from the
// maths library, so the rates are where a libm of another machine would show.
struct MidiEvent {
  uint64_t frame;
  std::vector<uint8_t> bytes;
};

std::vector<MidiEvent> instrument_script(uint32_t rate) {
  std::vector<MidiEvent> e;
  const auto at = [&](double seconds, uint64_t extra) { return static_cast<uint64_t>(seconds * rate) + extra; };
  for (int ch = 0; ch < 8; ++ch) {
    e.push_back({0, {static_cast<uint8_t>(0xc0 | ch), static_cast<uint8_t>(ch), static_cast<uint8_t>(0xb0 | ch), 7, 90}});
  }
  e.push_back({0, {0xcf, 7, 0xbf, 7, 110}});
  for (int k = 0; k < 12; ++k) {
    const auto ch = static_cast<uint8_t>(k % 8);
    const auto key = static_cast<uint8_t>(48 + 5 * k % 36);
    e.push_back({at(0.25 * k, 37u * k), {static_cast<uint8_t>(0x90 | ch), key, 100}});
    e.push_back({at(0.25 * k + 0.2, 11u * k), {static_cast<uint8_t>(0x80 | ch), key, 0}});
  }
  e.push_back({at(0.5, 3), {0x9f, 60, 100}});
  e.push_back({at(1.5, 1), {0xe2, 0x60, 0x50, 0xb1, 1, 100}});
  e.push_back({at(2.5, 5), {0x8f, 60, 0}});
  std::stable_sort(e.begin(), e.end(), [](const MidiEvent& a, const MidiEvent& b) { return a.frame < b.frame; });
  return e;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

std::string json_escape(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(ch));
      out += u;
    } else {
      out += ch;
    }
  }
  return out;
}

// A MIDI file of one bar whose second channel has a controller but no note:
// the compiler warns that it drops that channel's events.
std::vector<uint8_t> warning_midi() {
  const std::vector<uint8_t> track = {
      0x00, 0x90, 60, 100,    // channel 1: a note
      0x00, 0xb1, 7, 100,     // channel 2: its volume, and nothing to play
      0x83, 0x00, 0x80, 60, 0,  // 384 ticks later the note ends
      0x00, 0xff, 0x2f, 0x00};
  std::vector<uint8_t> smf = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 0,
                              static_cast<uint8_t>(track.size())};
  smf.insert(smf.end(), track.begin(), track.end());
  return smf;
}

bool write_file(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Renders the case natively and appends its entry to json.
bool render(const Case& c, std::string& json) {
  pel_song* song = nullptr;
  // A MIDI file is named as the module's test names it, so that the warnings
  // read the same.
  std::vector<std::string> warnings;
  const std::string file = c.name + ".mid";
  const auto collect = [](void* context, const char* message) {
    static_cast<std::vector<std::string>*>(context)->push_back(message);
  };
  const pel_result opened =
      c.midi ? pel_song_compile_midi(c.image.data(), c.image.size(), nullptr, file.c_str(), collect, &warnings, &song)
             : pel_song_open(c.image.data(), c.image.size(), &song);
  if (opened != PEL_OK || pel_song_set_noise_seed(song, c.seed) != PEL_OK ||
      (c.seek != 0 && pel_song_seek(song, c.seek) != PEL_OK)) {
    std::fprintf(stderr, "pelodrine-wasm-fixtures: %s: %s\n", c.name.c_str(), pel_last_error());
    pel_song_close(song);
    return false;
  }
  const uint64_t frames = c.seek != 0 ? uint64_t{c.seconds} * PELODRINE_SONG_RATE
                                      : pel_song_length(song) + uint64_t{c.ring_out_seconds} * PELODRINE_SONG_RATE;
  std::vector<float> block(2 * kBlockFrames);
  std::string hashes;
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t done = 0; done < frames;) {
    const auto n = static_cast<uint32_t>(frames - done < kBlockFrames ? frames - done : kBlockFrames);
    pel_song_render_float(song, block.data(), n);
    append_hash(hashes, block, n);
    done += n;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string s16;
  if (c.s16) {
    pel_song_rewind(song);
    std::vector<int16_t> pcm(2 * kBlockFrames);
    uint32_t h = 0x811c9dc5u;
    for (uint64_t done = 0; done < frames;) {
      const auto n = static_cast<uint32_t>(frames - done < kBlockFrames ? frames - done : kBlockFrames);
      pel_song_render_s16(song, pcm.data(), n);
      h = fnv1a32(pcm.data(), n * 2 * sizeof(int16_t), h);
      done += n;
    }
    char text[32];
    std::snprintf(text, sizeof text, ", \"s16\": \"%08" PRIx32 "\"", h);
    s16 = text;
  }
  // Where the ring-out falls silent, or (seeked) the frame rendered from.
  char place[96];
  if (c.seek != 0) {
    std::snprintf(place, sizeof place, "\"seek\": %" PRIu64, c.seek);
  } else {
    const uint64_t at = finished_at(song);
    std::snprintf(place, sizeof place, "\"finished_at\": %" PRIu64 ", \"ring_out_end\": %" PRIu64, at,
                  ring_out_end(song));
  }
  pel_song_close(song);
  std::string listed;
  for (const std::string& w : warnings) listed += (listed.empty() ? "\"" : ", \"") + json_escape(w) + "\"";
  // A seeked case plays the file another case writes.
  const std::string& image_name = c.seek != 0 ? std::string("builtin") : c.name;
  char head[512];
  std::snprintf(head, sizeof head,
                "%s    {\"name\": \"%s\", \"%s\": \"%s.%s\", \"seed\": %" PRIu32 ", \"frames\": %" PRIu64
                ", \"block\": %" PRIu32 ", \"native_seconds\": %.3f%s, %s,\n     \"hashes\": [",
                json.empty() ? "" : ",\n", c.name.c_str(), c.midi ? "midi" : "image", image_name.c_str(),
                c.midi ? "mid" : "bin", c.seed, frames, kBlockFrames, seconds, s16.c_str(), place);
  json += head + hashes + "]";
  if (c.midi) json += ",\n     \"warnings\": [" + listed + "]";
  json += "}";
  return true;
}

}  // namespace

// An instrument case: a bank (a song image's, written as bank_file, or the
// factory bank when bank_file is empty) at rate, played by script, with
// program parameters edited before the first render.
struct Edit {
  int channel, index;
  uint8_t value;
};
struct Instrument {
  std::string name;
  std::vector<uint8_t> bank_image;
  std::string bank_file;
  uint32_t rate;
  std::vector<MidiEvent> script;
  std::vector<Edit> edits;
  uint32_t seconds;
};

// Renders the instrument case natively, in whole-second calls, with each
// event queued at its offset within its call.
bool render_instrument(const std::string& dir, const Instrument& c, std::string& json) {
  pel_bank* bank = nullptr;
  pel_synth* synth = nullptr;
  const pel_result made = c.bank_file.empty() ? pel_bank_factory(&bank)
                                              : pel_bank_from_song(c.bank_image.data(), c.bank_image.size(), &bank);
  if (made != PEL_OK || pel_synth_create(c.rate, bank, &synth) != PEL_OK) {
    std::fprintf(stderr, "pelodrine-wasm-fixtures: %s: %s\n", c.name.c_str(), pel_last_error());
    pel_bank_free(bank);
    return false;
  }
  pel_bank_free(bank);
  std::string edits;
  for (const Edit& e : c.edits) {
    if (pel_synth_set_program_param(synth, e.channel, e.index, e.value) != PEL_OK) {
      std::fprintf(stderr, "pelodrine-wasm-fixtures: %s: %s\n", c.name.c_str(), pel_last_error());
      pel_synth_free(synth);
      return false;
    }
    edits += (edits.empty() ? "[" : ", [") + std::to_string(e.channel) + ", " + std::to_string(e.index) + ", " +
             std::to_string(e.value) + "]";
  }
  const uint32_t rate = c.rate;
  const uint64_t frames = uint64_t{c.seconds} * rate;
  std::vector<float> block(2 * rate);
  std::string hashes, events;
  size_t next = 0;
  for (uint64_t done = 0; done < frames;) {
    const auto n = static_cast<uint32_t>(frames - done < rate ? frames - done : rate);
    for (; next < c.script.size() && c.script[next].frame < done + n; ++next) {
      const MidiEvent& m = c.script[next];
      pel_synth_midi(synth, static_cast<uint32_t>(m.frame - done), m.bytes.data(), m.bytes.size());
    }
    pel_synth_render_float(synth, block.data(), n);
    append_hash(hashes, block, n);
    done += n;
  }
  pel_synth_free(synth);
  for (const MidiEvent& m : c.script) {
    events += (events.empty() ? "[" : ", [") + std::to_string(m.frame) + ", [";
    for (size_t i = 0; i < m.bytes.size(); ++i) events += (i == 0 ? "" : ", ") + std::to_string(m.bytes[i]);
    events += "]]";
  }
  char head[256];
  std::snprintf(head, sizeof head,
                ",\n    {\"name\": \"%s\", \"instrument\": true, \"bank\": \"%s\", "
                "\"rate\": %u, \"frames\": %" PRIu64 ", \"block\": %u,\n     \"events\": [",
                c.name.c_str(), c.bank_file.empty() ? "factory" : c.bank_file.c_str(), rate, frames, rate);
  json += head + events + "],\n     \"edits\": [" + edits + "],\n     \"hashes\": [" +
          hashes + "]}";
  return c.bank_file.empty() || write_file(dir + "/" + c.bank_file, c.bank_image.data(), c.bank_image.size());
}

// A chord and a low note on channel 1, where a sound edited on that channel is heard.
std::vector<MidiEvent> edit_script() {
  return {{100, {0x90, 60, 100, 64, 100, 67, 100}},
          {44100, {0x80, 60, 0, 64, 0, 67, 0}},
          {52920, {0x90, 48, 110}},
          {79380, {0x80, 48, 0}}};
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pelodrine-wasm-fixtures OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<Case> cases = {
      {"builtin", std::vector<uint8_t>(kBuiltinSong, kBuiltinSong + kBuiltinSongSize), 1, 4, false},
      {"demo", demo_song(), 0x1234abcdu, 4, true},
      {"dense", dense_song(), pel::dense::kSeed, 4, false},
      {"dense_short_reverb", dense_song(4), pel::dense::kSeed, 45, false},
      {"lanternfall_gm", read_file(std::string(PELODRINE_SOURCE_DIR) + "/songs/lanternfall/lanternfall.mid"), 1, 4,
       false, true},
      {"warnings", warning_midi(), 1, 2, false, true},
      // A minute in, with notes held across the frame and an odd frame.
      {"builtin_seek", std::vector<uint8_t>(kBuiltinSong, kBuiltinSong + kBuiltinSongSize), 1, 0, false, false,
       60ull * PELODRINE_SONG_RATE + 1237, 3},
  };
  std::string json;
  for (const Case& c : cases) {
    const std::string file = dir + "/" + c.name + (c.midi ? ".mid" : ".bin");
    if (c.image.empty() || (c.seek == 0 && !write_file(file, c.image.data(), c.image.size()))) {
      std::fprintf(stderr, "pelodrine-wasm-fixtures: cannot write %s\n", file.c_str());
      return 1;
    }
    if (!render(c, json)) return 1;
  }
  std::vector<uint8_t> quiet;
  std::string why;
  if (!pel::song_write(pel::demo_song(false), &quiet, &why)) {
    std::fprintf(stderr, "pelodrine-wasm-fixtures: the demo song without noise: %s\n", why.c_str());
    return 1;
  }
  std::vector<Instrument> instruments;
  for (uint32_t rate : {44100u, 48000u, 22050u}) {
    instruments.push_back({"instrument_" + std::to_string(rate), quiet, "demo_quiet.bin", rate, instrument_script(rate),
                           {}, 4});
  }
  // Two octaves up on channel 1's piano, as a page's editor would set it.
  const int transpose = pel_program_param_find("osc1_transpose");
  instruments.push_back({"instrument_edited", {}, "", 44100, edit_script(), {{0, transpose, 88}}, 2});
  for (const Instrument& c : instruments) {
    if (!render_instrument(dir, c, json)) return 1;
  }
  const std::string text = "{\"cases\": [\n" + json + "\n]}\n";
  if (!write_file(dir + "/cases.json", text.data(), text.size())) {
    std::fprintf(stderr, "pelodrine-wasm-fixtures: cannot write %s/cases.json\n", dir.c_str());
    return 1;
  }
  return 0;
}
