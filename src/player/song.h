// Song image loader: a layout of counts and pointers into one contiguous image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "dsp/common.h"
#include "format/format.h"

namespace pel {

// The image has one track per engine channel.
static_assert(kImageChannels == kChannels);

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
  // A block shorter than kGlobalParams bytes is copied here and zero-padded, so that the
  // engine never reads past it.
  uint8_t global_params_padded[kGlobalParams];
  // The drum kit the global parameter block carries past its kGlobalParams
  // bytes, from its tag on, or null (every image made before kits).
  const uint8_t* kit;
};
static_assert(std::is_trivially_copyable_v<SongLayout>);

// Walks the image once and fills layout with counts and pointers into it; the
// image must outlive every use of the layout. Returns 1, or 0 when the global
// parameter or program bank size is out of range. Counts and offsets are
// trusted: images from outside must pass song_check first.
int song_parse(const uint8_t* image, SongLayout& layout);

// The kGlobalParams global parameter bytes to hand the engine: the block itself, or its
// zero-padded copy when the block is shorter.
const uint8_t* song_globals(const SongLayout& layout);

// Checks an untrusted image of size bytes: every count, stream, block, speech
// text and selectable program must lie inside the image, the time division must
// be usable, and the note, pitch bend and controller values must be MIDI data
// (0..127; a program number may be anything but the MIDI buffer's end byte). Reads nothing past image + size. On refusal returns false and,
// when error is not null, names what is wrong. Not for the audio thread.
bool song_check(const uint8_t* image, size_t size, std::string* error);

}  // namespace pel
