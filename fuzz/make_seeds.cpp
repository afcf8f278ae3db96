// Writes the hand-made part of the fuzzers' seed corpora: small song images from
// the image writer, MIDI byte streams, Standard MIDI Files and patch texts. Run
// as fuzz_make_seeds DIR; it writes DIR/song, DIR/midi, DIR/smf and DIR/patch.
// The other seeds are copies: the demo song (pelodrine-fixture --no-noise) and
// the built-in song's MIDI file and patch text. DIR/lv2 gets the LV2 plugin's
// host messages.
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "host/song_writer.h"
#include "lv2_fuzz_input.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool write(const std::string& path, const Bytes& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

bool write_text(const std::string& path, const std::string& text) {
  return write(path, Bytes(text.begin(), text.end()));
}

pel::ProgramDef program(uint8_t wave, uint8_t polyphony) {
  pel::ProgramDef p;
  p.params.fill(64);
  p.params[2] = wave;
  p.params[7] = 100;
  p.params[34] = 100;
  p.params[36] = 30;
  p.params[37] = 100;
  p.params[59] = 100;
  p.params[84] = polyphony;
  p.routes = {{0, 127, 37}, {7, 111, 59}, {10, 80, 21}};
  return p;
}

std::vector<uint8_t> globals() {
  std::vector<uint8_t> g(pel::kGlobalParams, 64);
  g[11] = 0;
  g[12] = 127;
  return g;
}

// Songs that reach every stream kind, a tempo map, speech and the limits.
std::vector<pel::SongBuilder> songs() {
  std::vector<pel::SongBuilder> out;

  pel::SongBuilder empty;
  empty.globals = globals();
  out.push_back(empty);

  pel::SongBuilder notes;
  notes.globals = globals();
  pel::song_add_program(notes, program(1, 4));
  pel::song_tempo(notes, 0, 371519);
  pel::song_program(notes, 0, 0, 0);
  pel::song_note_span(notes, 0, 1, 64, 60, 100);
  pel::song_note_span(notes, 0, 1, 64, 64, 90);
  pel::song_note_span(notes, 0, 70, 30, 67, 80);
  out.push_back(notes);

  pel::SongBuilder streams;
  streams.time_division = 96;
  streams.globals = globals();
  pel::song_add_program(streams, program(2, 2));
  pel::song_add_program(streams, program(3, 1));
  pel::song_tempo(streams, 0, 500000);
  pel::song_tempo(streams, 48, 250000, 3, 4, 8);
  for (int ch : {0, 5, 15}) {
    pel::song_program(streams, ch, 0, ch == 5 ? 1 : 0);
    pel::song_pitch_bend(streams, ch, 10, 0, 64);
    for (int c = 1; c <= 7; ++c) pel::song_controller(streams, ch, 4 * c, c, static_cast<uint8_t>(16 * c));
    pel::song_note_span(streams, ch, 2, 40, static_cast<uint8_t>(48 + ch), 100);
  }
  pel::song_controller(streams, 15, 1, 4, 0);
  pel::song_add_text(streams, "!hEH_LOW_ wER_LD");
  pel::song_add_text(streams, " ");
  out.push_back(streams);

  // Every event of one tick in one stream, so the tick is split over buffers.
  pel::SongBuilder dense;
  dense.globals = std::vector<uint8_t>(10, 1);  // shorter than the engine reads: padded
  pel::song_add_program(dense, program(5, 32));
  for (int i = 0; i < 40; ++i) pel::song_note(dense, 1, 5, static_cast<uint8_t>(30 + i), 90);
  pel::song_controller(dense, 1, 5, 1, 1);
  pel::song_controller(dense, 1, 5, 1, 2);
  pel::song_note(dense, 1, 0xfffff0, 30, 0);
  out.push_back(dense);

  // More notes at one tick than one MIDI buffer holds (two bytes each under
  // running status), so the sequencer splits the tick.
  pel::SongBuilder split;
  split.globals = globals();
  pel::song_add_program(split, program(1, 32));
  for (int i = 0; i < 2100; ++i) pel::song_note(split, 2, 1, static_cast<uint8_t>(20 + i % 80), i % 2 == 0 ? 90 : 0);
  out.push_back(split);

  // Parameter bytes above 128 that the engine turns into NaN (a pan of 160, a
  // master high cut of 200), and the slowest tempo at one tick per quarter: a
  // song of days, which the fuzzer renders only the first seconds of.
  pel::SongBuilder invalid;
  invalid.globals = globals();
  invalid.globals[12] = 200;
  pel::ProgramDef wide = program(1, 8);
  wide.params[0] = 160;
  pel::song_add_program(invalid, wide);
  invalid.time_division = 1;
  pel::song_tempo(invalid, 0, 9739154);
  pel::song_note(invalid, 0, 0, 60, 100);
  pel::song_note(invalid, 0, pel::kMaxDelta, 60, 0);
  out.push_back(invalid);
  return out;
}

std::vector<Bytes> midi_streams() {
  return {
      {0x90, 0x3c, 0x40, 0x3e, 0x40, 0xfd},
      {0xc0, 0x01, 0x90, 0x3c, 0x40, 0xfd, 0x3c, 0x00, 0xfd},
      {0xb0, 0x07, 0x00, 0xb0, 0x78, 0x00, 0xb0, 0x7b, 0x00, 0x80, 0x3c, 0x10, 0xfd},
      {0xc2, 0x02, 0x92, 0x40, 0x50, 0xfd},
      {0xcf, 0x03, 0xbf, 0x04, 0x01, 0x9f, 0x30, 0x60, 0x32, 0x60, 0x8f, 0x30, 0x00, 0xfd},
      {0xa0, 0x01, 0x02, 0xd0, 0x05, 0xe0, 0x00, 0x40, 0xf8, 0x12, 0xfe, 0xff, 0x90, 0x3c, 0x40, 0xfd},
      {0x40, 0x90, 0x3c, 0xfd},
  };
}

uint8_t low7(uint32_t v) { return static_cast<uint8_t>(v & 0x7f); }

Bytes vlq(uint32_t v) {
  Bytes out{low7(v)};
  while (v >>= 7) out.insert(out.begin(), static_cast<uint8_t>(0x80 | low7(v)));
  return out;
}

void put_be(Bytes& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Track {
  Bytes body;
  Track& at(uint32_t delta, std::initializer_list<uint8_t> bytes) {
    const Bytes d = vlq(delta);
    body.insert(body.end(), d.begin(), d.end());
    body.insert(body.end(), bytes);
    return *this;
  }
};

Bytes smf(const std::vector<Track>& tracks, uint16_t division, uint16_t format) {
  Bytes out = {'M', 'T', 'h', 'd'};
  put_be(out, 6, 4);
  put_be(out, format, 2);
  put_be(out, static_cast<uint32_t>(tracks.size()), 2);
  put_be(out, division, 2);
  for (const Track& t : tracks) {
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    put_be(out, static_cast<uint32_t>(t.body.size()), 4);
    out.insert(out.end(), t.body.begin(), t.body.end());
  }
  return out;
}

std::vector<Bytes> midi_files() {
  Track tempo;
  tempo.at(0, {0xff, 0x03, 0x04, 'm', 'a', 'i', 'n'})
      .at(0, {0xff, 0x51, 0x03, 0x07, 0xa1, 0x20})
      .at(0, {0xff, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08})
      .at(384, {0xff, 0x51, 0x03, 0x05, 0x16, 0x15})
      .at(0, {0xff, 0x2f, 0x00});
  Track lead;
  lead.at(0, {0xc0, 0x01})
      .at(0, {0xb0, 0x07, 0x64})
      .at(0, {0x90, 0x3c, 0x64})
      .at(0, {0x40, 0x50})  // running status
      .at(96, {0x80, 0x3c, 0x00})
      .at(0, {0x90, 0x40, 0x00})
      .at(10, {0xe0, 0x00, 0x48})
      .at(0, {0xf0, 0x03, 0x7e, 0x7f, 0xf7})
      .at(0, {0xff, 0x2f, 0x00});
  Track speech;
  speech.at(0, {0xbf, 0x04, 0x00}).at(0, {0x9f, 0x30, 0x60}).at(200, {0x9f, 0x30, 0x00}).at(0, {0xff, 0x2f, 0x00});
  Track single;
  single.at(0, {0x90, 0x3c, 0x64}).at(0x0fffffff, {0x80, 0x3c, 0x40}).at(0, {0xff, 0x2f, 0x00});
  return {smf({tempo, lead, speech}, 96, 1), smf({single}, 480, 0)};
}

const char* const kPatches[] = {
    "[program lead]\n"
    "velocity -> env1_gain 127\n"
    "[channels]\n"
    "1 = lead\n",

    "# every section\n"
    "[globals]\n"
    "reverb_time = 51\n"
    "master_comp_mode = peak\n"
    "[program bass]\n"
    "osc1_wave = pulse\n"
    "osc1_volume = 127\n"
    "polyphony = 1\n"
    "env2 -> filter1_cutoff 90\n"
    "controller7 -> volume 111\n"
    "[program pad]\n"
    "osc2_wave = 3\n"
    "lfo1 -> pan 40\n"
    "[channels]\n"
    "2 = bass\n"
    "16 = 1\n"
    "[speech]\n"
    "text = \"!hEH_LOW_ wER_LD\"\n"
    "text = \"a \\\"quoted\\\" \\\\ and \\x41 # not a comment\"\n",
};

}  // namespace

// Well-formed blocks of host messages: notes at odd frames, patch messages, the
// system reset, frames out of order and past the block, and odd gains.
std::vector<Bytes> lv2_inputs() {
  using pel::fuzz::Lv2InputWriter;
  std::vector<Bytes> out;
  {
    Lv2InputWriter w(0, 0.0f);
    w.midi(0, {0x90, 60, 100});
    w.midi(17, {0xc0, 5});
    w.midi(63, {0x80, 60, 0});
    w.block(64);
    w.midi(1, {0xb0, 7, 90});
    w.midi(300, {0x91, 64, 1});
    w.block(333);
    w.midi(0, {0xff});
    w.block(1);
    w.block(4096);
    out.push_back(w.bytes);
  }
  {
    Lv2InputWriter w(pel::fuzz::kRate48k, -6.0f);
    w.patch_get(0);
    w.patch_set(0, "/nonexistent/patches.txt");
    w.midi(5, {0x90, 48, 127});
    w.block(256);
    w.patch_set(3, "/dev/null");
    w.midi(2, {0x80, 48, 0});  // before the one it follows
    w.midi(9000, {0x90, 50, 64});  // past the block
    w.block(100);
    w.block(0);
    out.push_back(w.bytes);
  }
  {
    Lv2InputWriter w(pel::fuzz::kRate96k | pel::fuzz::kSaveRestore | pel::fuzz::kDropResponses, NAN);
    w.patch_set(0, "/");
    w.midi(0, {0x99, 36, 100});
    w.midi(0, {0xf8});
    w.midi(1, {0xf0, 0x7e, 0xf7});
    w.block(2048);
    out.push_back(w.bytes);
  }
  {
    Lv2InputWriter w(pel::fuzz::kRefuseFrees, 1000.0f);
    for (int i = 0; i < 20; ++i) {
      w.midi(i, {0x90, static_cast<uint8_t>(40 + i), 100});
      w.block(static_cast<uint16_t>(1 + i * 37));
    }
    out.push_back(w.bytes);
  }
  return out;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  int n = 0;
  for (const pel::SongBuilder& b : songs()) {
    std::vector<uint8_t> image;
    std::string error;
    if (!pel::song_write(b, &image, &error)) {
      std::fprintf(stderr, "fuzz_make_seeds: song %d: %s\n", n, error.c_str());
      return 1;
    }
    ok &= write(dir + "/song/written" + std::to_string(n++), image);
  }
  n = 0;
  for (const Bytes& s : midi_streams()) ok &= write(dir + "/midi/stream" + std::to_string(n++), s);
  n = 0;
  for (const Bytes& f : midi_files()) ok &= write(dir + "/smf/file" + std::to_string(n++) + ".mid", f);
  n = 0;
  for (const char* p : kPatches) ok &= write_text(dir + "/patch/patch" + std::to_string(n++) + ".txt", p);
  n = 0;
  for (const Bytes& b : lv2_inputs()) ok &= write(dir + "/lv2/messages" + std::to_string(n++), b);
  return ok ? 0 : 1;
}
