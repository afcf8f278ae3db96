/*
 * Turns a song image into counts and pointers into the image itself, and separately decides
 * whether an image can be read that way. song_parse refuses only two out-of-range block sizes, so
 * song_check has to pass first. Both walk the same blocks in the same order, and a change to one
 * walk must be repeated in the other. song_check also follows the data values and program
 * selections that playback would send to the engine.
 */
#include "player/song.h"

#include <bit>
#include <cstring>

namespace pel {

const char kDefaultSpeechText[2] = " ";

// Returns 0 with the layout partly filled when a block size is out of range, so only a 1 makes it
// playable.
int song_parse(const uint8_t* image, SongLayout& layout) {
  const uint8_t* p = image;
  layout.time_division = read_u32le(p + kTimeDivisionAt);
  layout.tick_divisor = layout.time_division * kTickDivisorScale;
  layout.song_length = read_u32le(p + kSongLengthAt);
  layout.global_event_count = read_u32le(p + kGlobalEventCountAt);
  p += kImageHeaderBytes;
  layout.global_track = p;
  p += static_cast<size_t>(kGlobalEventBytes) * layout.global_event_count;

  for (auto& channel : layout.channels) {
    for (int kind = 0; kind < kStreamsPerChannel; ++kind) {
      StreamRef& stream = channel[kind];
      stream.count = read_u32le(p);
      p += 4;
      // Without notes, no further streams of this channel are stored. Its other entries keep what
      // the layout held before; the sequencer skips them because the note count is 0.
      if (kind == kNoteStream && stream.count == 0) break;
      stream.data = p;
      p += stream_bytes(kind, stream.count);
    }
  }

  // Read as signed, so that a size from 2^31 up turns negative and is refused: 0xffffffff becomes
  // -1.
  const int32_t global_size = static_cast<int32_t>(read_u32le(p));
  if (global_size < 0 || global_size > kMaxGlobalParamsSize) return 0;
  p += 4;
  layout.global_params = p;
  layout.global_params_size = static_cast<uint32_t>(global_size);
  std::memset(layout.global_params_padded, 0, sizeof layout.global_params_padded);
  // A block shorter than kGlobalParams is copied over zeros, so parameters it leaves out read as
  // 0; song_globals then picks this copy.
  if (global_size < kGlobalParams) std::memcpy(layout.global_params_padded, p, global_size);
  layout.kit = kit_in_globals(p, static_cast<uint32_t>(global_size));
  p += global_size;

  const int32_t bank_size = static_cast<int32_t>(read_u32le(p));
  if (bank_size < 0 || bank_size > kMaxProgramBankSize) return 0;
  p += 4;
  layout.program_bank = p;
  layout.program_bank_size = static_cast<uint32_t>(bank_size);
  p += bank_size;

  const uint32_t speech_size = read_u32le(p);
  p += 4;
  if (speech_size == 0 || speech_size >= kSpeechBlockLimit) {
    for (auto& text : layout.speech_texts) text = kDefaultSpeechText;
    return 1;
  }
  layout.speech_block = p;
  uint32_t texts = read_u32le(p);
  // The table has 256 slots; texts beyond them are never read.
  if (texts > kSpeechTextSlots) texts = kSpeechTextSlots;
  for (uint32_t i = 0; i < texts; ++i) {
    // Offsets count from the start of the block, text count included: entry 0 is at byte 4, entry
    // 1 at byte 8, and with two texts the table ends at byte 12.
    layout.speech_texts[i] = reinterpret_cast<const char*>(p + read_u32le(p + 4 + 4 * i));
  }
  return 1;
}

// The result may point into the layout itself, so it holds only while that layout stays in place;
// a copy needs a call of its own.
const uint8_t* song_globals(const SongLayout& layout) {
  return layout.global_params_size < kGlobalParams ? layout.global_params_padded
                                                        : layout.global_params;
}

namespace {

// Reads an untrusted image front to back; every read is bounds-checked first.
struct ImageReader {
  const uint8_t* image;
  uint64_t size;
  // Never above size, or the subtraction in need would wrap; it advances only by what need has
  // granted.
  uint64_t pos;
  std::string* error;

  bool fail(const std::string& what) {
    if (error != nullptr) *error = what;
    return false;
  }
  // The next n bytes exist.
  bool need(uint64_t n, const std::string& what) {
    // Compared with what is left, since pos + n could wrap. With size 100 and pos 96, 4 bytes pass
    // and 5 fail.
    if (n > size - pos) return fail(what + " runs past the end of the image");
    return true;
  }
};

std::string channel_name(int ch) { return "channel " + std::to_string(ch + 1); }

std::string stream_name(int ch, int kind) {
  switch (kind) {
    case kNoteStream: return channel_name(ch) + " note stream";
    case kProgramStream: return channel_name(ch) + " program change stream";
    case kPitchBendStream: return channel_name(ch) + " pitch bend stream";
    default:
      return channel_name(ch) + " controller " + std::to_string(kind - kControllerStream + 1) +
             " stream";
  }
}

// Tick of a stream's last event; the sequencer's ticks are 32 bits and all ones
// means "no event", so every event must lie below it.
bool ticks_fit(const uint8_t* stream, size_t count) {
  // In 64 bits the sum passes the limit instead of wrapping: 0xfffffff0 plus 0x20 would be 0x10 in
  // 32 bits and look like an early tick.
  uint64_t tick = 0;
  for (size_t i = 0; i < count; ++i) {
    tick += read_delta(stream + i, count);
    if (tick >= 0xffffffffull) return false;
  }
  return true;
}

// A song keeps its data values within 0..127: the engine reads a byte with bit 7
// set as a status byte wherever a message may start, and kMidiEnd as the end of the
// buffer even inside a message, so a larger value would turn into other
// messages (a reset, the early end of a tick, messages to another channel).
// Program numbers may have bit 7 set, as the engine clears it and a program
// change never runs on under running status; only kMidiEnd is refused there.
bool values_fit(ImageReader& r, const uint8_t* stream, uint64_t count, int kind,
                const std::string& name) {
  for (int k = 0; k < kStreamDataBytes[kind]; ++k) {
    const uint8_t* plane = stream + (kDeltaPlanes + k) * count;
    uint8_t value = 0;
    for (uint64_t i = 0; i < count; ++i) {
      // The same sum modulo 256 that emit builds, from 0 in each plane, so a stored byte can lower
      // the value: 100 followed by a stored 250 gives 350 - 256 = 94.
      value = static_cast<uint8_t>(value + plane[i]);
      if (kind == kProgramStream ? value == kMidiEnd : value > 127) {
        return r.fail(name + ": event " + std::to_string(i) + " has the MIDI data value " +
                      std::to_string(value) +
                      (value == kMidiEnd ? ", the end marker of a MIDI buffer" : ", above 127"));
      }
    }
  }
  return true;
}

// The bank opens with a table whose entries begin with the offset of a program's body from the
// bank's start. The order of the tests matters: the entry must exist before its offset is read,
// and the fixed part before the route count.
bool check_program(ImageReader& r, const uint8_t* bank, uint64_t bank_size, int ch,
                   unsigned program) {
  const std::string who = channel_name(ch) + " selects program " + std::to_string(program);
  if (uint64_t{kBankEntryBytes} * program + kBankEntryBytes > bank_size) {
    return r.fail(who + ", which has no entry in the program bank");
  }
  const uint64_t offset = read_u32le(bank + kBankEntryBytes * program);
  if (offset + kProgramFixedBytes > bank_size) {
    return r.fail(who + ", whose body runs past the end of the program bank");
  }
  if (offset + kProgramFixedBytes + uint64_t{kRouteBytes} * bank[offset + kRouteCountAt] > bank_size) {
    return r.fail(who + ", whose routes run past the end of the program bank");
  }
  return true;
}

}  // namespace

bool song_check(const uint8_t* image, size_t size, std::string* error) {
  ImageReader r{image, size, 0, error};
  if (!r.need(kImageHeaderBytes, "header")) return false;
  const uint32_t time_division = read_u32le(image + kTimeDivisionAt);
  // The tick divisor is a multiple of this, and pump_interval divides by it.
  if (time_division == 0) return r.fail("time division is 0");
  if (time_division > kMaxTimeDivision) {
    return r.fail("time division " + std::to_string(time_division) + " is above " +
                  std::to_string(kMaxTimeDivision));
  }
  // Held in 64 bits so that multiplying by the event size cannot wrap to a small number and pass.
  const uint64_t global_events = read_u32le(image + kGlobalEventCountAt);
  r.pos = kImageHeaderBytes;
  if (!r.need(kGlobalEventBytes * global_events, "global track")) return false;
  if (!ticks_fit(image + r.pos, global_events)) return r.fail("global track reaches tick 4294967295");
  r.pos += kGlobalEventBytes * global_events;

  // Zeroed, so that a channel without notes keeps a count of 0 and the program check at the end
  // passes over it.
  StreamRef streams[kChannels][kStreamsPerChannel]{};
  for (int ch = 0; ch < kChannels; ++ch) {
    for (int kind = 0; kind < kStreamsPerChannel; ++kind) {
      const std::string name = stream_name(ch, kind);
      if (!r.need(4, name + " count")) return false;
      const uint64_t count = read_u32le(image + r.pos);
      r.pos += 4;
      if (kind == kNoteStream && count == 0) break;
      // Has to precede ticks_fit and values_fit, which read the stream without looking at the
      // image's size.
      if (!r.need(stream_bytes(kind, count), name)) return false;
      if (!ticks_fit(image + r.pos, count)) return r.fail(name + " reaches tick 4294967295");
      if (!values_fit(r, image + r.pos, count, kind, name)) return false;
      streams[ch][kind] = {static_cast<uint32_t>(count), image + r.pos};
      r.pos += stream_bytes(kind, count);
    }
  }

  if (!r.need(4, "global parameter size")) return false;
  const int32_t global_size = static_cast<int32_t>(read_u32le(image + r.pos));
  if (global_size < 0 || global_size > kMaxGlobalParamsSize) {
    return r.fail("global parameter size " + std::to_string(global_size) + " is outside 0..16384");
  }
  r.pos += 4;
  if (!r.need(static_cast<uint64_t>(global_size), "global parameter block")) return false;
  const uint8_t* kit = kit_in_globals(image + r.pos, static_cast<uint32_t>(global_size));
  r.pos += global_size;

  if (!r.need(4, "program bank size")) return false;
  const int32_t bank_size = static_cast<int32_t>(read_u32le(image + r.pos));
  if (bank_size < 0 || bank_size > kMaxProgramBankSize) {
    return r.fail("program bank size " + std::to_string(bank_size) + " is outside 0..1048576");
  }
  r.pos += 4;
  if (!r.need(static_cast<uint64_t>(bank_size), "program bank")) return false;
  const uint8_t* bank = image + r.pos;
  r.pos += bank_size;

  if (!r.need(4, "speech block size")) return false;
  const uint64_t speech_size = read_u32le(image + r.pos);
  r.pos += 4;
  // Also asked of a block at or above kSpeechBlockLimit, though song_parse then uses the default
  // texts.
  if (!r.need(speech_size, "speech text block")) return false;
  if (speech_size != 0 && speech_size < kSpeechBlockLimit) {
    const uint8_t* block = image + r.pos;
    if (speech_size < 4) return r.fail("speech text block is too short for its text count");
    const uint64_t texts = read_u32le(block);
    // The whole table must fit, even entries beyond kSpeechTextSlots; below, only the texts
    // song_parse keeps are looked at.
    if (4 + 4 * texts > speech_size) return r.fail("speech text offset table runs past the end of the speech text block");
    const uint64_t used = texts < kSpeechTextSlots ? texts : kSpeechTextSlots;
    for (uint64_t i = 0; i < used; ++i) {
      const uint64_t offset = read_u32le(block + 4 + 4 * i);
      const std::string name = "speech text " + std::to_string(i);
      if (offset >= speech_size) return r.fail(name + " starts past the end of the speech text block");
      // The test above leaves at least one byte to search. In a block of 20 bytes, a text at
      // offset 12 must end within the remaining 8.
      if (std::memchr(block + offset, 0, speech_size - offset) == nullptr) {
        return r.fail(name + " is not terminated inside the speech text block");
      }
    }
  }

  // A kit selects its strip's program and every sounding key's; the programs
  // are checked when a channel plays the kit, and named by the first that does.
  if (kit != nullptr) {
    const uint32_t channels = kit_channels(kit);
    // The lowest set bit is the first channel that plays the kit: a mask of 0x200 gives 9,
    // reported as channel 10. A mask of 0 gives no valid channel, and the test of channels below
    // keeps it unused.
    const int ch = std::countr_zero(channels);
    for (int key = -1; key < kKitKeys; ++key) {
      // Key -1 stands for the strip; its made-up note and percentage pass the range test, so only
      // its program matters.
      const KitKey k = key < 0 ? KitKey{kit[kKitStripAt], 0, 1} : kit_key(kit, key);
      if (k.percent == 0) continue;
      if (k.note > 127 || k.percent > 100) {
        return r.fail("drum kit key " + std::to_string(key) + " plays note " + std::to_string(k.note) + " at " +
                      std::to_string(k.percent) + "%, outside 0..127 and 1..100%");
      }
      if (channels != 0 && !check_program(r, bank, static_cast<uint64_t>(bank_size), ch, k.program)) return false;
    }
  }
  // Every program a channel with notes can select: program 0 from the start,
  // and each accumulated program change value with bit 7 cleared, as the
  // engine reads it.
  for (int ch = 0; ch < kChannels; ++ch) {
    if (streams[ch][kNoteStream].count == 0) continue;
    bool selected[128] = {};
    selected[0] = true;
    const StreamRef& changes = streams[ch][kProgramStream];
    uint8_t value = 0;
    for (uint32_t i = 0; i < changes.count; ++i) {
      value = static_cast<uint8_t>(value + changes.data[uint64_t{kDeltaPlanes} * changes.count + i]);
      // Only the index is masked; the sum goes on with bit 7 intact, as in emit. An accumulated
      // 0x85 selects program 5.
      selected[value & 0x7f] = true;
    }
    // However many changes select a program, it is checked once per channel, and the lowest
    // failing number is reported.
    for (unsigned program = 0; program < 128; ++program) {
      if (selected[program] && !check_program(r, bank, static_cast<uint64_t>(bank_size), ch, program)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace pel
