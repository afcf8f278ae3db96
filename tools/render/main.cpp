// pelodrine-render: renders a song image or a MIDI file to a WAV file, faster
// than real time.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/builtin_song.h"
#include "app/cli.h"
#include "audio/convert.h"
#include "audio/resampler.h"
#include "host/file_io.h"
#include "host/wav.h"
#include "library_text.h"
#include "pelodrine/pelodrine.h"

namespace {

constexpr const char* kUsage = "usage: pelodrine-render [SONG] -o OUT.wav [OPTIONS]";
constexpr double kMaxTailSeconds = 3600.0;
// Far above any song or MIDI file; only keeps a wrong file from filling memory.
constexpr size_t kMaxSongBytes = 256u * 1024 * 1024;

// The song is rendered in blocks of about what an audio output asks for per
// refill (21 ms). --tail auto decides per block: the quiet second that ends the
// file is counted from the first block that begins after the song's last event.
constexpr uint32_t kRenderBlock = 920;

// Where the 16-bit converter clamps (32600 of 32768): a sample there is clipped.
constexpr float kPcm16Ceiling = pel::kConvertCeiling / 32768.0f;

enum Opt { kOutput, kPatches, kFloat, kTail, kSeed, kGain, kRate, kReverb, kChorus, kQuiet, kHelp, kVersion };
constexpr pel::CliOption kOptions[] = {
    {"output", 'o', "OUT.wav", "the WAV file to write; - for standard output"},
    {"patches", 0, "P.txt", "a MIDI file's patch text (default: the factory General MIDI bank)"},
    {"float", 0, nullptr, "32-bit float samples, the engine's own, instead of 16-bit"},
    {"tail", 0, "SECONDS|auto", "ring-out after the last event (default auto: until silent)"},
    {"seed", 0, "N", "seed the noise generators (0 to 4294967295), for identical renders"},
    pel::kCliGainOption,
    {"rate", 0, "HZ", "sample rate of the file, 8000 to 192000 (default 44100)"},
    pel::kCliReverbOption,
    pel::kCliChorusOption,
    {"quiet", 'q', nullptr, "no warnings and no progress bar"},
    {"help", 'h', nullptr, "show this help"},
    {"version", 0, nullptr, "show the version"},
};
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

int usage_error(const std::string& message) {
  std::fprintf(stderr, "pelodrine-render: %s\n%s\n", message.c_str(), kUsage);
  std::fprintf(stderr, "Try 'pelodrine-render --help' for more information.\n");
  return 2;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "pelodrine-render: %s\n", message.c_str());
  return 1;
}

void warning(const std::string& file, const std::string& message) {
  std::fprintf(stderr, "pelodrine-render: %s: warning: %s\n", file.c_str(), message.c_str());
}

std::string hours(uint64_t samples) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f hours", static_cast<double>(samples) / (44100.0 * 3600.0));
  return text;
}

bool parse_u32(const std::string& text, uint32_t* value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || v > 0xffffffffull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

struct Output {
  pel::WavWriter wav;
  bool progress;
  uint64_t song_length;  // frames to the last event
  uint64_t written;  // engine samples
  bool in_song;      // the block just rendered held the last event or came before it
  int64_t last_shown;
  std::string write_error;  // set when the sink stopped the render
  float gain;               // 1 leaves the samples untouched
  std::vector<pel::StereoSample> scaled;
  pel::Resampler* resampler;  // null at 44.1 kHz
  uint32_t to_skip;           // the converter's latency, not yet dropped
  std::vector<float> converted;
  bool auto_tail;
  bool song_ended;  // a whole block has been rendered after the last event
  bool finished;  // the auto tail found the end
  uint64_t tail_samples;  // a fixed ring-out's length; 0 for --tail auto
  uint64_t tail_from;     // written when the ring-out began
  float ceiling;          // the level the file holds a sample at: the converter's clamp or full scale
  uint64_t at_ceiling;    // samples (left and right apart) that reached it
};

void show_progress(Output& out) {
  // The song part by its time, then the ring-out by seconds; redrawn when
  // either the percentage or the half second changes.
  const bool in_song = out.in_song;
  int percent = 100;
  if (in_song && out.song_length != 0) {
    percent = static_cast<int>(out.written * 100 / out.song_length);
    if (percent > 99) percent = 99;
  } else if (!in_song && out.tail_samples != 0) {
    // A fixed ring-out has a length of its own, which may be an hour: its own
    // bar fills anew. --tail auto ends when it finds silence, at no known time.
    percent = static_cast<int>((out.written - out.tail_from) * 100 / out.tail_samples);
    if (percent > 100) percent = 100;
  }
  const int64_t shown = static_cast<int64_t>(out.written / 22050) * 101 + percent;
  if (shown == out.last_shown) return;
  out.last_shown = shown;
  char bar[41];
  const int filled = percent * 40 / 100;
  for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
  bar[40] = 0;
  std::fprintf(stderr, "\r[%s] %3d%% %s %6.1f s", bar, percent, in_song ? "song    " : "ring-out",
               static_cast<double>(out.written) / 44100.0);
}

bool write_frames(Output& out, const pel::StereoSample* samples, uint32_t count) {
  if (out.wav.frames + count > pel::wav_max_frames(out.wav.format)) {
    out.write_error = "the render is too long for a WAV file";
    return false;
  }
  if (!pel::wav_write(out.wav, samples, count)) {
    out.write_error = std::string("write error: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Hands converted frames on, less the converter's latency at the start, so the
// file begins with the song's first sample as at 44.1 kHz.
bool write_converted(Output& out, size_t frames) {
  const pel::StereoSample* at = reinterpret_cast<const pel::StereoSample*>(out.converted.data());
  const size_t skip = frames < out.to_skip ? frames : out.to_skip;
  out.to_skip -= static_cast<uint32_t>(skip);
  return write_frames(out, at + skip, static_cast<uint32_t>(frames - skip));
}

// Takes count samples from the song's frame out.written on; ring_out_end is
// where the song fell silent, when it has.
bool write_samples(Output& out, const pel::StereoSample* samples, uint32_t count, uint64_t ring_out_end) {
  if (out.auto_tail && ring_out_end - out.written <= count) {
    count = static_cast<uint32_t>(ring_out_end - out.written);
    out.finished = true;
  }
  // Counted from the first block wholly after the last event.
  if (!out.in_song && !out.song_ended) {
    out.song_ended = true;
    out.tail_from = out.written;
  }
  if (out.gain != 1.0f) {
    for (uint32_t i = 0; i < count; ++i) {
      out.scaled[i].left = samples[i].left * out.gain;
      out.scaled[i].right = samples[i].right * out.gain;
    }
    samples = out.scaled.data();
  }
  for (uint32_t i = 0; i < count; ++i) {
    for (const float x : {samples[i].left, samples[i].right}) {
      if (std::isfinite(x) && std::fabs(x) >= out.ceiling) ++out.at_ceiling;
    }
  }
  if (out.resampler == nullptr) {
    if (!write_frames(out, samples, count)) return false;
  } else {
    const size_t capacity = out.converted.size() / 2;
    size_t n = pel::resampler_process(out.resampler, &samples[0].left, count, out.converted.data(), capacity);
    while (true) {
      if (!write_converted(out, n)) return false;
      if (n < capacity) break;
      n = pel::resampler_process(out.resampler, &samples[0].left, 0, out.converted.data(), capacity);
    }
  }
  out.written += count;
  if (out.progress) show_progress(out);
  return true;
}

// Renders the song from its sample 0 to its last event, then tail_samples more
// (ending early where the auto tail finds silence), as an audio output would
// pull it: blocks of kRenderBlock, the one in which the song ends rendered
// whole. Fails when the output cannot take the samples.
bool render(pel_song* song, Output& out, uint64_t tail_samples) {
  std::vector<pel::StereoSample> block(kRenderBlock);
  uint64_t delivered = 0;
  bool ended = false;
  uint64_t total = 0;  // known once the song has ended
  while (!ended || delivered < total) {
    uint32_t n = kRenderBlock;
    if (ended && total - delivered < n) n = static_cast<uint32_t>(total - delivered);
    pel_song_render_float(song, &block[0].left, n);
    uint32_t keep = n;
    if (!ended && pel_song_ended(song) != 0) {
      ended = true;
      total = out.song_length + tail_samples;
      if (delivered + n > total) keep = static_cast<uint32_t>(total - delivered);
    }
    out.in_song = !ended;
    uint64_t ring_out_end = PEL_NO_FRAME;
    int silent = 0;
    if (pel_song_finished(song) != 0 && (pel_song_ring_out_end(song, &ring_out_end, &silent) != PEL_OK || silent == 0)) {
      ring_out_end = PEL_NO_FRAME;  // cut off, still sounding: the fixed tail ends there
    }
    if (!write_samples(out, block.data(), keep, ring_out_end)) return false;
    delivered += keep;
    if (out.finished) break;
  }
  return true;
}


// Reads path as a song image or a Standard MIDI File and opens it; a MIDI file
// is compiled with the patch text at patch_path, or on the factory bank when
// that is null, its channels starting with sends. Errors and warnings name the
// files.
pel_song* load_song(const std::string& path, const std::string* patch_path, bool quiet, const pel::CliSends& sends,
                    std::vector<std::string>* warnings, std::string* error) {
  std::vector<uint8_t> data, patch;
  pel_song* song = nullptr;
  switch (pel::cli_read_input(path, patch_path, &data, &patch, error)) {
    case pel::CliInput::kRefused:
      return nullptr;
    case pel::CliInput::kMidi: {
      const pel_compile_options options = pel::cli_compile_options(path, patch, patch_path, quiet, sends, warnings);
      if (pel_song_compile(data.data(), data.size(), nullptr, &options, &song) != PEL_OK) *error = pel_last_error();
      return song;
    }
    case pel::CliInput::kImage:
      break;
  }
  if (pel_song_open(data.data(), data.size(), &song) != PEL_OK) *error = path + ": " + pel_last_error();
  return song;
}

bool drain_converter(Output& out) {
  if (out.resampler == nullptr) return true;
  size_t n;
  while ((n = pel::resampler_flush(out.resampler, out.converted.data(), out.converted.size() / 2)) > 0) {
    if (!write_converted(out, n)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<pel::CliArg> args;
  std::string error;
  if (!pel::cli_parse(argc, argv, kOptions, kOptionCount, &args, &error)) return usage_error(error);
  std::string input, output, patches;
  bool have_patches = false, as_float = false, quiet = false, auto_tail = true, seeded = false;
  double tail_seconds = 0, rate = 44100;
  float gain = 1.0f;
  uint32_t seed = 0;
  pel::CliSends sends;
  for (const pel::CliArg& a : args) {
    switch (a.option) {
      case -1:
        if (!input.empty()) return usage_error("only one song can be rendered");
        input = a.value;
        break;
      case kOutput:
        if (a.value.empty()) return usage_error("-o needs an output file");
        if (!output.empty()) return usage_error("-o given twice");
        output = a.value;
        break;
      case kPatches:
        patches = a.value;
        have_patches = true;
        break;
      case kFloat: as_float = true; break;
      case kTail:
        auto_tail = a.value == "auto";
        if (!auto_tail && !pel::cli_number(a.value, 0, kMaxTailSeconds, &tail_seconds)) {
          return usage_error("--tail needs auto or a number of seconds from 0 to 3600");
        }
        break;
      case kSeed:
        if (!parse_u32(a.value, &seed)) return usage_error("--seed needs a number from 0 to 4294967295");
        seeded = true;
        break;
      case kGain:
        if (!pel::cli_gain(a.value, &gain)) return usage_error(pel::kCliGainError);
        break;
      case kRate:
        if (!pel::cli_number(a.value, 8000, 192000, &rate) || rate != std::floor(rate)) {
          return usage_error("--rate needs a whole number of hertz from 8000 to 192000");
        }
        break;
      case kReverb:
      case kChorus:
        if (!pel::cli_send(a.value, a.option == kChorus, &sends, &error)) return usage_error(error);
        break;
      case kQuiet: quiet = true; break;
      case kHelp:
        std::fputs(pel::cli_help(kUsage, kOptions, kOptionCount).c_str(), stdout);
        return 0;
      case kVersion:
        std::printf("%s\n", pel::cli_version("pelodrine-render").c_str());
        return 0;
    }
  }
  if (output.empty()) return usage_error("an output file is required (-o OUT.wav)");
  if (input.empty() && have_patches) return usage_error("--patches needs a MIDI file");
  // An output that is an input would be replaced before it was read.
  for (const std::string* in : {&input, &patches}) {
    if (!in->empty() && output != "-" && (*in == output || pel::same_file(*in, output))) {
      return usage_error("the output would overwrite " + *in);
    }
  }

  // Without a song the built-in song is rendered; it is checked like any other.
  pel_song* song = nullptr;
  std::vector<std::string> warnings;
  if (input.empty()) {
    input = "the built-in song";
    if (pel_song_open(kBuiltinSong, kBuiltinSongSize, &song) != PEL_OK) return failure(input + ": " + pel_last_error());
  } else {
    song = load_song(input, have_patches ? &patches : nullptr, quiet, sends, &warnings, &error);
    pel::cli_print_warnings("pelodrine-render", warnings, quiet);
    if (song == nullptr) return failure(error);
  }
  std::unique_ptr<pel_song, decltype(&pel_song_close)> song_owner(song, pel_song_close);
  if (!quiet) {
    std::string params;
    const bool found = pel::library_text(
        [&](char* buffer, size_t size, size_t* needed) { return pel_song_param_warning(song, buffer, size, needed); },
        &params);
    if (found && !params.empty()) warning(input, params);
  }

  Output out{};
  out.progress = !quiet && isatty(STDERR_FILENO) != 0;
  out.last_shown = -1;
  out.in_song = true;
  out.gain = gain;
  out.scaled.resize(kRenderBlock);
  out.auto_tail = auto_tail;
  // A 16-bit sample is clamped a little below full scale; a float one is kept
  // as it is, but players clip it at full scale.
  out.ceiling = as_float ? 1.0f : kPcm16Ceiling;
  const uint64_t tail_samples = auto_tail ? PEL_MAX_RING_OUT_FRAMES
                                          : static_cast<uint64_t>(std::nearbyint(tail_seconds * 44100.0));
  out.tail_samples = auto_tail ? 0 : tail_samples;
  if (seeded) pel_song_set_noise_seed(song, seed);
  out.song_length = pel_song_length(song);
  // The quiet second is counted from the first block wholly after the last
  // event: the block in which the song ends is the one that plays it.
  const uint64_t blocks_to_end = (out.song_length + kRenderBlock - 1) / kRenderBlock;
  pel_song_set_ring_out_start(song, (blocks_to_end > 1 ? blocks_to_end : 1) * kRenderBlock);
  const pel::WavFormat format = as_float ? pel::WavFormat::kFloat32 : pel::WavFormat::kPcm16;
  {
    // Refused before anything is written: a corrupt delta or tempo can make a
    // song days long, which would otherwise be rendered to the WAV limit first.
    const uint64_t frames = out.song_length + tail_samples;
    if (frames > pel::wav_max_frames(format)) {
      return failure(input + ": the render would last " + hours(frames) + ", longer than a " +
                     (as_float ? "float" : "16-bit") + " WAV file can hold (" +
                     hours(pel::wav_max_frames(format)) + ")");
    }
  }
  if (rate != 44100) {
    out.resampler = pel::resampler_create(44100, rate, kRenderBlock, &error);
    if (out.resampler == nullptr) return failure(error);
    out.to_skip = pel::resampler_latency(out.resampler);
    out.converted.resize(2 * (static_cast<size_t>(kRenderBlock * rate / 44100) + 4096));
  }

  // Regular files are written beside the output and renamed at the end, so a
  // failed render leaves no partial file; other outputs are written straight.
  pel::PendingFile file;
  if (!pel::pending_open(file, output, &error)) {
    pel::resampler_free(out.resampler);
    return failure(output + ": " + error);
  }

  bool ok = pel::wav_open(out.wav, file.file, format, static_cast<uint32_t>(rate));
  if (!ok) error = std::string("write error: ") + std::strerror(errno);
  if (ok && !render(song, out, tail_samples)) {
    ok = false;
    error = out.write_error;
  }
  if (ok && !drain_converter(out)) {
    ok = false;
    error = out.write_error;
  }
  if (ok && !pel::wav_finish(out.wav)) {
    ok = false;
    error = std::string("write error: ") + std::strerror(errno);
  }
  pel::resampler_free(out.resampler);
  if (out.progress) std::fprintf(stderr, "\n");
  const uint64_t invalid = pel_song_first_invalid(song);
  if (invalid != PEL_NO_FRAME) {
    char line[160];
    std::snprintf(line, sizeof line, "the song produced invalid samples (NaN or infinite) from sample %llu (%.3f s) on%s",
                  static_cast<unsigned long long>(invalid), static_cast<double>(invalid) / 44100.0,
                  as_float ? "" : "; NaN is written as silence");
    warning(input, line);
  }
  if (!ok) {
    pel::pending_abandon(file);
    return failure(output + ": " + error);
  }
  if (!pel::pending_commit(file, &error)) return failure(output + ": " + error);
  // A few samples at the ceiling are a peak; this many are heard as distortion.
  // A song that produced invalid samples climbed there on its way, and its
  // warning above says what is wrong.
  if (!quiet && invalid == PEL_NO_FRAME && out.written != 0 && pel::clipping_heard(out.at_ceiling, 2 * out.written)) {
    char line[200];
    const double share = 100.0 * static_cast<double>(out.at_ceiling) / static_cast<double>(2 * out.written);
    const char* ceiling =
        as_float ? "full scale, where players clip them" : "the 16-bit ceiling, where they are clipped";
    if (gain > 1.0f) {
      std::snprintf(line, sizeof line, "--gain drives %.1f %% of the samples to %s; a lower gain keeps them clean",
                    share, ceiling);
    } else {
      std::snprintf(line, sizeof line, "%.1f %% of the samples reach %s; a negative --gain keeps them clean", share,
                    ceiling);
    }
    warning(input, line);
  }
  if (auto_tail && !out.finished && !quiet) {
    std::fprintf(stderr, "pelodrine-render: %s: still sounding a minute after the last event; cut off there\n",
                 input.c_str());
  }
  return 0;
}
