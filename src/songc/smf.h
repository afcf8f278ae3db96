// Standard MIDI File reader: formats 0 and 1, every track's events merged in time order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pel {

inline constexpr uint8_t kSmfMeta = 0xff;
inline constexpr uint8_t kSmfSysex = 0xf0;  // also stands for 0xf7 escapes
inline constexpr uint8_t kMetaLyric = 0x05;
inline constexpr uint8_t kMetaLastText = 0x0f;  // 0x01..0x0f are texts of one kind or another
inline constexpr uint8_t kMetaChannelPrefix = 0x20;
inline constexpr uint8_t kMetaPort = 0x21;
inline constexpr uint8_t kMetaEndOfTrack = 0x2f;
inline constexpr uint8_t kMetaKeySignature = 0x59;
inline constexpr uint8_t kMetaTempo = 0x51;
inline constexpr uint8_t kMetaTimeSignature = 0x58;

struct SmfEvent {
  uint64_t tick;    // absolute, from the start of the track
  uint16_t track;   // 1-based, in file order
  uint32_t offset;  // byte offset of the event (its delta time) in the file
  uint8_t status;   // channel message 0x80..0xef, kSmfMeta or kSmfSysex
  uint8_t data[2];  // channel message data (0 where unused); for meta events data[0] is the type
  // The first bytes of the payload of tempo, time-signature and port meta events
  // and of system exclusive messages (other payloads are not kept), zero-padded.
  uint8_t meta[8];
  uint32_t length;  // payload bytes of a meta or system exclusive event
};

struct Smf {
  int format = 0;
  uint32_t division = 0;  // ticks per quarter note
  int track_count = 0;
  // Channel messages, system exclusive and meta events except end of track,
  // ordered by tick; events at the same tick keep track order, then file order.
  std::vector<SmfEvent> events;
  uint64_t end_tick = 0;  // the latest end-of-track tick
};

// Reads a file one event at a time, in the order Smf::events holds them, so that
// a compiler can pass over a large file without holding its events: the tracks
// are merged on the fly, ties going to the earlier track.
struct SmfTrackCursor {
  size_t pos;
  size_t end;  // one past the track chunk's last byte
  uint64_t tick;
  uint8_t running;  // last channel status; meta and sysex events cancel it
  int track;
  SmfEvent next;  // the track's next event, read ahead
};

struct SmfReader {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int format = 0;
  uint32_t division = 0;
  int track_count = 0;
  std::vector<SmfTrackCursor> tracks;
  std::vector<uint32_t> heap;  // indexes of tracks with an event read ahead, earliest first
  uint64_t end_tick = 0;       // the latest end-of-track tick; final once smf_next returns 0
};

// Checks the header and finds the tracks; a malformed track is found by smf_next.
bool smf_open(const uint8_t* data, size_t size, SmfReader* out, std::string* error);
// 1: *event is the next event; 0: the file has no more; -1: *error says where and why.
int smf_next(SmfReader& r, SmfEvent* event, std::string* error);

// Reads a whole file. On failure *error says where ("track 2, byte 1234: ...") and why.
bool smf_parse(const uint8_t* data, size_t size, Smf* out, std::string* error);

// The name of a meta event type for messages, e.g. "track name".
const char* smf_meta_name(uint8_t type);

}  // namespace pel
