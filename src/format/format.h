// Byte layouts shared by every reader and writer: the song image, the program
// record and bank, the global parameter block and the MIDI buffer, with their
// little-endian readers and the bounds-checked program lookup.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pel {

// Little-endian integers: every multi-byte integer of the image and the bank.
inline uint16_t read_u16le(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t read_u32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void write_u32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- Song image -------------------------------------------------------------
// Header: time division, song length, global event count, each a u32.
inline constexpr int kImageHeaderBytes = 12;
inline constexpr int kTimeDivisionAt = 0;
inline constexpr int kSongLengthAt = 4;
inline constexpr int kGlobalEventCountAt = 8;
// tick_divisor = time_division x 10000 must fit 32 bits.
inline constexpr uint32_t kMaxTimeDivision = 429496;
inline constexpr uint32_t kTickDivisorScale = 10000;

// One track per MIDI channel, in channel order.
inline constexpr int kImageChannels = 16;

// Streams of a channel track, in the order the image stores them; each is a u32
// event count and its planes. A note count of 0 ends the track after the count.
enum StreamKind : int {
  kNoteStream = 0,
  kProgramStream = 1,
  kPitchBendStream = 2,
  kControllerStream = 3,  // controller c (1..7) is kControllerStream + c - 1
};
inline constexpr int kStreamsPerChannel = 10;
inline constexpr int kControllers = 7;
// A stream of N events stores N bytes per plane: the delta time's bits 0-7,
// 8-15 and 16-23, then the delta-coded data bytes.
inline constexpr int kDeltaPlanes = 3;
inline constexpr uint32_t kMaxDelta = 0xffffff;
// Data planes after the delta planes, per stream kind.
inline constexpr int kStreamDataBytes[kStreamsPerChannel] = {2, 1, 2, 1, 1, 1, 1, 1, 1, 1};

// Bytes of a stream of count events of the given kind, after its count word.
inline uint64_t stream_bytes(int kind, uint64_t count) {
  return (kDeltaPlanes + kStreamDataBytes[kind]) * count;
}

// The delta time of the event whose first-plane byte is at p, in a stream (or
// the global track) of count events.
inline uint32_t read_delta(const uint8_t* p, size_t count) {
  return static_cast<uint32_t>(p[0] | p[count] << 8 | p[2 * count] << 16);
}

// Global track, G events in planes: three delta planes, the tempo in
// microseconds per quarter as one u32 per event (4 x G bytes), then the
// numerator, denominator and third signature byte planes.
inline constexpr int kGlobalEventBytes = 10;
inline constexpr int kGlobalTempoPlane = 3;       // first byte at 3 x G
inline constexpr int kGlobalNumeratorPlane = 7;   // at 7 x G
inline constexpr int kGlobalDenominatorPlane = 8;
inline constexpr int kGlobalThirdPlane = 9;

// After the tracks: three blocks, each a u32 size word and its bytes. The two
// size limits are inclusive; a speech block of kSpeechBlockLimit bytes or more
// is treated as absent.
inline constexpr int32_t kMaxGlobalParamsSize = 16384;
inline constexpr int32_t kMaxProgramBankSize = 1048576;
inline constexpr uint32_t kSpeechBlockLimit = 8192;
// Speech block: a u32 text count, one u32 offset per text counted from the
// count word, the zero-terminated texts.
inline constexpr int kSpeechTextSlots = 256;

// ---- Global parameter block -------------------------------------------------
// The bytes the engine reads; a longer block keeps its extra bytes unread.
inline constexpr int kGlobalParams = 22;

// ---- Program bank -----------------------------------------------------------
// A table of one u32 offset per program number, counted from the bank's first
// byte, then the bodies. The bank does not store its program count.
inline constexpr int kBankEntryBytes = 4;
// A Program: the parameter bytes, a route count R, then R routes of source,
// amount and destination.
inline constexpr int kProgramParams = 85;
inline constexpr int kRouteCountAt = kProgramParams;
inline constexpr int kProgramFixedBytes = kProgramParams + 1;
inline constexpr int kRouteBytes = 3;

// A bank size that trusts the table: no entry or body is bounds-checked.
inline constexpr uint32_t kTrustedBankSize = 0xffffffffu;

// The Program that program number p selects, or null when the bank has no such
// Program. bank_size bounds the table entry and the whole body (parameters and
// routes); kTrustedBankSize trusts the table.
// Inline: every owned voice looks its Program up once per frame.
inline const uint8_t* program_lookup(const uint8_t* bank, uint32_t bank_size, uint32_t p) {
  if (bank == nullptr) return nullptr;
  if (bank_size == kTrustedBankSize) return bank + read_u32le(bank + kBankEntryBytes * p);
  const uint64_t entry_end = uint64_t{kBankEntryBytes} * p + kBankEntryBytes;
  if (entry_end > bank_size) return nullptr;
  const uint64_t offset = read_u32le(bank + kBankEntryBytes * p);
  if (offset + kProgramFixedBytes > bank_size) return nullptr;
  const uint8_t* program = bank + offset;
  if (offset + kProgramFixedBytes + uint64_t{kRouteBytes} * program[kRouteCountAt] > bank_size) return nullptr;
  return program;
}

// ---- Drum kit ---------------------------------------------------------------
// A song image made for MIDI files says which channels play as a drum kit in
// its global parameter block, after the kGlobalParams bytes the engine reads
// (older images never have these bytes, so they read as before): the tag, a
// u16 mask of the kit channels, the program of the kit channels' strip, a
// flags byte, then one entry per key. A note on a kit channel plays its key's entry: that
// program, that note, the velocity scaled by the entry's percent; a percent of
// 0 leaves the key silent. Programs are bank numbers, so a kit reaches past
// the 128 a program change selects.
inline constexpr uint8_t kKitTag[4] = {'k', 'i', 't', '1'};
inline constexpr int kKitTagAt = 0;
inline constexpr int kKitMaskAt = 4;
inline constexpr int kKitStripAt = 6;
inline constexpr int kKitFlagsAt = 7;
// Channel 16 plays its notes as every other channel does, with no speech voice
// (a song for MIDI files without speech texts; a keyboard's sixteenth channel).
inline constexpr uint8_t kKitNoSpeech = 1;
inline constexpr int kKitKeysAt = 8;
inline constexpr int kKitKeyBytes = 3;  // program, note, velocity percent
inline constexpr int kKitKeys = 128;
inline constexpr uint32_t kKitBlockBytes = kKitKeysAt + kKitKeyBytes * kKitKeys;

// The kit in a global parameter block of size bytes, from its tag on, or null.
inline const uint8_t* kit_in_globals(const uint8_t* globals, uint32_t size) {
  if (globals == nullptr || size < kGlobalParams + kKitBlockBytes) return nullptr;
  const uint8_t* kit = globals + kGlobalParams;
  for (int i = 0; i < 4; ++i) {
    if (kit[kKitTagAt + i] != kKitTag[i]) return nullptr;
  }
  return kit;
}
inline uint32_t kit_channels(const uint8_t* kit) { return kit == nullptr ? 0 : read_u16le(kit + kKitMaskAt); }
inline bool kit_no_speech(const uint8_t* kit) { return kit != nullptr && (kit[kKitFlagsAt] & kKitNoSpeech) != 0; }

struct KitKey {
  uint8_t program;
  uint8_t note;
  uint8_t percent;
};

inline KitKey kit_key(const uint8_t* kit, int key) {
  const uint8_t* k = kit + kKitKeysAt + kKitKeyBytes * key;
  return {k[0], k[1], k[2]};
}

// The velocity a kit key plays at: the percent of the velocity played, rounded,
// and never below 1 (a struck key sounds).
inline int kit_velocity(int velocity, int percent) {
  const int v = (velocity * percent + 50) / 100;
  return v < 1 ? 1 : v > 127 ? 127 : v;
}

// ---- MIDI buffer ------------------------------------------------------------
// The messages of one sequencer tick, with running status, ended by kMidiEnd.
inline constexpr int kMidiBufferSize = 4096;
inline constexpr uint8_t kMidiEnd = 0xfd;

}  // namespace pel
