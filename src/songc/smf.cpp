#include "songc/smf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pel {

namespace {

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

struct TrackReader {
  const uint8_t* data;  // the whole file, for offsets in messages
  size_t pos;
  size_t end;  // one past the track chunk's last byte
  int track;
  std::string* error;

  bool fail(size_t at, const std::string& what) {
    *error = "track " + std::to_string(track) + ", byte " + std::to_string(at) + ": " + what;
    return false;
  }
  // A variable-length quantity: at most four bytes of seven bits.
  bool vlq(uint32_t* value, const char* what) {
    const size_t start = pos;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos >= end) return fail(start, std::string("the track ends inside a ") + what + " (truncated)");
      const uint8_t b = data[pos++];
      v = v << 7 | (b & 0x7f);
      if ((b & 0x80) == 0) {
        *value = v;
        return true;
      }
    }
    return fail(start, std::string("a ") + what + " is longer than four bytes (malformed)");
  }
};

bool read_track(TrackReader& r, std::vector<SmfEvent>& events, uint64_t* end_tick) {
  uint64_t tick = 0;
  uint8_t running = 0;  // last channel status; meta and sysex events cancel it
  while (true) {
    if (r.pos >= r.end) return r.fail(r.pos, "the track ends without an end-of-track event (truncated)");
    const size_t at = r.pos;
    uint32_t delta;
    if (!r.vlq(&delta, "delta time")) return false;
    tick += delta;
    if (r.pos >= r.end) return r.fail(at, "the track ends after a delta time (truncated)");
    SmfEvent e{};
    e.tick = tick;
    e.track = static_cast<uint16_t>(r.track);
    e.offset = static_cast<uint32_t>(at);
    uint8_t status = r.data[r.pos];
    if (status & 0x80) {
      ++r.pos;
    } else {
      if (running == 0) return r.fail(r.pos, "a data byte with no status byte before it (malformed)");
      status = running;
    }
    if (status < 0xf0) {
      running = status;
      const int count = (status & 0xf0) == 0xc0 || (status & 0xf0) == 0xd0 ? 1 : 2;
      for (int i = 0; i < count; ++i) {
        if (r.pos >= r.end) return r.fail(at, "the track ends inside a channel message (truncated)");
        const uint8_t b = r.data[r.pos++];
        if (b & 0x80) return r.fail(r.pos - 1, "a channel message is cut short by a status byte (malformed)");
        e.data[i] = b;
      }
      e.status = status;
      events.push_back(e);
      continue;
    }
    running = 0;
    if (status == 0xff) {
      if (r.pos >= r.end) return r.fail(at, "the track ends inside a meta event (truncated)");
      const uint8_t type = r.data[r.pos++];
      uint32_t length;
      if (!r.vlq(&length, "meta event length")) return false;
      if (length > r.end - r.pos) return r.fail(at, "a meta event runs past the end of its track (truncated)");
      if (type == kMetaEndOfTrack) {
        *end_tick = std::max(*end_tick, tick);
        r.pos += length;
        return true;
      }
      if ((type == kMetaTempo && length != 3) || (type == kMetaTimeSignature && length != 4)) {
        return r.fail(at, std::string("a ") + smf_meta_name(type) + " event has " + std::to_string(length) +
                              " data bytes instead of " + (type == kMetaTempo ? "3" : "4") + " (malformed)");
      }
      e.status = kSmfMeta;
      e.data[0] = type;
      if (type == kMetaTempo || type == kMetaTimeSignature) std::memcpy(e.meta, r.data + r.pos, length);
      r.pos += length;
      events.push_back(e);
      continue;
    }
    if (status == 0xf0 || status == 0xf7) {
      uint32_t length;
      if (!r.vlq(&length, "system exclusive length")) return false;
      if (length > r.end - r.pos) return r.fail(at, "a system exclusive event runs past the end of its track (truncated)");
      r.pos += length;
      e.status = kSmfSysex;
      events.push_back(e);
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", status);
    return r.fail(at, std::string("status ") + hex + " cannot appear in a MIDI file (malformed)");
  }
}

}  // namespace

const char* smf_meta_name(uint8_t type) {
  switch (type) {
    case 0x00: return "sequence number";
    case 0x01: return "text";
    case 0x02: return "copyright";
    case 0x03: return "track name";
    case 0x04: return "instrument name";
    case 0x05: return "lyric";
    case 0x06: return "marker";
    case 0x07: return "cue point";
    case 0x20: return "channel prefix";
    case 0x21: return "port";
    case kMetaEndOfTrack: return "end of track";
    case kMetaTempo: return "tempo";
    case 0x54: return "SMPTE offset";
    case kMetaTimeSignature: return "time signature";
    case 0x59: return "key signature";
    case 0x7f: return "sequencer-specific";
    default: return "unknown meta";
  }
}

bool smf_parse(const uint8_t* data, size_t size, Smf* out, std::string* error) {
  auto fail = [error](const std::string& what) {
    *error = what;
    return false;
  };
  if (size < 14 || std::memcmp(data, "MThd", 4) != 0) {
    return fail(size < 4 || std::memcmp(data, "MThd", 4) != 0 ? "not a Standard MIDI File (no MThd header)"
                                                                : "the header is truncated");
  }
  const uint32_t header_length = be32(data + 4);
  if (header_length < 6) return fail("the header chunk is shorter than 6 bytes (malformed)");
  if (header_length > size - 8) return fail("the header chunk runs past the end of the file (truncated)");
  Smf smf;
  smf.format = static_cast<int>(be16(data + 8));
  const uint32_t announced = be16(data + 10);
  const uint32_t division = be16(data + 12);
  if (smf.format == 2) return fail("format 2 (independent sequences) cannot be merged into one song; export format 0 or 1");
  if (smf.format > 2) return fail("unknown format " + std::to_string(smf.format));
  if (division & 0x8000) {
    return fail("the time division counts SMPTE frames; export with ticks per quarter note");
  }
  if (division == 0) return fail("the time division is 0 ticks per quarter note");
  smf.division = division;

  size_t pos = 8 + header_length;
  while (pos < size) {
    if (size - pos < 8) return fail("byte " + std::to_string(pos) + ": a chunk header is truncated");
    const uint32_t length = be32(data + pos + 4);
    if (length > size - pos - 8) {
      return fail("byte " + std::to_string(pos) + ": a chunk of " + std::to_string(length) +
                  " bytes runs past the end of the file (truncated)");
    }
    if (std::memcmp(data + pos, "MTrk", 4) == 0) {
      ++smf.track_count;
      TrackReader r{data, pos + 8, pos + 8 + length, smf.track_count, error};
      if (!read_track(r, smf.events, &smf.end_tick)) return false;
    }
    // Chunks of other kinds are skipped, as the file format asks readers to.
    pos += 8 + length;
  }
  if (static_cast<uint32_t>(smf.track_count) != announced) {
    return fail("the header announces " + std::to_string(announced) + " tracks but the file holds " +
                std::to_string(smf.track_count) + " (truncated or malformed)");
  }
  std::stable_sort(smf.events.begin(), smf.events.end(),
                   [](const SmfEvent& a, const SmfEvent& b) { return a.tick < b.tick; });
  *out = std::move(smf);
  return true;
}

}  // namespace pel
