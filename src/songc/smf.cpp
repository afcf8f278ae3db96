/*
 * Turns the bytes of a Standard MIDI File into one stream of events in time order, with one event
 * per track read ahead. smf_open checks the header, records each track chunk as a cursor and reads
 * its first event; smf_next hands out the earliest waiting event and refills from the same track
 * through read_event. The heap holds track indexes but compares the events behind them, so a
 * cursor's next event may change only while its index is out of the heap order. smf_parse drives
 * both to collect a whole file.
 */
#include "songc/smf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pel {

namespace {

// The casts come before the shifts because a byte promotes to signed int, where 0x80 << 24 would
// not fit. Callers must have checked that the bytes exist.
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// The result is false every time, so read_vlq can return it directly; read_event drops it and
// returns -1.
bool fail_at(const SmfTrackCursor& t, size_t at, const std::string& what, std::string* error) {
  *error = "track " + std::to_string(t.track) + ", byte " + std::to_string(at) + ": " + what;
  return false;
}

// A variable-length quantity: at most four bytes of seven bits.
bool read_vlq(const uint8_t* data, SmfTrackCursor& t, uint32_t* value, const char* what, std::string* error) {
  // Both errors below name the byte where the quantity starts, not the one where reading stopped.
  const size_t start = t.pos;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (t.pos >= t.end) return fail_at(t, start, std::string("the track ends inside a ") + what + " (truncated)", error);
    const uint8_t b = data[t.pos++];
    // The high bits come first: 0x81 0x48 gives 1, then 1 << 7 | 0x48 = 200. Four bytes fill at
    // most 28 bits, so v cannot overflow.
    v = v << 7 | (b & 0x7f);
    if ((b & 0x80) == 0) {
      *value = v;
      return true;
    }
  }
  return fail_at(t, start, std::string("a ") + what + " is longer than four bytes (malformed)", error);
}

// Reads the track's next event into t.next. 1: read; 0: the track has ended
// (its end tick is noted); -1: malformed.
int read_event(const uint8_t* data, SmfTrackCursor& t, uint64_t* end_tick, std::string* error) {
  while (true) {
    if (t.pos >= t.end) {
      fail_at(t, t.pos, "the track ends without an end-of-track event (truncated)", error);
      return -1;
    }
    // Taken before the delta time, since this is the position that the event's offset and most
    // errors report.
    const size_t at = t.pos;
    uint32_t delta;
    if (!read_vlq(data, t, &delta, "delta time", error)) return -1;
    t.tick += delta;
    if (t.pos >= t.end) {
      fail_at(t, at, "the track ends after a delta time (truncated)", error);
      return -1;
    }
    SmfEvent e{};
    e.tick = t.tick;
    e.track = static_cast<uint16_t>(t.track);
    e.offset = static_cast<uint32_t>(at);
    uint8_t status = data[t.pos];
    // Running status: a byte below 0x80 is already the first data byte, so it is left unread for
    // the loop below and the track's last channel status is used again.
    if (status & 0x80) {
      ++t.pos;
    } else {
      if (t.running == 0) {
        fail_at(t, t.pos, "a data byte with no status byte before it (malformed)", error);
        return -1;
      }
      status = t.running;
    }
    if (status < 0xf0) {
      t.running = status;
      // Statuses 0xc0..0xdf carry one data byte, the other channel messages two. With one,
      // e.data[1] keeps its zero.
      const int count = (status & 0xf0) == 0xc0 || (status & 0xf0) == 0xd0 ? 1 : 2;
      for (int i = 0; i < count; ++i) {
        if (t.pos >= t.end) {
          fail_at(t, at, "the track ends inside a channel message (truncated)", error);
          return -1;
        }
        const uint8_t b = data[t.pos++];
        if (b & 0x80) {
          fail_at(t, t.pos - 1, "a channel message is cut short by a status byte (malformed)", error);
          return -1;
        }
        e.data[i] = b;
      }
      e.status = status;
      t.next = e;
      return 1;
    }
    // From here on the event is not a channel message, so a data byte that follows it without a
    // new status fails above.
    t.running = 0;
    if (status == 0xff) {
      if (t.pos >= t.end) {
        fail_at(t, at, "the track ends inside a meta event (truncated)", error);
        return -1;
      }
      const uint8_t type = data[t.pos++];
      uint32_t length;
      if (!read_vlq(data, t, &length, "meta event length", error)) return -1;
      // Compared with the bytes left rather than by adding to t.pos, which could wrap where size_t
      // has 32 bits. t.pos never passes t.end, so the subtraction is sound.
      if (length > t.end - t.pos) {
        fail_at(t, at, "a meta event runs past the end of its track (truncated)", error);
        return -1;
      }
      // The delta time before this event counts, so silence at the end of a track extends
      // end_tick. Bytes left in the chunk after it are not read.
      if (type == kMetaEndOfTrack) {
        *end_tick = std::max(*end_tick, t.tick);
        t.pos += length;
        return 0;
      }
      // The fixed lengths also guard the memcpy below, which copies length bytes into the eight of
      // e.meta.
      if ((type == kMetaTempo && length != 3) || (type == kMetaTimeSignature && length != 4)) {
        fail_at(t, at, std::string("a ") + smf_meta_name(type) + " event has " + std::to_string(length) +
                           " data bytes instead of " + (type == kMetaTempo ? "3" : "4") + " (malformed)",
                error);
        return -1;
      }
      e.status = kSmfMeta;
      e.data[0] = type;
      e.length = length;
      if (type == kMetaTempo || type == kMetaTimeSignature) std::memcpy(e.meta, data + t.pos, length);
      // An empty port event passes with meta[0] zero; only its length of 0 tells it from port 0.
      if (type == kMetaPort && length >= 1) e.meta[0] = data[t.pos];
      t.pos += length;
      t.next = e;
      return 1;
    }
    if (status == 0xf0 || status == 0xf7) {
      uint32_t length;
      if (!read_vlq(data, t, &length, "system exclusive length", error)) return -1;
      if (length > t.end - t.pos) {
        fail_at(t, at, "a system exclusive event runs past the end of its track (truncated)", error);
        return -1;
      }
      e.status = kSmfSysex;
      e.length = length;
      // Keeps at most the first eight bytes, while e.length still gives the full size: a 20-byte
      // message has length 20 and 8 bytes here.
      std::memcpy(e.meta, data + t.pos, std::min<size_t>(length, sizeof e.meta));
      t.pos += length;
      t.next = e;
      return 1;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", status);
    fail_at(t, at, std::string("status ") + hex + " cannot appear in a MIDI file (malformed)", error);
    return -1;
  }
}

// The heap's order: the earliest tick on top, ties to the earlier track.
struct LaterTrack {
  const std::vector<SmfTrackCursor>* tracks;
  // The standard heap functions put the greatest element on top, so "less" here means "later".
  // Each track has at most one event waiting, which keeps its own events in file order.
  bool operator()(uint32_t a, uint32_t b) const {
    const SmfTrackCursor& x = (*tracks)[a];
    const SmfTrackCursor& y = (*tracks)[b];
    return x.next.tick != y.next.tick ? x.next.tick > y.next.tick : x.track > y.track;
  }
};

}  // namespace

// Returns string literals, so the caller has nothing to free. Text types 0x08..0x0f have no case
// and come out as "unknown meta".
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

bool smf_open(const uint8_t* data, size_t size, SmfReader* out, std::string* error) {
  auto fail = [error](const std::string& what) {
    *error = what;
    return false;
  };
  // 14 bytes are the 8-byte chunk header plus the 6 bytes read below. The size is tested first so
  // that memcmp never reads past a short input.
  if (size < 14 || std::memcmp(data, "MThd", 4) != 0) {
    return fail(size < 4 || std::memcmp(data, "MThd", 4) != 0 ? "not a Standard MIDI File (no MThd header)"
                                                                : "the header is truncated");
  }
  const uint32_t header_length = be32(data + 4);
  if (header_length < 6) return fail("the header chunk is shorter than 6 bytes (malformed)");
  if (header_length > size - 8) return fail("the header chunk runs past the end of the file (truncated)");
  SmfReader r;
  // Only the pointer is kept, so the caller's bytes must outlive the reader.
  r.data = data;
  r.size = size;
  r.format = static_cast<int>(be16(data + 8));
  const uint32_t announced = be16(data + 10);
  const uint32_t division = be16(data + 12);
  if (r.format == 2) return fail("format 2 (independent sequences) cannot be merged into one song; export format 0 or 1");
  if (r.format > 2) return fail("unknown format " + std::to_string(r.format));
  if (division & 0x8000) {
    return fail("the time division counts SMPTE frames; export with ticks per quarter note");
  }
  if (division == 0) return fail("the time division is 0 ticks per quarter note");
  r.division = division;

  // Uses the stated length, not 6, so a longer header's extra bytes are skipped: length 10 puts
  // the first chunk at byte 18.
  size_t pos = 8 + header_length;
  while (pos < size) {
    if (size - pos < 8) return fail("byte " + std::to_string(pos) + ": a chunk header is truncated");
    const uint32_t length = be32(data + pos + 4);
    // The check above ensures that size - pos - 8 does not wrap below zero.
    if (length > size - pos - 8) {
      return fail("byte " + std::to_string(pos) + ": a chunk of " + std::to_string(length) +
                  " bytes runs past the end of the file (truncated)");
    }
    if (std::memcmp(data + pos, "MTrk", 4) == 0) {
      ++r.track_count;
      r.tracks.push_back({pos + 8, pos + 8 + length, 0, 0, r.track_count, {}});
    }
    // Chunks of other kinds are skipped, as the file format asks readers to.
    pos += 8 + length;
  }
  if (static_cast<uint32_t>(r.track_count) != announced) {
    return fail("the header announces " + std::to_string(announced) + " tracks but the file holds " +
                std::to_string(r.track_count) + " (truncated or malformed)");
  }
  // A track that holds nothing but its end never enters the heap. A fault in a track's first event
  // already makes the open fail here.
  for (uint32_t i = 0; i < r.tracks.size(); ++i) {
    const int read = read_event(data, r.tracks[i], &r.end_tick, error);
    if (read < 0) return false;
    if (read > 0) r.heap.push_back(i);
  }
  // The comparator points into the local r, which is moved away next, so it is not stored;
  // smf_next builds its own.
  std::make_heap(r.heap.begin(), r.heap.end(), LaterTrack{&r.tracks});
  *out = std::move(r);
  return true;
}

int smf_next(SmfReader& r, SmfEvent* event, std::string* error) {
  if (r.heap.empty()) return 0;
  const LaterTrack later{&r.tracks};
  // Moves the earliest index to the back of the vector. This must come before read_event
  // overwrites t.next, which the comparison reads.
  std::pop_heap(r.heap.begin(), r.heap.end(), later);
  const uint32_t i = r.heap.back();
  SmfTrackCursor& t = r.tracks[i];
  *event = t.next;
  const int read = read_event(r.data, t, &r.end_tick, error);
  // The fault is reported in place of the event just taken. The index stays at the back with the
  // heap order not restored, so reading must stop after -1.
  if (read < 0) return -1;
  if (read > 0) {
    std::push_heap(r.heap.begin(), r.heap.end(), later);
  } else {
    // The track has ended: its index, still at the back, is dropped.
    r.heap.pop_back();
  }
  return 1;
}

bool smf_parse(const uint8_t* data, size_t size, Smf* out, std::string* error) {
  SmfReader r;
  if (!smf_open(data, size, &r, error)) return false;
  Smf smf;
  smf.format = r.format;
  smf.division = r.division;
  smf.track_count = r.track_count;
  SmfEvent e;
  int read;
  while ((read = smf_next(r, &e, error)) > 0) smf.events.push_back(e);
  // *out is written only on success, and r.end_tick is complete only now that every track has
  // reached its end.
  if (read < 0) return false;
  smf.end_tick = r.end_tick;
  *out = std::move(smf);
  return true;
}

}  // namespace pel
