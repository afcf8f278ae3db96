// The LV2 instrument: the whole engine with its sounds from a patch text that the
// worker compiles and watches, converted to the host's rate.
#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include "common/instrument.h"
#include "lv2/pelodrine_uris.h"
#include "host/file_io.h"

namespace {

using pel::Instrument;

inline constexpr uint32_t kMaxPath = 4096;
// Far beyond any patch text; a larger file is not one.
inline constexpr size_t kMaxPatchBytes = 16 << 20;
inline constexpr int kMaxPendingFrees = 16;
// The property's value and the patch:Set around it, with room to spare.
inline constexpr uint32_t kNotifyNeeds = kMaxPath + 128;

enum Port : uint32_t { kControl = 0, kNotify, kOutLeft, kOutRight, kGain, kLatency };

// Messages from run() to the worker.
enum WorkKind : uint32_t { kWorkLoad = 1, kWorkCheck, kWorkFree };

struct WorkLoad {
  uint32_t kind;
  uint32_t length;  // 0: the host sent a path longer than kMaxPath
  char path[kMaxPath];
};

struct WorkFree {
  uint32_t kind;
  pel_bank* bank;
};

// The worker's answer: a new bank to swap in (or null when only the path
// changed) and the path the sounds come from.
struct WorkResponse {
  pel_bank* bank;
  uint32_t length;
  char path[kMaxPath];
};

struct Uris {
  LV2_URID atom_object, atom_path, atom_sequence, atom_string, atom_urid;
  LV2_URID midi_event, patch_get, patch_set, patch_property, patch_value;
  LV2_URID patch_file, patch_text;
};

struct Plugin {
  // Ports.
  const LV2_Atom_Sequence* control;
  LV2_Atom_Sequence* notify;
  float* out[2];
  const float* gain_db;
  float* latency;

  LV2_URID_Map* map;
  LV2_Worker_Schedule* schedule;
  LV2_Log_Logger logger;
  Uris uris;
  LV2_Atom_Forge forge;
  double rate;
  Instrument inst;

  // The audio thread's side.
  pel_bank* bank;     // playing
  pel_bank* pending;  // from the worker, swapped in at the next block
  pel_bank* frees[kMaxPendingFrees];  // old banks the worker has not yet taken
  int free_count;
  uint32_t frames_to_check;
  float last_db;  // the gain port's value the target was computed from
  float target;   // linear gain the port asks for
  float gain;     // linear gain at the end of the last block; NaN before the first
  bool notify_path;
  uint32_t path_length;
  char path[kMaxPath];  // the property's value as run() reports it

  // The worker's side, also read by save and written by restore.
  std::mutex worker_mutex;
  std::string watched_path;
  std::string text;  // the patch text playing; empty for the built-in sounds
  bool stat_known;
  struct timespec mtime;
  off_t size;
  std::string last_error;
};

void map_uris(LV2_URID_Map* map, Uris& u) {
  u.atom_object = map->map(map->handle, LV2_ATOM__Object);
  u.atom_path = map->map(map->handle, LV2_ATOM__Path);
  u.atom_sequence = map->map(map->handle, LV2_ATOM__Sequence);
  u.atom_string = map->map(map->handle, LV2_ATOM__String);
  u.atom_urid = map->map(map->handle, LV2_ATOM__URID);
  u.midi_event = map->map(map->handle, LV2_MIDI__MidiEvent);
  u.patch_get = map->map(map->handle, LV2_PATCH__Get);
  u.patch_set = map->map(map->handle, LV2_PATCH__Set);
  u.patch_property = map->map(map->handle, LV2_PATCH__property);
  u.patch_value = map->map(map->handle, LV2_PATCH__value);
  u.patch_file = map->map(map->handle, PELODRINE_LV2_PATCH_FILE);
  u.patch_text = map->map(map->handle, PELODRINE_LV2_PATCH_TEXT);
}

// Messages go to the host's log, or to standard error without one. Worker and
// main threads only.
void log_message(Plugin& p, bool error, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (p.logger.log != nullptr) {
    lv2_log_vprintf(&p.logger, error ? p.logger.Error : p.logger.Note, format, args);
  } else {
    std::vfprintf(stderr, format, args);
  }
  va_end(args);
}

// Sends old to the worker to free; keeps it for later when the worker's queue
// is full. Audio thread.
void release_bank(Plugin& p, pel_bank* old) {
  if (old == nullptr || p.schedule == nullptr) return;
  const WorkFree msg{kWorkFree, old};
  if (p.schedule->schedule_work(p.schedule->handle, sizeof msg, &msg) == LV2_WORKER_SUCCESS) return;
  if (p.free_count < kMaxPendingFrees) {
    p.frees[p.free_count++] = old;
  }
  // With every slot taken the bank stays until cleanup, which frees nothing
  // it does not know: it is dropped from the audio thread's view only.
}

void set_rt_path(Plugin& p, const char* path, uint32_t length) {
  length = length < kMaxPath ? length : kMaxPath - 1;
  std::memcpy(p.path, path, length);
  p.path[length] = 0;
  p.path_length = length;
  p.notify_path = true;
}

// ---- Worker side -----------------------------------------------------------

// Compiles text; on success swaps it into the worker's record and returns the
// bank, else logs the FILE:LINE message and returns null.
pel_bank* compile(Plugin& p, const std::string& text, const std::string& name) {
  pel_bank* bank = nullptr;
  if (pel_bank_from_patch_text(text.data(), text.size(), name.c_str(), &bank) != PEL_OK) {
    const std::string message = pel_last_error();
    if (message != p.last_error) log_message(p, true, "pelodrine: %s (the sounds stay as they were)\n", message.c_str());
    p.last_error = message;
    return nullptr;
  }
  p.last_error.clear();
  p.text = text;
  return bank;
}

bool stat_file(const std::string& path, struct timespec* mtime, off_t* size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *mtime = st.st_mtim;
  *size = st.st_size;
  return true;
}

// Reads the watched file and compiles it if it says something new (or always,
// when forced: the user chose the file again). Worker mutex held.
pel_bank* load_watched(Plugin& p, bool force) {
  struct timespec mtime {};
  off_t size = 0;
  const bool exists = stat_file(p.watched_path, &mtime, &size);
  p.stat_known = true;
  p.mtime = mtime;
  p.size = size;
  std::string text, error;
  std::vector<uint8_t> bytes;
  if (!exists || !pel::read_file(p.watched_path, kMaxPatchBytes, &bytes, &error)) {
    const std::string message = p.watched_path + ": cannot read the patch text" + (error.empty() ? "" : ": " + error);
    if (message != p.last_error) log_message(p, true, "pelodrine: %s (the sounds stay as they were)\n", message.c_str());
    p.last_error = message;
    return nullptr;
  }
  text.assign(bytes.begin(), bytes.end());
  if (!force && text == p.text) return nullptr;
  pel_bank* bank = compile(p, text, p.watched_path);
  if (bank != nullptr) log_message(p, false, "pelodrine: loaded %s\n", p.watched_path.c_str());
  return bank;
}

LV2_Worker_Status work(LV2_Handle instance, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                       uint32_t size, const void* data) {
  Plugin& p = *static_cast<Plugin*>(instance);
  if (size < sizeof(uint32_t)) return LV2_WORKER_ERR_UNKNOWN;
  uint32_t kind;
  std::memcpy(&kind, data, sizeof kind);
  if (kind == kWorkFree && size == sizeof(WorkFree)) {
    WorkFree msg;
    std::memcpy(&msg, data, sizeof msg);
    pel_bank_free(msg.bank);
    return LV2_WORKER_SUCCESS;
  }
  std::lock_guard<std::mutex> lock(p.worker_mutex);
  pel_bank* bank = nullptr;
  if (kind == kWorkLoad) {
    WorkLoad msg{};
    std::memcpy(&msg, data, size < sizeof msg ? size : sizeof msg);
    if (msg.length == 0 || msg.length >= kMaxPath) {
      log_message(p, true, "pelodrine: the patch text's path is longer than %u bytes\n", kMaxPath - 1);
      return LV2_WORKER_SUCCESS;
    }
    p.watched_path.assign(msg.path, msg.length);
    p.last_error.clear();
    bank = load_watched(p, true);
  } else if (kind == kWorkCheck) {
    if (p.watched_path.empty()) return LV2_WORKER_SUCCESS;
    struct timespec mtime {};
    off_t fsize = 0;
    const bool exists = stat_file(p.watched_path, &mtime, &fsize);
    if (p.stat_known && exists && mtime.tv_sec == p.mtime.tv_sec && mtime.tv_nsec == p.mtime.tv_nsec &&
        fsize == p.size) {
      return LV2_WORKER_SUCCESS;
    }
    if (p.stat_known && !exists && p.last_error.size() != 0) return LV2_WORKER_SUCCESS;
    bank = load_watched(p, false);
    if (bank == nullptr) return LV2_WORKER_SUCCESS;
  } else {
    return LV2_WORKER_ERR_UNKNOWN;
  }
  WorkResponse r;
  r.bank = bank;
  r.length = static_cast<uint32_t>(p.watched_path.size());
  std::memcpy(r.path, p.watched_path.data(), r.length);
  const uint32_t r_size = static_cast<uint32_t>(offsetof(WorkResponse, path) + r.length);
  if (respond(handle, r_size, &r) != LV2_WORKER_SUCCESS) {
    // The audio thread will never see it: the sounds stay, and the next check
    // must try again.
    pel_bank_free(bank);
    p.stat_known = false;
    p.text.clear();
  }
  return LV2_WORKER_SUCCESS;
}

// Audio thread, between blocks.
LV2_Worker_Status work_response(LV2_Handle instance, uint32_t size, const void* data) {
  Plugin& p = *static_cast<Plugin*>(instance);
  if (size < offsetof(WorkResponse, path)) return LV2_WORKER_ERR_UNKNOWN;
  WorkResponse r;
  std::memcpy(&r, data, size < sizeof r ? size : sizeof r);
  if (r.bank != nullptr) {
    release_bank(p, p.pending);
    p.pending = r.bank;
  }
  set_rt_path(p, r.path, r.length);
  return LV2_WORKER_SUCCESS;
}

// ---- State -----------------------------------------------------------------

LV2_State_Status save(LV2_Handle instance, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t,
                      const LV2_Feature* const* features) {
  Plugin& p = *static_cast<Plugin*>(instance);
  LV2_State_Map_Path* map_path = nullptr;
  LV2_State_Free_Path* free_path = nullptr;
  for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
    if (std::strcmp(features[i]->URI, LV2_STATE__mapPath) == 0) map_path = static_cast<LV2_State_Map_Path*>(features[i]->data);
    if (std::strcmp(features[i]->URI, LV2_STATE__freePath) == 0) free_path = static_cast<LV2_State_Free_Path*>(features[i]->data);
  }
  std::lock_guard<std::mutex> lock(p.worker_mutex);
  const uint32_t flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
  if (!p.watched_path.empty()) {
    if (map_path != nullptr) {
      char* abstract = map_path->abstract_path(map_path->handle, p.watched_path.c_str());
      store(handle, p.uris.patch_file, abstract, std::strlen(abstract) + 1, p.uris.atom_path, flags);
      if (free_path != nullptr) {
        free_path->free_path(free_path->handle, abstract);
      } else {
        std::free(abstract);
      }
    } else {
      store(handle, p.uris.patch_file, p.watched_path.c_str(), p.watched_path.size() + 1, p.uris.atom_path, flags);
    }
  }
  // The text itself, so the session keeps its sounds when the file is gone.
  if (!p.text.empty()) store(handle, p.uris.patch_text, p.text.c_str(), p.text.size() + 1, p.uris.atom_string, flags);
  return LV2_STATE_SUCCESS;
}

// Not concurrent with run(): the bank is swapped here directly.
LV2_State_Status restore(LV2_Handle instance, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                         uint32_t, const LV2_Feature* const* features) {
  Plugin& p = *static_cast<Plugin*>(instance);
  LV2_State_Map_Path* map_path = nullptr;
  LV2_State_Free_Path* free_path = nullptr;
  for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
    if (std::strcmp(features[i]->URI, LV2_STATE__mapPath) == 0) map_path = static_cast<LV2_State_Map_Path*>(features[i]->data);
    if (std::strcmp(features[i]->URI, LV2_STATE__freePath) == 0) free_path = static_cast<LV2_State_Free_Path*>(features[i]->data);
  }
  size_t size = 0;
  uint32_t type = 0, flags = 0;
  std::string path, text;
  if (const void* value = retrieve(handle, p.uris.patch_file, &size, &type, &flags);
      value != nullptr && type == p.uris.atom_path && size > 1) {
    const char* stored = static_cast<const char*>(value);
    if (map_path != nullptr) {
      char* absolute = map_path->absolute_path(map_path->handle, stored);
      path = absolute;
      if (free_path != nullptr) {
        free_path->free_path(free_path->handle, absolute);
      } else {
        std::free(absolute);
      }
    } else {
      path.assign(stored, strnlen(stored, size));
    }
  }
  bool have_text = false;
  if (const void* value = retrieve(handle, p.uris.patch_text, &size, &type, &flags);
      value != nullptr && type == p.uris.atom_string && size > 0) {
    text.assign(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
    have_text = true;
  }
  if (path.size() >= kMaxPath) path.clear();

  std::lock_guard<std::mutex> lock(p.worker_mutex);
  p.watched_path = path;
  p.last_error.clear();
  pel_bank* bank = nullptr;
  if (have_text) {
    bank = compile(p, text, path.empty() ? "patch text" : path);
    // The first check compares the file with the restored text and reloads
    // only if it was edited since.
    p.stat_known = false;
  } else if (!path.empty()) {
    bank = load_watched(p, true);
  }
  if (bank != nullptr) {
    instrument_use_bank(p.inst, bank);
    pel_bank_free(p.bank);
    pel_bank_free(p.pending);
    p.pending = nullptr;
    p.bank = bank;
  }
  set_rt_path(p, path.c_str(), static_cast<uint32_t>(path.size()));
  p.frames_to_check = static_cast<uint32_t>(p.rate);
  return LV2_STATE_SUCCESS;
}

// ---- Plugin ----------------------------------------------------------------

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features) {
  LV2_URID_Map* map = nullptr;
  LV2_Worker_Schedule* schedule = nullptr;
  LV2_Log_Log* log = nullptr;
  for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
    if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) map = static_cast<LV2_URID_Map*>(features[i]->data);
    if (std::strcmp(features[i]->URI, LV2_WORKER__schedule) == 0) schedule = static_cast<LV2_Worker_Schedule*>(features[i]->data);
    if (std::strcmp(features[i]->URI, LV2_LOG__log) == 0) log = static_cast<LV2_Log_Log*>(features[i]->data);
  }
  LV2_Log_Logger logger{};
  lv2_log_logger_init(&logger, map, log);
  if (map == nullptr) {
    lv2_log_error(&logger, "pelodrine: the host provides no URID map\n");
    return nullptr;
  }
  if (schedule == nullptr) {
    // Files are read only off the audio thread: without a worker the sounds
    // come from the session alone.
    lv2_log_warning(&logger, "pelodrine: the host has no worker; a patch text can come only from a saved session\n");
  }
  Plugin* p = new (std::nothrow) Plugin{};
  if (p == nullptr) return nullptr;
  p->map = map;
  p->schedule = schedule;
  p->logger = logger;
  p->rate = rate;
  map_uris(map, p->uris);
  lv2_atom_forge_init(&p->forge, map);
  std::string error;
  if (pel_bank_builtin(&p->bank) != PEL_OK || !instrument_init(p->inst, rate, p->bank, &error)) {
    if (error.empty()) error = pel_last_error();
    lv2_log_error(&logger, "pelodrine: %s\n", error.c_str());
    pel_bank_free(p->bank);
    delete p;
    return nullptr;
  }
  p->frames_to_check = static_cast<uint32_t>(rate);
  p->last_db = 0.0f;
  p->target = 1.0f;
  p->gain = NAN;
  return p;
}

void connect_port(LV2_Handle instance, uint32_t port, void* data) {
  Plugin& p = *static_cast<Plugin*>(instance);
  switch (port) {
    case kControl: p.control = static_cast<const LV2_Atom_Sequence*>(data); break;
    case kNotify: p.notify = static_cast<LV2_Atom_Sequence*>(data); break;
    case kOutLeft: p.out[0] = static_cast<float*>(data); break;
    case kOutRight: p.out[1] = static_cast<float*>(data); break;
    case kGain: p.gain_db = static_cast<const float*>(data); break;
    case kLatency: p.latency = static_cast<float*>(data); break;
    default: break;
  }
}

void render(Plugin& p, uint32_t from, uint32_t frames) {
  while (frames > 0) {
    const uint32_t n = frames < pel::kInstrumentMaxBlock ? frames : pel::kInstrumentMaxBlock;
    instrument_render(p.inst, p.out[0] + from, p.out[1] + from, n);
    from += n;
    frames -= n;
  }
}

// A patch:Set of the file property: the worker loads it.
void handle_object(Plugin& p, const LV2_Atom_Object* obj) {
  if (obj->body.otype == p.uris.patch_get) {
    p.notify_path = true;
    return;
  }
  if (obj->body.otype != p.uris.patch_set) return;
  const LV2_Atom* property = nullptr;
  const LV2_Atom* value = nullptr;
  lv2_atom_object_get(obj, p.uris.patch_property, &property, p.uris.patch_value, &value, 0);
  if (property == nullptr || property->type != p.uris.atom_urid ||
      reinterpret_cast<const LV2_Atom_URID*>(property)->body != p.uris.patch_file || value == nullptr ||
      (value->type != p.uris.atom_path && value->type != p.uris.atom_string)) {
    return;
  }
  const char* path = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
  const uint32_t length = static_cast<uint32_t>(strnlen(path, value->size));
  if (length == 0 || p.schedule == nullptr) return;
  WorkLoad msg;
  msg.kind = kWorkLoad;
  msg.length = length < kMaxPath ? length : 0;
  if (msg.length != 0) std::memcpy(msg.path, path, length);
  p.schedule->schedule_work(p.schedule->handle, static_cast<uint32_t>(offsetof(WorkLoad, path) + msg.length), &msg);
}

void write_notify(Plugin& p) {
  if (p.notify == nullptr) return;
  const uint32_t capacity = p.notify->atom.size;
  lv2_atom_forge_set_buffer(&p.forge, reinterpret_cast<uint8_t*>(p.notify), capacity);
  LV2_Atom_Forge_Frame sequence;
  lv2_atom_forge_sequence_head(&p.forge, &sequence, 0);
  if (p.notify_path && p.path_length > 0 && capacity >= p.path_length + 128) {
    LV2_Atom_Forge_Frame object;
    lv2_atom_forge_frame_time(&p.forge, 0);
    lv2_atom_forge_object(&p.forge, &object, 0, p.uris.patch_set);
    lv2_atom_forge_key(&p.forge, p.uris.patch_property);
    lv2_atom_forge_urid(&p.forge, p.uris.patch_file);
    lv2_atom_forge_key(&p.forge, p.uris.patch_value);
    lv2_atom_forge_path(&p.forge, p.path, p.path_length);
    lv2_atom_forge_pop(&p.forge, &object);
    p.notify_path = false;
  }
  lv2_atom_forge_pop(&p.forge, &sequence);
}

void apply_gain(Plugin& p, uint32_t frames) {
  const float db = p.gain_db != nullptr ? *p.gain_db : 0.0f;
  if (db != p.last_db) {
    p.last_db = db;
    // The port's range ends at -60 dB; what lies below is silence.
    p.target = db <= -60.0f ? 0.0f : (db == 0.0f ? 1.0f : std::pow(10.0f, db / 20.0f));
  }
  const float target = p.target;
  const float start = std::isnan(p.gain) ? target : p.gain;
  if (start == 1.0f && target == 1.0f) return;
  // A change glides over the block, so moving the control does not click.
  const float step = frames > 0 ? (target - start) / static_cast<float>(frames) : 0.0f;
  for (uint32_t i = 0; i < frames; ++i) {
    const float g = start == target ? target : start + step * static_cast<float>(i + 1);
    p.out[0][i] *= g;
    p.out[1][i] *= g;
  }
  p.gain = target;
}

void run(LV2_Handle instance, uint32_t frames) {
  Plugin& p = *static_cast<Plugin*>(instance);
  if (p.pending != nullptr) {
    pel_bank* old = p.bank;
    p.bank = p.pending;
    p.pending = nullptr;
    instrument_use_bank(p.inst, p.bank);
    release_bank(p, old);
  }
  while (p.free_count > 0 && p.schedule != nullptr) {
    const WorkFree msg{kWorkFree, p.frees[p.free_count - 1]};
    if (p.schedule->schedule_work(p.schedule->handle, sizeof msg, &msg) != LV2_WORKER_SUCCESS) break;
    --p.free_count;
  }
  if (p.frames_to_check <= frames) {
    if (p.path_length > 0 && p.schedule != nullptr) {
      const uint32_t kind = kWorkCheck;
      p.schedule->schedule_work(p.schedule->handle, sizeof kind, &kind);
    }
    p.frames_to_check = static_cast<uint32_t>(p.rate);
  } else {
    p.frames_to_check -= frames;
  }

  uint32_t done = 0;
  if (p.control != nullptr) {
    // Events are read through copies of their headers: some hosts (jalv among
    // them) align a sequence to 4 bytes only, short of the 8 its 64-bit time
    // stamps want. Everything inside an event is 4-byte data.
    const uint8_t* const base = reinterpret_cast<const uint8_t*>(p.control);
    uint32_t sequence_size;
    std::memcpy(&sequence_size, base, sizeof sequence_size);
    const uint8_t* const end = base + sizeof(LV2_Atom) + sequence_size;
    for (const uint8_t* at_event = base + sizeof(LV2_Atom_Sequence); at_event + sizeof(LV2_Atom_Event) <= end;) {
      LV2_Atom_Event ev;
      std::memcpy(&ev, at_event, sizeof ev);
      const uint8_t* const atom = at_event + sizeof ev.time;
      const uint8_t* const body = at_event + sizeof ev;
      if (body + ev.body.size > end) break;
      at_event = body + lv2_atom_pad_size(ev.body.size);
      int64_t at = ev.time.frames;
      if (at < done) at = done;
      if (at > frames) at = frames;
      const uint32_t frame = static_cast<uint32_t>(at);
      if (ev.body.type == p.uris.midi_event) {
        const uint32_t size = ev.body.size;
        // Channel messages only: clocks, sensing and system exclusive mean
        // nothing to the engine.
        if (size == 0 || size > 3 || body[0] < 0x80 || body[0] >= 0xf0) continue;
        // Keep queued frames within one instrument_render call.
        while (frame - done > pel::kInstrumentMaxBlock) {
          render(p, done, pel::kInstrumentMaxBlock);
          done += pel::kInstrumentMaxBlock;
        }
        if (!instrument_midi(p.inst, frame - done, body, size)) {
          render(p, done, frame - done);
          done = frame;
          instrument_midi(p.inst, 0, body, size);
        }
      } else if (ev.body.type == p.uris.atom_object) {
        handle_object(p, reinterpret_cast<const LV2_Atom_Object*>(atom));
      }
    }
  }
  render(p, done, frames - done);
  apply_gain(p, frames);
  write_notify(p);
  if (p.latency != nullptr) *p.latency = static_cast<float>(p.inst.latency);
}

void cleanup(LV2_Handle instance) {
  Plugin* p = static_cast<Plugin*>(instance);
  instrument_free(p->inst);
  pel_bank_free(p->bank);
  pel_bank_free(p->pending);
  for (int i = 0; i < p->free_count; ++i) pel_bank_free(p->frees[i]);
  delete p;
}

const void* extension_data(const char* uri) {
  static const LV2_Worker_Interface worker = {work, work_response, nullptr};
  static const LV2_State_Interface state = {save, restore};
  if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
  if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
  return nullptr;
}

const LV2_Descriptor kDescriptor = {PELODRINE_LV2_URI, instantiate, connect_port, nullptr, run, nullptr, cleanup,
                                    extension_data};

}  // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  return index == 0 ? &kDescriptor : nullptr;
}
