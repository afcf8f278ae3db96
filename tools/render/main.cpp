// pelodrine-render: renders a song image or a MIDI file to a WAV file, faster
// than real time.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/builtin_song.h"
#include "app/cli.h"
#include "audio/resampler.h"
#include "host/file_io.h"
#include "host/wav.h"
#include "player/offline_render.h"
#include "player/ring_out.h"
#include "player/sample_watch.h"
#include "player/song.h"
#include "player/song_length.h"
#include "songc/param_warning.h"

namespace {

constexpr const char* kUsage = "usage: pelodrine-render [SONG] -o OUT.wav [OPTIONS]";
constexpr double kMaxTailSeconds = 3600.0;

// --tail auto: the render ends where the ring-out after the song's last event
// has fallen silent (player/ring_out.h), as the library's song player decides.
constexpr double kMaxAutoTailSeconds = pel::kMaxRingOutSeconds;

enum Opt { kOutput, kPatches, kFloat, kTail, kSeed, kGain, kRate, kQuiet, kHelp, kVersion };
constexpr pel::CliOption kOptions[] = {
    {"output", 'o', "OUT.wav", "the WAV file to write; - for standard output"},
    {"patches", 0, "P.txt", "a MIDI file's patch text (default: the factory General MIDI bank)"},
    {"float", 0, nullptr, "32-bit float samples, the engine's own, instead of 16-bit"},
    {"tail", 0, "SECONDS|auto", "ring-out after the last event (default auto: until silent)"},
    {"seed", 0, "N", "seed the noise generators (0 to 4294967295), for identical renders"},
    pel::kCliGainOption,
    {"rate", 0, "HZ", "sample rate of the file, 8000 to 192000 (default 44100)"},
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
  uint32_t song_length;
  uint64_t written;  // engine samples
  pel::RenderProgress at;
  int64_t last_shown;
  std::string write_error;  // set when the sink stopped the render
  float gain;               // 1 leaves the samples untouched
  std::vector<pel::StereoSample> scaled;
  pel::Resampler* resampler;  // null at 44.1 kHz
  uint32_t to_skip;           // the converter's latency, not yet dropped
  std::vector<float> converted;
  bool auto_tail;
  bool song_ended;  // a whole block has been rendered after the last event
  pel::QuietWatch quiet;
  bool finished;  // the auto tail found the end
};

void show_progress(Output& out) {
  // The song part by ticks, then the ring-out by seconds; redrawn when either
  // the percentage or the half second changes.
  const bool in_song = out.at.in_song;
  int percent = 100;
  if (in_song && out.song_length != 0) {
    percent = static_cast<int>(static_cast<uint64_t>(out.at.current_tick) * 100 / out.song_length);
    if (percent > 99) percent = 99;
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

bool write_samples(void* context, const pel::StereoSample* samples, uint32_t count) {
  Output& out = *static_cast<Output*>(context);
  if (out.auto_tail && out.song_ended) {
    count = pel::quiet_watch(out.quiet, samples, count);
    out.finished = out.quiet.silent != 0;
  }
  // Counted from the first block wholly after the last event.
  if (!out.at.in_song) out.song_ended = true;
  if (out.gain != 1.0f) {
    for (uint32_t i = 0; i < count; ++i) {
      out.scaled[i].left = samples[i].left * out.gain;
      out.scaled[i].right = samples[i].right * out.gain;
    }
    samples = out.scaled.data();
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
  return !out.finished;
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
  std::vector<uint8_t> image;
  std::vector<std::string> warnings;
  if (input.empty()) {
    input = "the built-in song";
    image.assign(kBuiltinSong, kBuiltinSong + kBuiltinSongSize);
    if (!pel::song_check(image.data(), image.size(), &error)) return failure(input + ": " + error);
  } else {
    const bool loaded = pel::cli_load_song(input, have_patches ? &patches : nullptr, quiet, &image, &warnings, &error);
    pel::cli_print_warnings("pelodrine-render", warnings, quiet);
    if (!loaded) return failure(error);
  }
  if (!quiet) {
    const std::string params = pel::song_param_warning(image.data());
    if (!params.empty()) warning(input, params);
  }

  Output out{};
  out.progress = !quiet && isatty(STDERR_FILENO) != 0;
  out.last_shown = -1;
  out.at.first_invalid = pel::kNoInvalidSample;
  out.gain = gain;
  out.scaled.resize(pel::kRenderBlock);
  out.auto_tail = auto_tail;
  pel::RenderOptions options;
  options.tail_samples = static_cast<uint64_t>(std::nearbyint((auto_tail ? kMaxAutoTailSeconds : tail_seconds) * 44100.0));
  options.seeded = seeded;
  options.seed = seed;
  options.progress = &out.at;
  const pel::WavFormat format = as_float ? pel::WavFormat::kFloat32 : pel::WavFormat::kPcm16;
  {
    pel::SongLayout probe{};
    if (pel::song_parse(image.data(), probe) != 0) {
      out.song_length = probe.song_length;
      // Refused before anything is written: a corrupt delta or tempo can make a
      // song days long, which would otherwise be rendered to the WAV limit first.
      const uint64_t frames = pel::song_length_samples(probe) + options.tail_samples;
      if (frames > pel::wav_max_frames(format)) {
        return failure(input + ": the render would last " + hours(frames) + ", longer than a " +
                       (as_float ? "float" : "16-bit") + " WAV file can hold (" +
                       hours(pel::wav_max_frames(format)) + ")");
      }
    }
  }
  if (rate != 44100) {
    out.resampler = pel::resampler_create(44100, rate, pel::kRenderBlock, &error);
    if (out.resampler == nullptr) return failure(error);
    out.to_skip = pel::resampler_latency(out.resampler);
    out.converted.resize(2 * (static_cast<size_t>(pel::kRenderBlock * rate / 44100) + 4096));
  }

  // Regular files are written beside the output and renamed at the end, so a
  // failed render leaves no partial file; other outputs are written straight.
  pel::PendingFile file;
  if (!pel::pending_open(file, output, &error)) {
    pel::resampler_free(out.resampler);
    return failure(output + ": " + error);
  }

  std::string where = output;
  bool ok = pel::wav_open(out.wav, file.file, format, static_cast<uint32_t>(rate));
  if (!ok) error = std::string("write error: ") + std::strerror(errno);
  if (ok && !pel::offline_render(image.data(), image.size(), options, write_samples, &out, &error) && !out.finished) {
    ok = false;
    if (out.write_error.empty()) {
      where = input;
    } else {
      error = out.write_error;
    }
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
  const uint64_t invalid = out.at.first_invalid;
  if (invalid != pel::kNoInvalidSample) {
    char line[160];
    std::snprintf(line, sizeof line, "the song produced invalid samples (NaN or infinite) from sample %llu (%.3f s) on%s",
                  static_cast<unsigned long long>(invalid), static_cast<double>(invalid) / 44100.0,
                  as_float ? "" : "; NaN is written as silence");
    warning(input, line);
  }
  if (!ok) {
    pel::pending_abandon(file);
    return failure(where + ": " + error);
  }
  if (!pel::pending_commit(file, &error)) return failure(output + ": " + error);
  if (auto_tail && !out.finished && !quiet) {
    std::fprintf(stderr, "pelodrine-render: %s: still sounding a minute after the last event; cut off there\n",
                 input.c_str());
  }
  return 0;
}
