/*
 * Runs the built renderer as a child process and judges it from outside, by its exit code, its
 * messages and the WAV files it leaves. The fixture gives each test its own folder with two
 * generated songs, one of them without noise so that separate renders can be compared value by
 * value. Outputs land beside the songs and are read back whole, or the folder is listed to show
 * that a refused or failed run left nothing. Since the progress bar needs a terminal, its test
 * goes through a pseudo-terminal in place of run().
 */
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/audio_output.h"
#include "tools/tool_runner.h"

namespace pel {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class RenderTool : public ::testing::Test {
 protected:
  // Tests that list the folder count on exactly these two songs being there at the start, so a
  // further file made here has to be added to their expected entries. A failed ASSERT in SetUp
  // keeps the test body from running on missing songs.
  void SetUp() override {
    ASSERT_TRUE(exists(tool("render"))) << "build pelodrine-render first";
    ASSERT_EQ(run(tool("fixture") + " -o " + quoted(dir_ / "quiet.bin") + " --no-noise").exit_code, 0);
    ASSERT_EQ(run(tool("fixture") + " -o " + quoted(dir_ / "noisy.bin")).exit_code, 0);
  }
  // The arguments go to a shell as they stand, so paths must already be quoted; in() does that for
  // names in the test's folder.
  ToolResult render(const std::string& args) { return run(tool("render") + " " + args); }
  std::string in(const std::string& name) { return quoted(dir_ / name); }

  TempDir dir_;
};

// The result is interleaved stereo: value 2n is the left channel of frame n and 2n + 1 the right,
// so a second at 44100 Hz takes 88,200 values. The bytes are copied with memcpy because a byte
// buffer may not be read through a float pointer.
std::vector<float> floats(const WavFile& w) {
  std::vector<float> v(w.data.size() / 4);
  std::memcpy(v.data(), w.data.data(), v.size() * 4);
  return v;
}

TEST_F(RenderTool, UsageErrorsExitWith2AndShowTheUsage) {
  const std::string song = in("quiet.bin");
  const std::string out = " -o " + in("out.wav");
  // Each case breaks one rule: a missing output or value, a malformed or out-of-range number, an
  // unknown option, a second song, a value given to a flag. 4294967296 is 2^32, one more than 32
  // bits can hold.
  const std::string cases[] = {
      "",
      song,
      song + " -o",
      song + out + " --tail",
      song + out + " --tail abc",
      song + out + " --tail -1",
      song + out + " --seed",
      song + out + " --seed 12x",
      song + out + " --seed 4294967296",
      song + out + " --loud",
      song + " " + song + out,
      song + out + " --tail=",
      song + out + " --float=yes",
      song + out + " --gain 30",
      song + out + " --rate 44100.5",
      song + out + " --rate 1000",
      song + out + " --reverb 128",
      song + out + " --chorus 1.5",
      out + " --patches " + in("p.txt"),  // only for a MIDI file
      song + " -o " + song,                      // the output would replace the song
      "-- " + song + out,                        // "-o" after "--" is an operand
  };
  for (const std::string& args : cases) {
    const ToolResult r = render(args);
    EXPECT_EQ(r.exit_code, 2) << args;
    EXPECT_THAT(r.err, HasSubstr("usage: pelodrine-render [SONG] -o OUT.wav")) << args;
  }
  // No case may have created out.wav, nor may the one naming the song as its own output have added
  // anything.
  EXPECT_THAT(dir_.entries(), UnorderedElementsAre("quiet.bin", "noisy.bin"));
}

TEST_F(RenderTool, WithoutASongImageRendersTheBuiltInSong) {
  // With no tail the size comes from the song alone: the bound below is 120 seconds of 44,100
  // frames at 4 bytes, about 21 MB.
  const ToolResult r = render("-o " + in("builtin.wav") + " --tail 0");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // About three minutes of 16-bit stereo.
  EXPECT_GT(read_bytes(dir_ / "builtin.wav").size(), 120u * 44100 * 4);
}

TEST_F(RenderTool, BadInputsAndWriteErrorsExitWith1AndLeaveNoFile) {
  // Half of a good image still opens and reads, so the refusal has to come from checking its
  // contents.
  std::vector<uint8_t> truncated = read_bytes(dir_ / "quiet.bin");
  truncated.resize(truncated.size() / 2);
  {
    FILE* f = std::fopen((dir_ / "half.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(truncated.data(), 1, truncated.size(), f);
    std::fclose(f);
  }
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {in("missing.bin") + " -o " + in("out.wav"), "missing.bin: No such file"},
      {in("half.bin") + " -o " + in("out.wav"), "half.bin: "},
      {in("quiet.bin") + " -o " + in("no/such/dir/out.wav"), "out.wav: No such file"},
  };
  for (const Case& c : cases) {
    const ToolResult r = render(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args;
    // Exactly one newline means one line of error, with no usage text after it as for a wrong
    // command line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_THAT(render(in("half.bin") + " -o " + in("out.wav")).err, HasSubstr("runs past the end of the image"));

  // A file size limit makes the writes fail part-way through the render.
  const ToolResult limited = run("trap '' XFSZ; ulimit -f 64; exec " + tool("render") + " " + in("quiet.bin") +
                                 " -o " + in("out.wav"));
  // An ignored SIGXFSZ stays ignored across exec, so the write beyond the limit returns an error
  // the renderer can report. With the default action the signal would kill it, and there would be
  // no exit code or message to check.
  EXPECT_EQ(limited.exit_code, 1);
  EXPECT_THAT(limited.err, HasSubstr("out.wav: write error"));
  // Neither out.wav nor a temporary file may remain from the failed write; half.bin is the test's
  // own.
  EXPECT_THAT(dir_.entries(), UnorderedElementsAre("quiet.bin", "noisy.bin", "half.bin"));
}

TEST_F(RenderTool, SixteenBitOutputIsTheSharedConversionOfTheFloatRender) {
  ASSERT_EQ(render(in("quiet.bin") + " -o " + in("f.wav") + " --float").exit_code, 0);
  ASSERT_EQ(render(in("quiet.bin") + " -o " + in("i.wav")).exit_code, 0);
  const WavFile f = read_wav(dir_ / "f.wav");
  const WavFile i = read_wav(dir_ / "i.wav");
  ASSERT_TRUE(f.valid);
  ASSERT_TRUE(i.valid);
  // In a WAV header, format 3 is IEEE float and format 1 is integer PCM.
  EXPECT_EQ(f.format_tag, 3);
  EXPECT_EQ(f.bits, 32);
  EXPECT_EQ(i.format_tag, 1);
  EXPECT_EQ(i.bits, 16);
  for (const WavFile* w : {&f, &i}) {
    EXPECT_EQ(w->channels, 2);
    EXPECT_EQ(w->rate, 44100u);
    // The RIFF size counts what follows the tag and the size field itself, which take 8 bytes
    // together.
    EXPECT_EQ(w->riff_size, w->file_size - 8);
  }
  const std::vector<float> x = floats(f);
  ASSERT_EQ(i.data.size() * 2, f.data.size());
  // Counts values that are not silence: two silent files would agree at each position and prove
  // nothing about the conversion.
  size_t nonzero = 0;
  for (size_t k = 0; k < x.size(); ++k) {
    int16_t v;
    std::memcpy(&v, &i.data[2 * k], 2);
    ASSERT_EQ(v, audio_convert(x[k], 32768.0f)) << "value " << k;
    nonzero += v != 0;
  }
  EXPECT_GT(nonzero, x.size() / 2);
}

TEST_F(RenderTool, RendersAreReproducibleWithoutNoiseOrWithASeed) {
  struct Pair {
    const char* song;
    const char* first;
    const char* second;
  };
  // The noisy song needs a seed to repeat. Its second run gives the same options in the other
  // order, which must not matter. This pair has to stay last, because the check after the loop
  // reads the a.wav it leaves behind.
  const Pair pairs[] = {
      {"quiet.bin", "--float", "--float"},
      {"noisy.bin", "--float --seed 11", "--seed 11 --float"},
  };
  for (const Pair& p : pairs) {
    ASSERT_EQ(render(in(p.song) + " " + p.first + " -o " + in("a.wav")).exit_code, 0);
    ASSERT_EQ(render(in(p.song) + " " + p.second + " -o " + in("b.wav")).exit_code, 0);
    const std::vector<uint8_t> a = read_bytes(dir_ / "a.wav");
    // Guards against two short or empty files passing as equal.
    EXPECT_GT(a.size(), 1000000u);
    EXPECT_TRUE(a == read_bytes(dir_ / "b.wav")) << p.song;
  }
  // The seed does reach the noise: another seed gives other samples.
  ASSERT_EQ(render(in("noisy.bin") + " --float --seed 12 -o " + in("c.wav")).exit_code, 0);
  EXPECT_FALSE(read_bytes(dir_ / "a.wav") == read_bytes(dir_ / "c.wav"));
}

TEST_F(RenderTool, TailAddsExactlyItsSeconds) {
  ASSERT_EQ(render(in("quiet.bin") + " -o " + in("t0.wav") + " --tail 0").exit_code, 0);
  ASSERT_EQ(render(in("quiet.bin") + " -o " + in("t1.wav") + " --tail 1.5").exit_code, 0);
  ASSERT_EQ(render(in("quiet.bin") + " -o " + in("t3.wav") + " --tail=3").exit_code, 0);
  const size_t base = read_wav(dir_ / "t0.wav").data.size();
  // 1.5 seconds are 66,150 frames of 4 bytes, 264,600 bytes more than the render without a tail.
  EXPECT_EQ(read_wav(dir_ / "t1.wav").data.size(), base + 66150 * 4);
  EXPECT_EQ(read_wav(dir_ / "t3.wav").data.size(), base + 3 * 44100 * 4);
  // The song's part is the same in all three.
  const std::vector<uint8_t> t0 = read_wav(dir_ / "t0.wav").data;
  const std::vector<uint8_t> t3 = read_wav(dir_ / "t3.wav").data;
  EXPECT_TRUE(std::equal(t0.begin(), t0.end(), t3.begin()));
}

// By default the render ends a second after the sound has decayed below -96 dBFS:
// the last second is that quiet, the sample before it is not, and the song's
// part is the same as with a fixed tail.
TEST_F(RenderTool, AutoTailEndsOneQuietSecondAfterTheSoundDecays) {
  ASSERT_EQ(render(in("quiet.bin") + " --float --tail 0 -o " + in("t0.wav")).exit_code, 0);
  ASSERT_EQ(render(in("quiet.bin") + " --float -o " + in("auto.wav")).exit_code, 0);
  ASSERT_EQ(render(in("quiet.bin") + " --float --tail auto -o " + in("auto2.wav")).exit_code, 0);
  const std::vector<float> t0 = floats(read_wav(dir_ / "t0.wav"));
  const std::vector<float> a = floats(read_wav(dir_ / "auto.wav"));
  EXPECT_TRUE(read_bytes(dir_ / "auto.wav") == read_bytes(dir_ / "auto2.wav"));
  // Two seconds of stereo values, 176,400 of them; the next line caps the tail at thirty seconds,
  // so a search for silence that runs on is caught too.
  ASSERT_GT(a.size(), t0.size() + 2 * 44100 * 2);  // the reverb rings well past a second
  EXPECT_LT(a.size(), t0.size() + 30 * 44100 * 2);
  EXPECT_TRUE(std::equal(t0.begin(), t0.end(), a.begin()));
  // The last second is 44,100 frames of two values. The limit 1.5849e-5 is -96 dB as a factor,
  // 10^(-96/20).
  const size_t quiet_from = a.size() - 2 * 44100;
  for (size_t k = quiet_from; k < a.size(); ++k) ASSERT_LT(std::fabs(a[k]), 1.5849e-5f) << k;
  // The frame just before the quiet second must reach the limit in at least one channel; otherwise
  // the render ran on longer than the one second it promises.
  EXPECT_GE(std::max(std::fabs(a[quiet_from - 2]), std::fabs(a[quiet_from - 1])), 1.5849e-5f);
}

TEST_F(RenderTool, GainScalesAndRateConvertsTheSameSong) {
  ASSERT_EQ(render(in("quiet.bin") + " --float --tail 1 -o " + in("ref.wav")).exit_code, 0);
  ASSERT_EQ(render(in("quiet.bin") + " --float --tail 1 --gain=-6.0206 -o " + in("half.wav")).exit_code, 0);
  ASSERT_EQ(render(in("quiet.bin") + " --float --tail 1 --rate 48000 -o " + in("48k.wav")).exit_code, 0);
  const std::vector<float> ref = floats(read_wav(dir_ / "ref.wav"));
  const std::vector<float> half = floats(read_wav(dir_ / "half.wav"));
  ASSERT_EQ(ref.size(), half.size());
  // -6.0206 dB is 20 * log10(0.5), so values are halved. The step of 7 is odd and therefore visits
  // both channels in turn.
  for (size_t k = 0; k < ref.size(); k += 7) ASSERT_NEAR(half[k], ref[k] * 0.5f, 1e-6f + std::fabs(ref[k]) * 1e-4f);

  // The converted file has the same length in seconds, begins at the same time
  // (no converter delay) and keeps the level.
  const WavFile w48 = read_wav(dir_ / "48k.wav");
  ASSERT_TRUE(w48.valid);
  EXPECT_EQ(w48.rate, 48000u);
  const std::vector<float> c = floats(w48);
  // Dividing by 2 gives frames and by the rate gives seconds, which makes the two files
  // comparable: 48,000 frames at one rate last as long as 44,100 at the other. Rounding may cost
  // up to two frames.
  EXPECT_NEAR(c.size() / 2 / 48000.0, ref.size() / 2 / 44100.0, 2.0 / 44100);
  // Finds the first value of at least 0.001 in either channel and returns its frame, so that
  // onsets can be compared in seconds.
  auto first_sound = [](const std::vector<float>& v) {
    size_t k = 0;
    while (k < v.size() && std::fabs(v[k]) < 1e-3f) ++k;
    return k / 2;
  };
  EXPECT_NEAR(first_sound(c) / 48000.0, first_sound(ref) / 44100.0, 0.0005);
  auto rms = [](const std::vector<float>& v) {
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    return std::sqrt(sum / v.size());
  };
  // The level of the whole file may differ by 0.05 dB at most; a converter that lost or added gain
  // would show here even with the length and start right.
  EXPECT_NEAR(20 * std::log10(rms(c) / rms(ref)), 0.0, 0.05);
}

TEST_F(RenderTool, HelpAndVersionAnswerWithoutRendering) {
  char line[512];
  std::string help;
  // Help and version go to stdout, which popen reads, while run() hands back only stderr.
  FILE* p = popen((tool("render") + " --help").c_str(), "r");
  ASSERT_NE(p, nullptr);
  while (std::fgets(line, sizeof line, p) != nullptr) help += line;
  EXPECT_EQ(pclose(p), 0);
  for (const char* option : {"-o, --output", "--patches", "--float", "--tail", "--seed", "--gain", "--rate",
                             "-q, --quiet", "-h, --help", "--version"}) {
    EXPECT_THAT(help, HasSubstr(option));
  }
  p = popen((tool("render") + " --version").c_str(), "r");
  ASSERT_NE(p, nullptr);
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_STREQ(line, "pelodrine-render 0.3.0\n");
}

// Samples driven into the 16-bit ceiling are counted and reported once, at the
// end, in place of a click per sample that the user would have to find by ear.
TEST_F(RenderTool, SamplesDrivenIntoTheCeilingAreReportedOnce) {
  // 24 dB multiplies the samples by about 15.8, enough to push peaks of an ordinary song past full
  // scale.
  const ToolResult loud = render(in("quiet.bin") + " --gain 24 --tail 0 -o " + in("loud.wav"));
  EXPECT_EQ(loud.exit_code, 0) << loud.err;
  const std::regex once("pelodrine-render: [^\n]*quiet.bin: warning: --gain drives [0-9.]+ % of the samples to the "
                        "16-bit ceiling, where they are clipped; a lower gain keeps them clean\n");
  // regex_match has to cover the whole of stderr, so a second warning or any other line fails the
  // test, where a search would let it through.
  EXPECT_TRUE(std::regex_match(loud.err, once)) << loud.err;
  // The same song at its own level, and quiet, say nothing.
  EXPECT_EQ(render(in("quiet.bin") + " --tail 0 -o " + in("plain.wav")).err, "");
  // The same clipping happens here; -q only keeps the warning back.
  EXPECT_EQ(render(in("quiet.bin") + " --gain 24 --tail 0 -q -o " + in("loud.wav")).err, "");
}

// Runs the renderer with stderr on a terminal, as at a console, and returns
// what it drew there.
std::string render_on_terminal(const std::string& args) {
  int master = -1, slave = -1;
  // An empty result makes the caller fail on its check for song bars, so a missing terminal is not
  // taken for a pass.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "";
  const pid_t child = fork();
  if (child == 0) {
    close(master);
    dup2(slave, STDERR_FILENO);
    execl("/bin/sh", "sh", "-c", (tool("render") + " " + args + " >/dev/null").c_str(), static_cast<char*>(nullptr));
    // Reached only if the shell cannot be started; _exit leaves without running the test program's
    // own cleanup in the child.
    _exit(127);
  }
  // The parent must let go of its copy of the slave: the read on the master ends only once no
  // process holds the slave open.
  close(slave);
  std::string drawn;
  char buffer[4096];
  // Reading until the end comes before waitpid, because a child whose terminal buffer is full
  // would block in its write and never exit. On Linux the read then fails with EIO, which also
  // ends the loop.
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0) drawn.append(buffer, static_cast<size_t>(n));
  close(master);
  waitpid(child, nullptr, 0);
  return drawn;
}

// The bar follows the song by ticks, then a fixed ring-out by its own length:
// an hour of tail is not shown as done from its first second.
TEST_F(RenderTool, TheProgressBarFollowsAFixedRingOut) {
  const std::string drawn = render_on_terminal(in("quiet.bin") + " --tail 120 -o " + in("out.wav"));
  std::vector<int> song, tail;
  // Matches one drawing of the bar: 40 cells, the percentage, then the phase, with "song" padded
  // to the width of "ring-out". Redraws follow one another in the captured text, so the matches
  // come in the order they were drawn.
  const std::regex bar("\\[[#.]{40}\\] +([0-9]+)% (song    |ring-out) +[0-9.]+ s");
  for (std::sregex_iterator it(drawn.begin(), drawn.end(), bar), end; it != end; ++it) {
    ((*it)[2] == "song    " ? song : tail).push_back(std::stoi((*it)[1]));
  }
  ASSERT_FALSE(song.empty()) << drawn;
  ASSERT_GE(tail.size(), 10u) << drawn;
  EXPECT_TRUE(std::is_sorted(tail.begin(), tail.end()));
  // The ring-out starts its own count near zero, and further down a value between 30 and 70 must
  // turn up, so a bar that jumps from start to end fails.
  EXPECT_LT(tail.front(), 5);
  EXPECT_EQ(tail.back(), 100);
  EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](int p) { return p > 30 && p < 70; }));
}

// Files are told apart by their content, whatever their names.
TEST_F(RenderTool, MidiFilesPlayAndOtherFilesAreNamedForWhatTheyAre) {
  const std::string song_dir = std::string(PELODRINE_SOURCE_DIR) + "/songs/lanternfall/";
  // The MIDI file gets a .bin name, so only its content can tell the renderer what it is.
  std::system(("cp " + quoted(song_dir + "lanternfall.mid") + " " + in("song.bin")).c_str());
  const ToolResult midi = render(in("song.bin") + " --patches " + quoted(song_dir + "patches.txt") +
                                 " --seed 5 --tail 0 -o " + in("midi.wav"));
  ASSERT_EQ(midi.exit_code, 0) << midi.err;
  // The same seed on both sides makes the noise equal, so the built-in song must match the MIDI
  // file with its patches byte for byte.
  ASSERT_EQ(render("--seed 5 --tail 0 -o " + in("builtin.wav")).exit_code, 0);
  EXPECT_TRUE(read_bytes(dir_ / "midi.wav") == read_bytes(dir_ / "builtin.wav"));

  struct Kind {
    const char* bytes;
    // The length is given apart because several entries contain zero bytes, where strlen would
    // stop.
    size_t size;
    const char* named;
  };
  const Kind kinds[] = {
      {"RIFF\x24\0\0\0WAVEfmt ", 16, "is a WAV file, not a song image or MIDI file"},
      {"RIFF\x24\0\0\0sfbkLIST", 16, "is a SoundFont, not a song image or MIDI file"},
      {"fLaC\0\0\0\x22", 8, "is a FLAC file, not a song image or MIDI file"},
      {"\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16, "is a PNG image, not a song image or MIDI file"},
      {"\xff\xd8\xff\xe0\0\x10JFIF", 10, "is a JPEG image, not a song image or MIDI file"},
      {"%PDF-1.7\n", 9, "is a PDF document, not a song image or MIDI file"},
      {"[program lead]\nosc1_volume = 100\n", 33, "is a text file, not a song image or MIDI file (a patch text"},
      {"", 0, "is an empty file, not a song image or MIDI file"},
      // Bytes of no known kind are taken for a song image, and checked as one.
      {"\xc0\0\0\0\0\0\0\0", 8, "song.wav: header runs past the end of the image"},
      {"MThd\0\0\0\6\0", 9, "song.wav: "},  // a MIDI file, cut short
  };
  // p.txt does not exist, yet the complaint is about the song: a song image is refused with
  // --patches before the patches matter. The code is 1 and not 2, since it takes the file's
  // content to know this.
  const ToolResult patched = render(in("quiet.bin") + " --patches " + in("p.txt") + " -o " + in("out.wav"));
  EXPECT_EQ(patched.exit_code, 1);
  EXPECT_THAT(patched.err, HasSubstr("quiet.bin is a song image: it brings its own programs"));
  for (const Kind& k : kinds) {
    // Opening with "wb" empties the file, so nothing of a longer earlier entry is left behind a
    // shorter one.
    FILE* f = std::fopen((dir_ / "song.wav").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(k.bytes, 1, k.size, f);
    std::fclose(f);
    const ToolResult r = render(in("song.wav") + " -o " + in("out.wav"));
    EXPECT_EQ(r.exit_code, 1) << k.named;
    EXPECT_THAT(r.err, HasSubstr(k.named));
  }
  // The two successful renders above went to other names, so out.wav could come only from a run
  // that should have been refused.
  EXPECT_FALSE(exists(dir_ / "out.wav"));
}

}  // namespace
}  // namespace pel
