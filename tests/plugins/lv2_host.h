// A small LV2 host on lilv for the tests: loads the bundle from LV2_PATH, runs
// instances block by block with MIDI and patch messages in their control
// sequence, and runs the worker between blocks, as a threaded host would but in
// a reproducible order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <lilv/lilv.h>
#include <lv2/atom/forge.h>
#include <lv2/log/log.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

namespace pel::test {

class Lv2World {
 public:
  Lv2World();  // from the LV2_PATH the tests set: the build tree's bundle
  ~Lv2World();
  Lv2World(const Lv2World&) = delete;
  Lv2World& operator=(const Lv2World&) = delete;

  LilvWorld* world() const { return world_; }
  const LilvPlugin* plugin() const { return plugin_; }  // null when not found
  LV2_URID map(const char* uri);
  const char* unmap(LV2_URID urid) const;
  LV2_URID_Map* map_feature() { return &map_; }
  LV2_URID_Unmap* unmap_feature() { return &unmap_; }

 private:
  LilvWorld* world_ = nullptr;
  const LilvPlugin* plugin_ = nullptr;
  std::unordered_map<std::string, LV2_URID> ids_;
  std::vector<std::string> uris_;
  LV2_URID_Map map_;
  LV2_URID_Unmap unmap_;
};

class Lv2Instance {
 public:
  Lv2Instance(Lv2World& world, double rate);
  ~Lv2Instance();
  Lv2Instance(const Lv2Instance&) = delete;
  Lv2Instance& operator=(const Lv2Instance&) = delete;

  bool ok() const { return instance_ != nullptr; }
  // Hands the control sequence over aligned to 4 bytes only, as jalv does.
  void misalign_control();

  // Events for the next block, at frames within it, in order.
  void midi(uint32_t frame, const uint8_t* bytes, uint32_t size);
  void set_patch_file(const std::string& path);
  // A patch:Set of the export property: the plugin writes its sounds there.
  void set_export_path(const std::string& path);

  // Runs one block of frames; its output is appended to left() and right().
  // The worker's requests of the block run afterwards and their responses are
  // delivered before the next block.
  void run(uint32_t frames);
  // Called with true just before run() and the delivery of the worker's
  // responses (the plugin's audio-thread calls), and with false after them.
  static inline void (*audio_thread_hook)(bool entering) = nullptr;
  // Runs silent blocks of block frames until the whole of frames is rendered.
  void run_for(uint32_t frames, uint32_t block);

  // A lone MIDI event of any size and bytes, or any atom at all, as a careless
  // host might send it: size bytes of body after a header that claims
  // claimed bytes.
  void raw_event(uint32_t frame, uint32_t type, uint32_t claimed, const void* body, uint32_t size);

  // Hosts that drop the worker's responses (at shutdown) and ones whose
  // worker queue refuses requests of one size (the plugin's frees).
  void drop_responses(bool drop) { drop_responses_ = drop; }
  void refuse_work_of_size(uint32_t size) { refused_size_ = size; }

  double rate() const { return rate_; }
  uint64_t position() const { return position_; }  // frames run so far

  void set_gain_db(float db) { gain_db_ = db; }
  float latency() const { return latency_; }
  std::vector<float>& left() { return left_; }
  std::vector<float>& right() { return right_; }
  void clear_output() { left_.clear(); right_.clear(); }
  // Whether run() keeps what the plugin wrote (the benchmark drops it).
  void keep_output(bool keep) { keep_output_ = keep; }
  const float* block_left() const { return block_left_.data(); }
  // Every message the plugin logged, in order.
  const std::vector<std::string>& log() const { return log_; }
  // Paths the notify port reported with patch:Set, in order.
  const std::vector<std::string>& notified_paths() const { return notified_; }

  // The sound controls (the input control ports after the gain), by symbol:
  // each starts at its declared default, as a host starts them.
  void set_control(const std::string& symbol, float value);
  float control(const std::string& symbol) const;

  // The plugin's state with the control ports' values, and a restore of one
  // into this instance, ports included, as a host saves and reopens a session.
  LilvState* save_state();
  void restore_state(const LilvState* state);
  // Loads the preset of that URI as a host's preset menu does; false when the
  // world has none.
  bool load_preset(const std::string& uri);

 private:
  static LV2_Worker_Status schedule(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data);
  static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data);
  static int log_printf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, ...);
  static int log_vprintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, va_list ap);
  void begin_control();
  // A patch:Set of property (a URI) to path.
  void set_path_property(const char* property, const std::string& path);
  void read_notify();
  void run_worker();

  Lv2World& world_;
  double rate_;
  LilvInstance* instance_ = nullptr;
  const LV2_Worker_Interface* worker_ = nullptr;
  LV2_Worker_Schedule schedule_{};
  LV2_Log_Log log_feature_{};
  LV2_Feature map_f_{}, unmap_f_{}, schedule_f_{}, log_f_{};
  const LV2_Feature* features_[5] = {};
  std::vector<std::vector<uint8_t>> slots_, responses_;
  size_t pending_ = 0;
  std::vector<std::string> log_;
  std::vector<std::string> notified_;
  alignas(8) uint8_t control_buffer_[(1 << 16) + 8];
  uint8_t* control_ = control_buffer_;
  alignas(8) uint8_t notify_buffer_[1 << 14];
  LV2_Atom_Forge forge_;
  LV2_Atom_Forge_Frame sequence_frame_;
  std::vector<float> block_left_, block_right_;
  std::vector<float> left_, right_;
  bool keep_output_ = true;
  bool drop_responses_ = false;
  uint32_t refused_size_ = 0;
  uint64_t position_ = 0;
  float gain_db_ = 0.0f;
  float latency_ = -1.0f;
  float port_gain_ = 0.0f;
  std::unordered_map<std::string, uint32_t> control_index_;
  std::vector<float> controls_;  // by port index
};

}  // namespace pel::test
