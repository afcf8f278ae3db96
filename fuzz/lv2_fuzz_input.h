// The LV2 fuzzer's input, shared with the seed writer.
//
//   byte 0       flags: bits 0-1 the rate (0, 1: 44,100 Hz; 2: 48,000; 3: 96,000),
//                bit 2 the host drops the worker's responses, bit 3 its worker
//                queue refuses the plugin's frees, bit 4 the state is saved and
//                restored after the blocks
//   bytes 1-4    the gain port's value, a float as it lies in memory
//   then blocks  u16 frames, u16 size, and size bytes: the control sequence's
//                events (what follows its head), as the host hands them over
//
// The host maps the URIs below to fixed numbers, so that inputs can name them.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <lv2/atom/atom.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>

#include "lv2/pelodrine_uris.h"

namespace pel::fuzz {

enum Lv2Urid : uint32_t {
  kObject = 1,
  kPath,
  kSequence,
  kString,
  kUrid,
  kMidiEvent,
  kPatchGet,
  kPatchSet,
  kPatchProperty,
  kPatchValue,
  kPatchFile,
  kPatchText,
  kFixedUrids = kPatchText
};

inline constexpr const char* kLv2Uris[kFixedUrids] = {
    LV2_ATOM__Object,     LV2_ATOM__Path,       LV2_ATOM__Sequence,    LV2_ATOM__String,
    LV2_ATOM__URID,       LV2_MIDI__MidiEvent,  LV2_PATCH__Get,        LV2_PATCH__Set,
    LV2_PATCH__property,  LV2_PATCH__value,     PELODRINE_LV2_PATCH_FILE, PELODRINE_LV2_PATCH_TEXT};

enum Lv2Flags : uint8_t { kRate48k = 2, kRate96k = 3, kDropResponses = 4, kRefuseFrees = 8, kSaveRestore = 16 };

// Writes inputs in the layout above, with well-formed events.
struct Lv2InputWriter {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> events;

  Lv2InputWriter(uint8_t flags, float gain_db) {
    bytes.push_back(flags);
    put(&gain_db, 4);
  }
  void put(const void* data, size_t n) {
    const auto* b = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), b, b + n);
  }
  void event(int64_t frames, uint32_t type, const std::vector<uint8_t>& body) {
    const LV2_Atom_Event head{{frames}, {static_cast<uint32_t>(body.size()), type}};
    const auto* h = reinterpret_cast<const uint8_t*>(&head);
    events.insert(events.end(), h, h + sizeof head);
    events.insert(events.end(), body.begin(), body.end());
    while (events.size() % 8 != 0) events.push_back(0);
  }
  void midi(int64_t frames, std::vector<uint8_t> message) { event(frames, kMidiEvent, message); }
  // A patch:Get, or a patch:Set of the file property to path.
  void patch_get(int64_t frames) { event(frames, kObject, words({0, kPatchGet})); }
  void patch_set(int64_t frames, const char* path) {
    std::vector<uint8_t> body = words({0, kPatchSet, kPatchProperty, 0, 4, kUrid, kPatchFile, 0});
    const uint32_t n = static_cast<uint32_t>(std::strlen(path) + 1);
    const std::vector<uint8_t> value = words({kPatchValue, 0, n, kPath});
    body.insert(body.end(), value.begin(), value.end());
    body.insert(body.end(), path, path + n);
    event(frames, kObject, body);
  }
  // Ends a block of frames with the events given since the last one.
  void block(uint16_t frames) {
    const uint16_t size = static_cast<uint16_t>(events.size());
    put(&frames, 2);
    put(&size, 2);
    bytes.insert(bytes.end(), events.begin(), events.end());
    events.clear();
  }

  static std::vector<uint8_t> words(std::initializer_list<uint32_t> w) {
    std::vector<uint8_t> out(w.size() * 4);
    std::memcpy(out.data(), w.begin(), out.size());
    return out;
  }
};

}  // namespace pel::fuzz
