// The LV2 instrument: the whole engine with its sounds from a patch text that the
// worker compiles and watches, converted to the host's rate.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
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
#include "common/sound_edits.h"
#include "common/sound_file.h"
#include "lv2/pelodrine_ports.h"
#include "lv2/pelodrine_uris.h"

namespace {

using pel::Instrument;

inline constexpr uint32_t kMaxPath = 4096;
// Far beyond any patch text; a larger file is not one.
inline constexpr size_t kMaxPatchBytes = 16 << 20;
inline constexpr int kMaxPendingFrees = 16;
// The property's value and the patch:Set around it, with room to spare.
inline constexpr uint32_t kNotifyNeeds = kMaxPath + 128;

enum Port : uint32_t {
  kControl = pel::kPortControl,
  kNotify = pel::kPortNotify,
  kOutLeft = pel::kPortOutLeft,
  kOutRight = pel::kPortOutRight,
  kGain = pel::kPortGain,
  kLatency = pel::kPortLatency,
};
// The sound controls: the edit channel, its program, the globals, the program's
// parameters, in port order.
inline constexpr uint32_t kSoundControls = pel::kPortCount - pel::kPortEditChannel;

// Which sounds the instrument starts from when no patch text is chosen.
enum Sounds : int { kSoundsFactory = 0, kSoundsBuiltin = 1 };

// Messages from run() to the worker. Each but a free carries the generation
// it was sent in: a restore starts a new one, and what the worker answers to
// an older one is dropped.
enum WorkKind : uint32_t { kWorkLoad = 1, kWorkWatch, kWorkCheck, kWorkFree, kWorkReport, kWorkExport };

// A load (the user chose the file: read it whatever it holds) or a watch (a
// restored session plays its saved text: read the file only once it changes).
struct WorkLoad {
  uint32_t kind;
  uint32_t generation;
  uint32_t length;  // 0: the host sent a path longer than kMaxPath
  char path[kMaxPath];
};

struct WorkCheck {
  uint32_t kind;
  uint32_t generation;
};

struct WorkFree {
  uint32_t kind;
  pel_bank* bank;
};

// The worker's answer: a new bank to swap in (or null when only the path
// changed) and the path the sounds come from.
struct WorkResponse {
  uint32_t generation;
  pel_bank* bank;
  uint32_t length;
  char path[kMaxPath];
};

struct Uris {
  LV2_URID atom_object, atom_path, atom_sequence, atom_string, atom_urid;
  LV2_URID midi_event, patch_get, patch_set, patch_property, patch_value;
  LV2_URID patch_file, patch_text, sounds, edits, controls, export_path;
};

struct Plugin {
  // Ports.
  const LV2_Atom_Sequence* control;
  LV2_Atom_Sequence* notify;
  float* out[2];
  const float* gain_db;
  float* latency;
  const float* sound[kSoundControls];

  LV2_URID_Map* map;
  LV2_Worker_Schedule* schedule;
  LV2_Log_Logger logger;
  Uris uris;
  LV2_Atom_Forge forge;
  double rate;
  Instrument inst;

  // The audio thread's side (and restore's, which never runs beside it).
  pel_bank* bank;     // playing
  pel_bank* coming;   // offered to the instrument, playing from its next frame
  pel_bank* pending;  // from the worker, offered at the next block
  pel_bank* frees[kMaxPendingFrees];  // old banks the worker has not yet taken
  int free_count;
  uint32_t frames_to_check;
  float last_db;  // the gain port's value the target was computed from
  float target;   // linear gain the port asks for
  float gain;     // linear gain at the end of the last block; NaN before the first
  bool notify_path;
  uint32_t path_length;
  char path[kMaxPath];  // the property's value as run() reports it
  uint32_t restore_kind;  // 0, or the message a restore asks run() to send
  bool malformed_seen;    // the worker has been told of a malformed message

  // Which restore the instance is in: written by restore, read by run() and
  // the worker.
  std::atomic<uint32_t> generation;

  // The worker's alone.
  std::string watched_path;
  std::string text;  // the patch text playing, or on its way; empty for the built-in sounds
  bool stat_known;
  struct timespec mtime;
  off_t size;
  std::string last_error;

  // What save() stores: the worker and restore write it, save reads it, each
  // only for as long as a copy of two strings takes. No file is read or
  // compiled under the lock.
  std::mutex saved_mutex;
  std::string saved_path;
  std::string saved_text;

  // Every bank made for this instance and not yet freed, whichever thread
  // holds it now (playing, on its way in a response the host may never
  // deliver, or on its way to be freed): cleanup frees what is left. The
  // audio thread never touches it.
  std::mutex banks_mutex;
  std::vector<pel_bank*> banks;

  // The sound controls' values as last read, and each one's range. A fresh
  // instance starts from the declared defaults (the factory sounds), so that
  // a host's other start values are heard; a restore puts back the values the
  // saved instance had read (or NaN without them: the session's values are
  // then taken as they come).
  // Written by the audio thread (and restore), read by save().
  std::atomic<float> seen[kSoundControls];
  uint8_t minimum[kSoundControls];
  uint8_t maximum[kSoundControls];
  // What the controls have changed, written by the audio thread and read by
  // save() and the worker's export.
  pel::SoundEdits edits;
  // A restored session's edits, put on the sounds when its bank takes over.
  pel::SoundEdits restored;
  bool restore_edits;  // restore's, then the audio thread's
  // The sounds without a patch text: written by restore, read by save() and
  // the worker.
  std::atomic<int> sounds{kSoundsFactory};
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
  u.sounds = map->map(map->handle, PELODRINE_LV2_SOUNDS);
  u.edits = map->map(map->handle, PELODRINE_LV2_EDITS);
  u.controls = map->map(map->handle, PELODRINE_LV2_CONTROLS);
  u.export_path = map->map(map->handle, PELODRINE_LV2_EXPORT);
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
// is full. With every slot taken too, it stays in the instance's record of
// banks until cleanup. Audio thread.
void release_bank(Plugin& p, pel_bank* old) {
  if (old == nullptr || p.schedule == nullptr) return;
  const WorkFree msg{kWorkFree, old};
  if (p.schedule->schedule_work(p.schedule->handle, sizeof msg, &msg) == LV2_WORKER_SUCCESS) return;
  if (p.free_count < kMaxPendingFrees) p.frees[p.free_count++] = old;
}

// The record of banks. Worker, restore, instantiate and cleanup.
void keep_bank(Plugin& p, pel_bank* bank) {
  std::lock_guard<std::mutex> lock(p.banks_mutex);
  p.banks.push_back(bank);
}

void free_bank(Plugin& p, pel_bank* bank) {
  if (bank == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(p.banks_mutex);
    const auto found = std::find(p.banks.begin(), p.banks.end(), bank);
    if (found == p.banks.end()) return;  // freed already
    p.banks.erase(found);
  }
  pel_bank_free(bank);
}

// Asks the worker to load, watch or export the path of length bytes, in this
// restore's generation; a path too long to carry goes as length 0, which the
// worker reports. Audio thread, with a worker.
bool send_path(Plugin& p, uint32_t kind, const char* path, uint32_t length) {
  WorkLoad msg;
  msg.kind = kind;
  msg.generation = p.generation.load(std::memory_order_relaxed);
  msg.length = length < kMaxPath ? length : 0;
  if (msg.length != 0) std::memcpy(msg.path, path, msg.length);
  return p.schedule->schedule_work(p.schedule->handle, static_cast<uint32_t>(offsetof(WorkLoad, path) + msg.length),
                                   &msg) == LV2_WORKER_SUCCESS;
}

void set_rt_path(Plugin& p, const char* path, uint32_t length) {
  length = length < kMaxPath ? length : kMaxPath - 1;
  std::memcpy(p.path, path, length);
  p.path[length] = 0;
  p.path_length = length;
  p.notify_path = true;
}

// ---- Worker side -----------------------------------------------------------

// Logs a message once: again only after another has been said.
void log_once(Plugin& p, const std::string& message) {
  if (message != p.last_error) log_message(p, true, "pelodrine: %s (the sounds stay as they were)\n", message.c_str());
  p.last_error = message;
}

// Compiles text into a bank, or says why not in *error (FILE:LINE: ...). A
// text without programs would play silence: it is refused as well.
pel_bank* compile(const std::string& text, const std::string& name, std::string* error) {
  if (!pel::patch_text_has_programs(text)) {
    *error = name + ": the patch text has no programs";
    return nullptr;
  }
  pel_bank* bank = nullptr;
  if (pel_bank_from_patch_text(text.data(), text.size(), name.c_str(), &bank) != PEL_OK) {
    *error = pel_last_error();
    return nullptr;
  }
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
// when forced: the user chose the file again); the new bank is in the record.
pel_bank* load_watched(Plugin& p, bool force, std::string* text) {
  struct timespec mtime {};
  off_t size = 0;
  p.stat_known = stat_file(p.watched_path, &mtime, &size);
  p.mtime = mtime;
  p.size = size;
  std::string why;
  std::vector<uint8_t> bytes;
  if (!pel::read_sound_file(p.watched_path, kMaxPatchBytes, &bytes, &why)) {
    log_once(p, p.watched_path + ": cannot read the patch text: " + why);
    return nullptr;
  }
  text->assign(bytes.begin(), bytes.end());
  if (!force && *text == p.text) return nullptr;
  pel_bank* bank = compile(*text, p.watched_path, &why);
  if (bank == nullptr) {
    log_once(p, why);
    return nullptr;
  }
  p.last_error.clear();
  keep_bank(p, bank);
  return bank;
}

void set_saved(Plugin& p, const std::string* path, const std::string* text) {
  std::lock_guard<std::mutex> lock(p.saved_mutex);
  if (path != nullptr) p.saved_path = *path;
  if (text != nullptr) p.saved_text = *text;
}

// The sounds a fresh engine starts from, as this instance's would: the patch
// text playing, else the factory or the built-in bank. Worker and restore.
pel_bank* starting_bank(Plugin& p, std::string* error) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(p.saved_mutex);
    text = p.saved_text;
  }
  if (!text.empty()) return compile(text, "patch text", error);
  pel_bank* bank = nullptr;
  const pel_result r = p.sounds.load() == kSoundsBuiltin ? pel_bank_builtin(&bank) : pel_bank_factory(&bank);
  if (r != PEL_OK) *error = pel_last_error();
  return bank;
}

// Writes the sounds as they play, edits included, as a patch text at path: on
// an engine of the worker's own, which the audio thread never sees.
void export_sounds(Plugin& p, const std::string& path) {
  std::string why;
  pel_bank* bank = starting_bank(p, &why);
  pel_synth* synth = nullptr;
  std::string text;
  if (bank != nullptr && pel_synth_create(PELODRINE_SONG_RATE, bank, &synth) == PEL_OK) {
    pel::sound_edits_apply(p.edits, synth);
    pel::synth_sounds_text(synth, &text, &why);
  } else if (why.empty()) {
    why = pel_last_error();
  }
  pel_synth_free(synth);
  pel_bank_free(bank);
  if (text.empty()) {
    log_message(p, true, "pelodrine: cannot export the sounds: %s\n", why.c_str());
    return;
  }
  if (!pel::write_sound_file(path, text, &why)) {
    log_message(p, true, "pelodrine: cannot write %s: %s\n", path.c_str(), why.c_str());
    return;
  }
  log_message(p, false, "pelodrine: exported the sounds to %s\n", path.c_str());
}

// The path a load, a watch or an export carries; false, said in the log as
// what is too long, when the host sent one longer than kMaxPath.
bool message_path(Plugin& p, const void* data, uint32_t size, const char* what, std::string* path) {
  WorkLoad msg{};
  std::memcpy(&msg, data, size < sizeof msg ? size : sizeof msg);
  if (msg.length == 0 || msg.length >= kMaxPath) {
    log_message(p, true, "pelodrine: %s is longer than %u bytes\n", what, kMaxPath - 1);
    return false;
  }
  path->assign(msg.path, msg.length);
  return true;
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
    free_bank(p, msg.bank);
    return LV2_WORKER_SUCCESS;
  }
  if (kind == kWorkExport) {
    std::string path;
    if (message_path(p, data, size, "the export path", &path)) export_sounds(p, path);
    return LV2_WORKER_SUCCESS;
  }
  if (kind == kWorkReport) {
    log_message(p, true, "pelodrine: ignored a message from the host whose contents run past its end "
                         "(said once)\n");
    return LV2_WORKER_SUCCESS;
  }
  uint32_t generation = 0;
  if (size >= 2 * sizeof(uint32_t)) std::memcpy(&generation, static_cast<const uint8_t*>(data) + 4, 4);
  // Asked for before the session was restored: the restore decided.
  if (generation != p.generation.load(std::memory_order_acquire)) return LV2_WORKER_SUCCESS;
  pel_bank* bank = nullptr;
  std::string text;
  if (kind == kWorkLoad || kind == kWorkWatch) {
    if (!message_path(p, data, size, "the patch text's path", &p.watched_path)) return LV2_WORKER_SUCCESS;
    p.last_error.clear();
    if (kind == kWorkWatch) {
      // The restored text plays: the first check compares the file with it
      // and reloads only if it was edited since.
      std::lock_guard<std::mutex> lock(p.saved_mutex);
      p.text = p.saved_text;
      p.stat_known = false;
      return LV2_WORKER_SUCCESS;
    }
    set_saved(p, &p.watched_path, nullptr);
    bank = load_watched(p, true, &text);
  } else if (kind == kWorkCheck) {
    if (p.watched_path.empty()) return LV2_WORKER_SUCCESS;
    struct timespec mtime {};
    off_t fsize = 0;
    const bool exists = stat_file(p.watched_path, &mtime, &fsize);
    if (p.stat_known && exists && mtime.tv_sec == p.mtime.tv_sec && mtime.tv_nsec == p.mtime.tv_nsec &&
        fsize == p.size) {
      return LV2_WORKER_SUCCESS;
    }
    if (!p.stat_known && !exists && p.last_error.size() != 0) return LV2_WORKER_SUCCESS;
    bank = load_watched(p, false, &text);
    if (bank == nullptr) return LV2_WORKER_SUCCESS;
  } else {
    return LV2_WORKER_ERR_UNKNOWN;
  }
  WorkResponse r;
  r.generation = generation;
  r.bank = bank;
  r.length = static_cast<uint32_t>(p.watched_path.size());
  std::memcpy(r.path, p.watched_path.data(), r.length);
  const uint32_t r_size = static_cast<uint32_t>(offsetof(WorkResponse, path) + r.length);
  if (respond(handle, r_size, &r) != LV2_WORKER_SUCCESS) {
    // The audio thread will never see it: the sounds stay, and the next check
    // must try again.
    free_bank(p, bank);
    p.stat_known = false;
    p.text.clear();
    return LV2_WORKER_SUCCESS;
  }
  if (bank != nullptr) {
    p.text = text;
    set_saved(p, nullptr, &text);
    log_message(p, false, "pelodrine: loaded %s\n", p.watched_path.c_str());
  }
  return LV2_WORKER_SUCCESS;
}

// Audio thread, between blocks.
LV2_Worker_Status work_response(LV2_Handle instance, uint32_t size, const void* data) {
  Plugin& p = *static_cast<Plugin*>(instance);
  if (size < offsetof(WorkResponse, path)) return LV2_WORKER_ERR_UNKNOWN;
  WorkResponse r;
  std::memcpy(&r, data, size < sizeof r ? size : sizeof r);
  if (r.generation != p.generation.load(std::memory_order_relaxed)) {
    release_bank(p, r.bank);
    return LV2_WORKER_SUCCESS;
  }
  if (r.bank != nullptr) {
    release_bank(p, p.pending);
    p.pending = r.bank;
  }
  set_rt_path(p, r.path, r.length < kMaxPath ? r.length : 0);
  return LV2_WORKER_SUCCESS;
}

// ---- State -----------------------------------------------------------------

// The host's path features for a save or a restore, null where it gives none.
struct PathFeatures {
  LV2_State_Map_Path* map = nullptr;
  LV2_State_Free_Path* free = nullptr;
};

PathFeatures path_features(const LV2_Feature* const* features) {
  PathFeatures f;
  for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
    if (std::strcmp(features[i]->URI, LV2_STATE__mapPath) == 0) f.map = static_cast<LV2_State_Map_Path*>(features[i]->data);
    if (std::strcmp(features[i]->URI, LV2_STATE__freePath) == 0) f.free = static_cast<LV2_State_Free_Path*>(features[i]->data);
  }
  return f;
}

// A path the host's map made, freed as the host asks (or as it was allocated
// without a way to ask).
void free_host_path(const PathFeatures& f, char* path) {
  if (f.free != nullptr) {
    f.free->free_path(f.free->handle, path);
  } else {
    std::free(path);
  }
}

// The stored value of key, when there is one of that type, as a string up to
// its zero byte (or its end without one).
bool retrieve_string(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, LV2_URID key, LV2_URID type,
                     std::string* out) {
  size_t size = 0;
  uint32_t stored_type = 0, flags = 0;
  const void* value = retrieve(handle, key, &size, &stored_type, &flags);
  if (value == nullptr || stored_type != type || size == 0) return false;
  out->assign(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
  return true;
}

LV2_State_Status save(LV2_Handle instance, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t,
                      const LV2_Feature* const* features) {
  Plugin& p = *static_cast<Plugin*>(instance);
  const PathFeatures paths = path_features(features);
  // A copy, so that nothing the host does in store() happens under the lock.
  std::string path, text;
  {
    std::lock_guard<std::mutex> lock(p.saved_mutex);
    path = p.saved_path;
    text = p.saved_text;
  }
  const uint32_t flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
  if (!path.empty()) {
    if (paths.map != nullptr) {
      char* abstract = paths.map->abstract_path(paths.map->handle, path.c_str());
      store(handle, p.uris.patch_file, abstract, std::strlen(abstract) + 1, p.uris.atom_path, flags);
      free_host_path(paths, abstract);
    } else {
      store(handle, p.uris.patch_file, path.c_str(), path.size() + 1, p.uris.atom_path, flags);
    }
  }
  // The text itself, so the session keeps its sounds when the file is gone.
  if (!text.empty()) store(handle, p.uris.patch_text, text.c_str(), text.size() + 1, p.uris.atom_string, flags);
  const char* sounds = !text.empty() ? "text" : p.sounds.load() == kSoundsBuiltin ? "builtin" : "factory";
  store(handle, p.uris.sounds, sounds, std::strlen(sounds) + 1, p.uris.atom_string, flags);
  // What the controls changed, on top of those sounds.
  const std::string edits = pel::sound_edits_text(p.edits);
  store(handle, p.uris.edits, edits.c_str(), edits.size() + 1, p.uris.atom_string, flags);
  std::ostringstream controls;
  controls.precision(9);
  for (const auto& v : p.seen) controls << v.load(std::memory_order_relaxed) << ' ';
  const std::string c = controls.str();
  store(handle, p.uris.controls, c.c_str(), c.size() + 1, p.uris.atom_string, flags);
  return LV2_STATE_SUCCESS;
}

// Not concurrent with run() or a response (the instantiation class), but it may
// be with the worker: it touches only the audio side and the shared records.
LV2_State_Status restore(LV2_Handle instance, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                         uint32_t, const LV2_Feature* const* features) {
  Plugin& p = *static_cast<Plugin*>(instance);
  const PathFeatures paths = path_features(features);
  size_t size = 0;
  uint32_t type = 0, flags = 0;
  std::string path, text;
  if (const void* value = retrieve(handle, p.uris.patch_file, &size, &type, &flags);
      value != nullptr && type == p.uris.atom_path && size > 1) {
    const char* stored = static_cast<const char*>(value);
    if (paths.map != nullptr) {
      char* absolute = paths.map->absolute_path(paths.map->handle, stored);
      path = absolute;
      free_host_path(paths, absolute);
    } else {
      path.assign(stored, strnlen(stored, size));
    }
  }
  const bool have_text = retrieve_string(retrieve, handle, p.uris.patch_text, p.uris.atom_string, &text);
  if (path.size() >= kMaxPath) path.clear();
  std::string sounds, edits;
  retrieve_string(retrieve, handle, p.uris.sounds, p.uris.atom_string, &sounds);
  bool have_edits = false;
  if (retrieve_string(retrieve, handle, p.uris.edits, p.uris.atom_string, &edits)) {
    std::string why;
    have_edits = pel::sound_edits_read(p.restored, edits, &why);
    if (!have_edits) log_message(p, true, "pelodrine: the session's sound edits: %s (left out)\n", why.c_str());
  }

  // A state that says nothing of the sounds (a preset of port values alone,
  // which some hosts restore as a state too) leaves them as they are.
  if (path.empty() && !have_text && sounds.empty() && !have_edits) return LV2_STATE_SUCCESS;

  // Nothing here reads a file or waits for the worker: the saved text is
  // compiled here, and a path alone is loaded by the worker, asked for by the
  // next block.
  p.generation.fetch_add(1, std::memory_order_acq_rel);
  pel_bank* bank = nullptr;
  if (have_text) {
    std::string why;
    bank = compile(text, path.empty() ? "patch text" : path, &why);
    if (bank == nullptr) log_message(p, true, "pelodrine: %s (the sounds stay as they were)\n", why.c_str());
  } else if (!path.empty() && p.schedule == nullptr) {
    // No worker to ask: read here, which at worst refuses what is not a file.
    std::vector<uint8_t> bytes;
    std::string why;
    if (pel::read_sound_file(path, kMaxPatchBytes, &bytes, &why)) {
      text.assign(bytes.begin(), bytes.end());
      bank = compile(text, path, &why);
    } else {
      why = path + ": cannot read the patch text: " + why;
    }
    if (bank == nullptr) log_message(p, true, "pelodrine: %s (the sounds stay as they were)\n", why.c_str());
  } else if (path.empty() && (sounds == "factory" || sounds == "builtin")) {
    // The whole instrument starts over on those sounds (a preset of the
    // built-in song's sounds, or a session that chose no patch text).
    p.sounds.store(sounds == "builtin" ? kSoundsBuiltin : kSoundsFactory);
    text.clear();
    set_saved(p, &path, &text);
    std::string why;
    bank = starting_bank(p, &why);
    if (bank == nullptr) log_message(p, true, "pelodrine: %s (the sounds stay as they were)\n", why.c_str());
  }
  // The controls as the saved instance had last read them: a host value that
  // differs (one the instance had not yet read when the host saved) is
  // applied; without them, the session's values are taken as they come.
  std::vector<float> seen;
  if (std::string controls; retrieve_string(retrieve, handle, p.uris.controls, p.uris.atom_string, &controls)) {
    std::istringstream words(controls);
    for (float v; seen.size() <= kSoundControls && words >> v;) seen.push_back(v);
  }
  for (uint32_t k = 0; k < kSoundControls; ++k) p.seen[k] = seen.size() == kSoundControls ? seen[k] : NAN;
  set_saved(p, &path, bank != nullptr ? &text : nullptr);
  if (bank != nullptr) {
    keep_bank(p, bank);
    // Not beside run() or a response: the banks on their way are freed here.
    free_bank(p, p.pending);
    p.pending = nullptr;
    if (const pel_bank* unused = instrument_use_bank(p.inst, bank)) free_bank(p, const_cast<pel_bank*>(unused));
    p.coming = bank;
  }
  p.restore_kind = path.empty() ? 0u : static_cast<uint32_t>(bank != nullptr ? kWorkWatch : kWorkLoad);
  // The edits wait for the bank they were made on: this one, or the one the
  // worker is asked to load. With neither, they went with the sounds.
  p.restore_edits = have_edits && (bank != nullptr || p.restore_kind == kWorkLoad);
  set_rt_path(p, path.c_str(), static_cast<uint32_t>(path.size()));
  p.frames_to_check = static_cast<uint32_t>(p.rate);
  return LV2_STATE_SUCCESS;
}

// ---- Sound controls --------------------------------------------------------

// The ranges, and the declared defaults as the factory bank on channel 1
// plays them: the description's generator reads the same.
void init_sound_controls(Plugin& p) {
  for (uint32_t k = 0; k < kSoundControls; ++k) {
    const uint32_t port = pel::kPortEditChannel + k;
    pel_param_info info{};
    uint8_t value = 0;
    if (port == pel::kPortEditChannel) {
      info.minimum = 1;
      info.maximum = 16;
      value = 1;
    } else if (port == pel::kPortEditProgram) {
      info.minimum = 0;
      info.maximum = 127;
    } else if (port < pel::kPortFirstProgram) {
      pel_global_param_info(static_cast<int>(port - pel::kPortFirstGlobal), &info);
      pel_synth_get_global(p.inst.synth, static_cast<int>(port - pel::kPortFirstGlobal), &value);
    } else {
      pel_program_param_info(static_cast<int>(port - pel::kPortFirstProgram), &info);
      pel_synth_get_program_param(p.inst.synth, 0, static_cast<int>(port - pel::kPortFirstProgram), &value);
    }
    p.seen[k] = static_cast<float>(value);
    p.minimum[k] = info.minimum;
    p.maximum[k] = info.maximum;
  }
}

// A new bank plays: the edits made on the one before are gone with it, and a
// restored session's go on this one. Audio thread, inside a render.
void after_bank(void* data, pel_synth* synth) {
  Plugin& p = *static_cast<Plugin*>(data);
  if (p.restore_edits) {
    pel::sound_edits_apply(p.restored, synth);
    pel::sound_edits_copy(p.edits, p.restored);
    p.restore_edits = false;
  } else {
    pel::sound_edits_clear(p.edits);
  }
}

// The control's value, rounded to a step and kept within its range.
uint8_t control_value(const Plugin& p, uint32_t k, float v) {
  long n = std::isnan(v) ? p.minimum[k] : lrintf(v);
  if (n < p.minimum[k]) n = p.minimum[k];
  if (n > p.maximum[k]) n = p.maximum[k];
  return static_cast<uint8_t>(n);
}

// Hands what the host's controls changed since the last block to the engine,
// heard from its next frame. Audio thread.
void apply_sound_controls(Plugin& p) {
  // The bank on its way would drop the edits: they wait for it. Values a
  // restore left unknown are taken as they are all the same.
  if (p.coming != nullptr || p.pending != nullptr) {
    for (uint32_t k = 0; k < kSoundControls; ++k) {
      if (p.sound[k] != nullptr && std::isnan(p.seen[k].load(std::memory_order_relaxed))) {
        p.seen[k].store(*p.sound[k], std::memory_order_relaxed);
      }
    }
    return;
  }
  pel_synth* synth = p.inst.synth;
  const float* const channel_port = p.sound[0];
  const int channel = channel_port == nullptr ? 0 : control_value(p, 0, *channel_port) - 1;
  bool program_edited = false;
  for (uint32_t k = 0; k < kSoundControls; ++k) {
    if (p.sound[k] == nullptr) continue;
    const float v = *p.sound[k];
    const float before = p.seen[k].load(std::memory_order_relaxed);
    if (v == before || (std::isnan(v) && std::isnan(before))) continue;
    const bool first = std::isnan(before);
    p.seen[k].store(v, std::memory_order_relaxed);
    if (first) continue;
    const uint32_t port = pel::kPortEditChannel + k;
    const uint8_t value = control_value(p, k, v);
    if (port == pel::kPortEditChannel) continue;
    if (port == pel::kPortEditProgram) {
      // As a program change on the channel, applied before the edits below
      // so that they go to the program chosen.
      pel::sound_edits_choose(synth, channel, value);
      p.edits.playing[channel].store(static_cast<int16_t>(pel_synth_channel_program(synth, channel)),
                                     std::memory_order_relaxed);
    } else if (port < pel::kPortFirstProgram) {
      const int index = static_cast<int>(port - pel::kPortFirstGlobal);
      if (pel_synth_set_global(synth, index, value) == PEL_OK) pel::sound_edits_note_global(p.edits, synth, index);
    } else if (pel_synth_set_program_param(synth, channel, static_cast<int>(port - pel::kPortFirstProgram), value) ==
               PEL_OK) {
      program_edited = true;
    }
  }
  if (program_edited) pel::sound_edits_note_channel(p.edits, synth, channel);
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
  if (pel_bank_factory(&p->bank) != PEL_OK || !instrument_init(p->inst, rate, p->bank, &error)) {
    if (error.empty()) error = pel_last_error();
    lv2_log_error(&logger, "pelodrine: %s\n", error.c_str());
    pel_bank_free(p->bank);
    delete p;
    return nullptr;
  }
  keep_bank(*p, p->bank);
  p->inst.after_bank = after_bank;
  p->inst.after_bank_data = p;
  pel::sound_edits_clear(p->edits);
  pel::sound_edits_clear(p->restored);
  init_sound_controls(*p);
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
    default:
      if (port >= pel::kPortEditChannel && port < pel::kPortCount) {
        p.sound[port - pel::kPortEditChannel] = static_cast<const float*>(data);
      }
      break;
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

// Reads an atom header at at, inside a container that ends at end: false when
// the header or the body it claims runs past the end. Headers are copied
// out, since a host may align its buffers to 4 bytes only.
bool read_atom(const uint8_t* at, const uint8_t* end, LV2_Atom* atom) {
  if (end - at < static_cast<ptrdiff_t>(sizeof *atom)) return false;
  std::memcpy(atom, at, sizeof *atom);
  return atom->size <= static_cast<size_t>(end - at) - sizeof *atom;
}

// The path a patch:Set whose body (an object's id and type, then its
// properties) is size bytes at body gives the patch text's file or the export:
// *which of them, *path and *length, or *length 0 when it sets another property. False when a property runs past
// the object.
bool patch_set_path(const Plugin& p, const uint8_t* body, uint32_t size, LV2_URID* which, const char** path,
                    uint32_t* length) {
  const uint8_t* const end = body + size;
  const uint8_t* at = body + sizeof(LV2_Atom_Object_Body);
  LV2_URID property = 0;
  const char* value = nullptr;
  uint32_t value_size = 0;
  bool value_is_path = false;
  *length = 0;
  while (at < end) {
    // key and context, then the value atom and its body.
    if (end - at < static_cast<ptrdiff_t>(2 * sizeof(uint32_t))) return false;
    uint32_t key;
    std::memcpy(&key, at, sizeof key);
    LV2_Atom atom;
    const uint8_t* const value_at = at + 2 * sizeof(uint32_t);
    if (!read_atom(value_at, end, &atom)) return false;
    const uint8_t* const value_body = value_at + sizeof atom;
    if (key == p.uris.patch_property) {
      if (atom.type != p.uris.atom_urid || atom.size < sizeof(LV2_URID)) return false;
      std::memcpy(&property, value_body, sizeof property);
    } else if (key == p.uris.patch_value) {
      value = reinterpret_cast<const char*>(value_body);
      value_size = atom.size;
      value_is_path = atom.type == p.uris.atom_path || atom.type == p.uris.atom_string;
    }
    const size_t step = 2 * sizeof(uint32_t) + sizeof atom + lv2_atom_pad_size(atom.size);
    if (step >= static_cast<size_t>(end - at)) break;
    at += step;
  }
  if ((property != p.uris.patch_file && property != p.uris.export_path) || value == nullptr || !value_is_path) {
    return true;
  }
  *which = property;
  *path = value;
  *length = static_cast<uint32_t>(strnlen(value, value_size));
  return true;
}

// A patch:Get or patch:Set whose body is size bytes at body; false when it is
// malformed.
bool handle_object(Plugin& p, const uint8_t* body, uint32_t size) {
  if (size < sizeof(LV2_Atom_Object_Body)) return false;
  LV2_Atom_Object_Body head;
  std::memcpy(&head, body, sizeof head);
  if (head.otype == p.uris.patch_get) {
    p.notify_path = true;
    return true;
  }
  if (head.otype != p.uris.patch_set) return true;
  const char* path = nullptr;
  uint32_t length = 0;
  LV2_URID which = 0;
  if (!patch_set_path(p, body, size, &which, &path, &length)) return false;
  if (length == 0 || p.schedule == nullptr) return true;
  send_path(p, which == p.uris.export_path ? kWorkExport : kWorkLoad, path, length);
  return true;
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
  float db = p.gain_db != nullptr ? *p.gain_db : 0.0f;
  // The declared range, whatever the host sends: NaN is the default.
  if (std::isnan(db)) db = 0.0f;
  db = std::min(std::max(db, -60.0f), 12.0f);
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
    // It plays from the engine's next frame; a bank offered before and not
    // yet playing never will.
    if (instrument_use_bank(p.inst, p.pending) != nullptr) release_bank(p, p.coming);
    p.coming = p.pending;
    p.pending = nullptr;
  }
  if (p.restore_kind != 0 && p.schedule != nullptr && send_path(p, p.restore_kind, p.path, p.path_length)) {
    p.restore_kind = 0;
  }
  while (p.free_count > 0 && p.schedule != nullptr) {
    const WorkFree msg{kWorkFree, p.frees[p.free_count - 1]};
    if (p.schedule->schedule_work(p.schedule->handle, sizeof msg, &msg) != LV2_WORKER_SUCCESS) break;
    --p.free_count;
  }
  if (p.frames_to_check <= frames) {
    if (p.path_length > 0 && p.schedule != nullptr) {
      const WorkCheck msg{kWorkCheck, p.generation.load(std::memory_order_relaxed)};
      p.schedule->schedule_work(p.schedule->handle, sizeof msg, &msg);
    }
    p.frames_to_check = static_cast<uint32_t>(p.rate);
  } else {
    p.frames_to_check -= frames;
  }

  apply_sound_controls(p);

  uint32_t done = 0;
  bool malformed = false;
  if (p.control != nullptr) {
    // Events are read through copies of their headers: some hosts (jalv among
    // them) align a sequence to 4 bytes only, short of the 8 its 64-bit time
    // stamps want. Every read stays inside the container it belongs to.
    const uint8_t* const base = reinterpret_cast<const uint8_t*>(p.control);
    uint32_t sequence_size;
    std::memcpy(&sequence_size, base, sizeof sequence_size);
    const uint8_t* const end = base + sizeof(LV2_Atom) + sequence_size;
    const uint8_t* at_event = base + sizeof(LV2_Atom_Sequence);
    while (at_event < end) {
      LV2_Atom_Event ev;
      if (end - at_event < static_cast<ptrdiff_t>(sizeof ev)) {
        malformed = true;
        break;
      }
      std::memcpy(&ev, at_event, sizeof ev);
      const uint8_t* const body = at_event + sizeof ev;
      if (ev.body.size > static_cast<size_t>(end - body)) {
        malformed = true;
        break;
      }
      const size_t step = sizeof ev + lv2_atom_pad_size(ev.body.size);
      at_event = step < static_cast<size_t>(end - at_event) ? at_event + step : end;
      int64_t at = ev.time.frames;
      if (at < done) at = done;
      if (at > frames) at = frames;
      const uint32_t frame = static_cast<uint32_t>(at);
      if (ev.body.type == p.uris.midi_event) {
        const uint32_t size = ev.body.size;
        if (!pel::instrument_takes(body, size)) continue;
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
        if (!handle_object(p, body, ev.body.size)) malformed = true;
      }
    }
  }
  if (malformed && !p.malformed_seen && p.schedule != nullptr) {
    // Said by the worker, once: the audio thread writes no log.
    const uint32_t kind = kWorkReport;
    if (p.schedule->schedule_work(p.schedule->handle, sizeof kind, &kind) == LV2_WORKER_SUCCESS) p.malformed_seen = true;
  }
  render(p, done, frames - done);
  apply_gain(p, frames);
  if (instrument_bank_changed(p.inst)) {
    release_bank(p, p.bank);
    p.bank = p.coming;
    p.coming = nullptr;
  }
  write_notify(p);
  if (p.latency != nullptr) *p.latency = static_cast<float>(p.inst.latency);
}

void cleanup(LV2_Handle instance) {
  Plugin* p = static_cast<Plugin*>(instance);
  instrument_free(p->inst);
  // Whatever is still on its way, a response the host never delivered or a
  // free it refused, is in the record.
  for (pel_bank* bank : p->banks) pel_bank_free(bank);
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
