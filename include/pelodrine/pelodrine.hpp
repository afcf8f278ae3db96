// Pelodrine for C++: RAII owners of the C handles and std::span views of the
// buffers, over the same calls as pelodrine.h. Header-only.
//
// Making a song, a bank or a synth throws pelodrine::Error (code and message)
// when the C call fails; the real-time calls (render, midi, set_global,
// set_program_param, use_bank, rewind) throw nothing and return the C result
// instead.
//
//   pelodrine::Bank bank = pelodrine::Bank::builtin();
//   pelodrine::Synth synth(48000, bank);
//   const uint8_t note[] = {0x90, 60, 100};
//   synth.midi(0, note);
//   synth.render(std::span<float>(buffer, 2 * frames));
#ifndef PELODRINE_HPP
#define PELODRINE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pelodrine/pelodrine.h"

namespace pelodrine {

class Error : public std::runtime_error {
 public:
  Error(pel_result code, const char* message) : std::runtime_error(message), code_(code) {}
  pel_result code() const noexcept { return code_; }

 private:
  pel_result code_;
};

namespace detail {

inline void check(pel_result r) {
  if (r != PEL_OK) throw Error(r, pel_last_error());
}

// The text of a call that hands out text (buffer, size, needed): asked for its
// size, then for its bytes.
template <typename Call>
std::string text_of(Call call) {
  size_t needed = 0;
  check(call(nullptr, 0, &needed));
  std::string text(needed, '\0');
  check(call(text.data(), text.size(), &needed));
  text.resize(needed - 1);
  return text;
}

struct SongClose {
  void operator()(pel_song* s) const noexcept { pel_song_close(s); }
};
struct BankFree {
  void operator()(const pel_bank* b) const noexcept { pel_bank_free(b); }
};
struct SynthFree {
  void operator()(pel_synth* s) const noexcept { pel_synth_free(s); }
};

}  // namespace detail

inline std::string_view version() noexcept { return pel_version_string(); }

class Bank;

// A song image, or a MIDI file compiled in the library, played at
// PELODRINE_SONG_RATE.
class Song {
 public:
  explicit Song(std::span<const uint8_t> image) {
    pel_song* s = nullptr;
    detail::check(pel_song_open(image.data(), image.size(), &s));
    song_.reset(s);
  }

  // A Standard MIDI File on bank (null: the factory General MIDI bank). With a
  // handler, each warning goes to it ("NAME: warning: ...") before this returns.
  static Song from_midi(std::span<const uint8_t> midi, const Bank* bank = nullptr, const char* name = nullptr,
                        pel_message_handler on_warning = nullptr, void* context = nullptr);

  // Reproducible noise from seed; rewinds.
  void set_noise_seed(uint32_t seed) { detail::check(pel_song_set_noise_seed(song_.get(), seed)); }

  // Interleaved stereo: the span holds two values per frame.
  pel_result render(std::span<float> interleaved) noexcept {
    return pel_song_render_float(song_.get(), interleaved.data(), interleaved.size() / 2);
  }
  pel_result render(std::span<int16_t> interleaved) noexcept {
    return pel_song_render_s16(song_.get(), interleaved.data(), interleaved.size() / 2);
  }
  pel_result rewind() noexcept { return pel_song_rewind(song_.get()); }
  // Notes held at frame sound from there; see pel_song_seek.
  pel_result seek(uint64_t frame) noexcept { return pel_song_seek(song_.get(), frame); }

  uint64_t position() const noexcept { return pel_song_position(song_.get()); }
  uint64_t length() const noexcept { return pel_song_length(song_.get()); }
  bool ended() const noexcept { return pel_song_ended(song_.get()) != 0; }
  // The ring-out has fallen silent: a player stops here.
  bool finished() const noexcept { return pel_song_finished(song_.get()) != 0; }
  // The image the song plays, to keep (it lives as long as the song).
  std::span<const uint8_t> image() const noexcept {
    const void* bytes = nullptr;
    size_t size = 0;
    pel_song_image(song_.get(), &bytes, &size);
    return {static_cast<const uint8_t*>(bytes), size};
  }
  // The first frame that came out NaN or infinite, or PEL_NO_FRAME.
  uint64_t first_invalid() const noexcept { return pel_song_first_invalid(song_.get()); }

  pel_song* get() const noexcept { return song_.get(); }

 private:
  explicit Song(pel_song* s) noexcept : song_(s) {}
  std::unique_ptr<pel_song, detail::SongClose> song_;
};

// Programs, globals, channel programs and speech texts; immutable. A Bank is a
// reference: copies share one bank, and a Synth holds its own reference, so
// `pelodrine::Synth s(44100, pelodrine::Bank::builtin());` is safe.
class Bank {
 public:
  // name appears in messages as "NAME:LINE: ..."; may be null.
  static Bank from_patch_text(std::string_view text, const char* name = nullptr) {
    pel_bank* b = nullptr;
    detail::check(pel_bank_from_patch_text(text.data(), text.size(), name, &b));
    return Bank(b);
  }
  static Bank from_song(std::span<const uint8_t> image) {
    pel_bank* b = nullptr;
    detail::check(pel_bank_from_song(image.data(), image.size(), &b));
    return Bank(b);
  }
  static Bank builtin() {
    pel_bank* b = nullptr;
    detail::check(pel_bank_builtin(&b));
    return Bank(b);
  }
  // The factory General MIDI bank, for MIDI files and keyboards.
  static Bank factory() {
    pel_bank* b = nullptr;
    detail::check(pel_bank_factory(&b));
    return Bank(b);
  }
  int program_count() const noexcept { return pel_bank_program_count(bank_.get()); }
  // "" for a program without a name; empty outside 0..program_count()-1.
  std::string_view program_name(int index) const noexcept {
    const char* n = pel_bank_program_name(bank_.get(), index);
    return n != nullptr ? n : std::string_view();
  }
  // Program index as a patch text of its own, to start an edit from.
  std::string program_text(int index) const {
    return detail::text_of([&](char* buffer, size_t size, size_t* needed) {
      return pel_bank_program_text(bank_.get(), index, buffer, size, needed);
    });
  }

  Bank(const Bank& other) noexcept : bank_(other.bank_.get()) {
    if (bank_ != nullptr) pel_bank_retain(bank_.get());
  }
  Bank& operator=(const Bank& other) noexcept {
    if (other.bank_ != nullptr) pel_bank_retain(other.bank_.get());
    bank_.reset(other.bank_.get());
    return *this;
  }
  Bank(Bank&&) noexcept = default;
  Bank& operator=(Bank&&) noexcept = default;

  const pel_bank* get() const noexcept { return bank_.get(); }

 private:
  explicit Bank(pel_bank* b) noexcept : bank_(b) {}
  std::unique_ptr<const pel_bank, detail::BankFree> bank_;
};

// The sound parameters, as patch texts name them.
struct ParamInfo : pel_param_info {
  // The name of an enumerated parameter's value, or an empty view.
  std::string_view value_name(int value) const noexcept {
    const char* name = pel_param_value_name(group == PEL_PARAM_GLOBAL, index, value);
    return name != nullptr ? std::string_view(name) : std::string_view();
  }
};
inline ParamInfo program_param_info(int index) {
  ParamInfo info{};
  detail::check(pel_program_param_info(index, &info));
  return info;
}
inline ParamInfo global_param_info(int index) {
  ParamInfo info{};
  detail::check(pel_global_param_info(index, &info));
  return info;
}
// -1 when no parameter has the name.
inline int program_param_find(const char* name) noexcept { return pel_program_param_find(name); }
inline int global_param_find(const char* name) noexcept { return pel_global_param_find(name); }

inline Song Song::from_midi(std::span<const uint8_t> midi, const Bank* bank, const char* name,
                            pel_message_handler on_warning, void* context) {
  pel_song* s = nullptr;
  detail::check(pel_song_compile_midi(midi.data(), midi.size(), bank != nullptr ? bank->get() : nullptr, name,
                                      on_warning, context, &s));
  return Song(s);
}

// The instrument. It holds a reference to the bank it plays.
class Synth {
 public:
  Synth(uint32_t sample_rate, const Bank& bank) {
    pel_synth* s = nullptr;
    detail::check(pel_synth_create(sample_rate, bank.get(), &s));
    synth_.reset(s);
  }

  // Real-time safe: never frees the bank it lets go of (see collect_banks).
  pel_result use_bank(const Bank& bank) noexcept { return pel_synth_use_bank(synth_.get(), bank.get()); }
  // Frees the banks use_bank let go of as their last holder; from any thread.
  void collect_banks() noexcept { pel_synth_collect_banks(synth_.get()); }
  pel_result midi(uint32_t frame, std::span<const uint8_t> bytes) noexcept {
    return pel_synth_midi(synth_.get(), frame, bytes.data(), bytes.size());
  }
  pel_result set_global(int index, uint8_t value) noexcept {
    return pel_synth_set_global(synth_.get(), index, value);
  }
  // Reproducible noise from seed; starts over as use_bank does.
  pel_result set_noise_seed(uint32_t seed) noexcept { return pel_synth_set_noise_seed(synth_.get(), seed); }
  void set_speech_texts(std::span<const char* const> texts) {
    detail::check(pel_synth_set_speech_texts(synth_.get(), texts.data(), static_cast<int>(texts.size())));
  }

  // Interleaved stereo: two values per frame.
  pel_result render(std::span<float> interleaved) noexcept {
    return pel_synth_render_float(synth_.get(), interleaved.data(), interleaved.size() / 2);
  }
  // Planar: as many frames as the shorter side holds.
  pel_result render(std::span<float> left, std::span<float> right) noexcept {
    const size_t frames = left.size() < right.size() ? left.size() : right.size();
    return pel_synth_render_planar(synth_.get(), left.data(), right.data(), frames);
  }
  pel_result render(std::span<int16_t> interleaved) noexcept {
    return pel_synth_render_s16(synth_.get(), interleaved.data(), interleaved.size() / 2);
  }

  // Sound editing: the program channel (0..15) plays, and the global block.
  pel_result set_program_param(int channel, int index, uint8_t value) noexcept {
    return pel_synth_set_program_param(synth_.get(), channel, index, value);
  }
  uint8_t program_param(int channel, int index) const {
    uint8_t value = 0;
    detail::check(pel_synth_get_program_param(synth_.get(), channel, index, &value));
    return value;
  }
  uint8_t global(int index) const {
    uint8_t value = 0;
    detail::check(pel_synth_get_global(synth_.get(), index, &value));
    return value;
  }
  // The sounds as they play now, as a patch text the song compiler reads.
  std::string patch_text() const {
    return detail::text_of([&](char* buffer, size_t size, size_t* needed) {
      return pel_synth_patch_text(synth_.get(), buffer, size, needed);
    });
  }

  int active_voices() const noexcept { return pel_synth_active_voices(synth_.get()); }
  pel_synth* get() const noexcept { return synth_.get(); }

 private:
  std::unique_ptr<pel_synth, detail::SynthFree> synth_;
};

}  // namespace pelodrine

#endif  // PELODRINE_HPP
