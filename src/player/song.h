// Song image loader: a layout of counts and pointers into one contiguous image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "dsp/common.h"

namespace pel {

// Streams of a channel track, in the order the image stores them.
enum StreamKind : int {
  kNoteStream = 0,
  kProgramStream = 1,
  kPitchBendStream = 2,
  kControllerStream = 3,  // controller c (1..7) is kControllerStream + c - 1
};
inline constexpr int kStreamsPerChannel = 10;
inline constexpr int kControllers = 7;
inline constexpr int kDeltaPlanes = 3;  // delta time bits 0-7, 8-15, 16-23
// Data planes after the delta planes, per stream kind.
inline constexpr int kStreamDataBytes[kStreamsPerChannel] = {2, 1, 2, 1, 1, 1, 1, 1, 1, 1};

inline constexpr int kGlobalEventBytes = 10;  // three delta planes, a u32 tempo, three signature bytes
inline constexpr int kGlobalParamsBytes = 22;
inline constexpr int32_t kMaxGlobalParamsSize = 16384;
inline constexpr int32_t kMaxProgramBankSize = 1048576;
// A speech block of this size or more is treated as absent.
inline constexpr uint32_t kSpeechBlockLimit = 8192;
inline constexpr int kSpeechTextSlots = 256;
// tick_divisor = time_division x 10000 must fit 32 bits.
inline constexpr uint32_t kMaxTimeDivision = 429496;

// The text every slot holds when a song has no speech block: one space, a pause.
extern const char kDefaultSpeechText[2];

struct StreamRef {
  uint32_t count;
  const uint8_t* data;  // first byte of the stream's first plane
};

struct SongLayout {
  const uint8_t* program_bank;
  const uint8_t* global_params;
  uint32_t time_division;
  uint32_t tick_divisor;
  uint32_t song_length;
  const uint8_t* global_track;
  uint32_t global_event_count;
  // For a channel whose note count is 0 only the note stream's count is written.
  StreamRef channels[kChannels][kStreamsPerChannel];
  const uint8_t* speech_block;
  const char* speech_texts[kSpeechTextSlots];
  // The bank's size word, so that program numbers outside the bank select nothing.
  uint32_t program_bank_size;
  uint32_t global_params_size;
  // A block shorter than 22 bytes is copied here and zero-padded, so that the
  // engine never reads past it.
  uint8_t global_params_padded[kGlobalParamsBytes];
};
static_assert(std::is_trivially_copyable_v<SongLayout>);

// Walks the image once and fills layout with counts and pointers into it; the
// image must outlive every use of the layout. Returns 1, or 0 when the global
// parameter or program bank size is out of range. Counts and offsets are
// trusted: images from outside must pass song_check first.
int song_parse(const uint8_t* image, SongLayout& layout);

// The 22 global parameter bytes to hand the engine: the block itself, or its
// zero-padded copy when the block is shorter.
const uint8_t* song_globals(const SongLayout& layout);

// Checks an untrusted image of size bytes: every count, stream, block, speech
// text and selectable program must lie inside the image, the time division must
// be usable, and the note, pitch bend and controller values must be MIDI data
// (0..127; a program number may be anything but 0xFD). Reads nothing past image + size. On refusal returns false and,
// when error is not null, names what is wrong. Not for the audio thread.
bool song_check(const uint8_t* image, size_t size, std::string* error);

}  // namespace pel
