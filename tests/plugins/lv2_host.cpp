/*
 * Runs the LV2 plugin inside the calling thread, playing both the host's audio thread and its
 * worker. Calls such as midi() and set_patch_file() forge events into an open control sequence;
 * run() closes it, processes one block, collects output and notifications, opens a new sequence,
 * and only then does the work the plugin scheduled. A worker's answer therefore reaches the plugin
 * between that block and the next. The world supplies the URID map and the plugin description to
 * its instances, so it must outlive them. State and presets go through the same control values
 * that the ports are connected to.
 */
#include "plugins/lv2_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>

#include "lv2/pelodrine_uris.h"

namespace pel::test {

namespace {

// These indices must match the port order in the plugin's own description. Ports from 6 up are
// found by symbol instead.
inline constexpr uint32_t kControlPort = 0, kNotifyPort = 1, kLeftPort = 2, kRightPort = 3, kGainPort = 4,
                          kLatencyPort = 5;

}  // namespace

// The feature handles hold this object's address, so a world must stay where it was constructed.
// The bundles are loaded before the lookup, which finds only what is already in the world; plugin_
// is null when the URI is not installed.
Lv2World::Lv2World() {
  map_.handle = this;
  map_.map = [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<Lv2World*>(h)->map(uri); };
  unmap_.handle = this;
  unmap_.unmap = [](LV2_URID_Unmap_Handle h, LV2_URID id) { return static_cast<Lv2World*>(h)->unmap(id); };
  world_ = lilv_world_new();
  lilv_world_load_all(world_);
  LilvNode* uri = lilv_new_uri(world_, PELODRINE_LV2_URI);
  plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
  lilv_node_free(uri);
}

Lv2World::~Lv2World() { lilv_world_free(world_); }

// An id is the URI's position in uris_ plus one, because LV2 reserves 0 for no URID: the first URI
// gets 1, the second 2. Asking again returns the same id.
LV2_URID Lv2World::map(const char* uri) {
  const auto found = ids_.find(uri);
  if (found != ids_.end()) return found->second;
  uris_.emplace_back(uri);
  const LV2_URID id = static_cast<LV2_URID>(uris_.size());
  ids_.emplace(uri, id);
  return id;
}

// The reverse of map(): id 1 reads uris_[0], while 0 and ids not handed out give null.
const char* Lv2World::unmap(LV2_URID urid) const {
  return urid >= 1 && urid <= uris_.size() ? uris_[urid - 1].c_str() : nullptr;
}

// Leaves instance_ null if the plugin is missing or refuses to start, and the destructor relies on
// that. The features are members, not locals, since a plugin may keep pointers to them for its
// whole life.
Lv2Instance::Lv2Instance(Lv2World& world, double rate) : world_(world), rate_(rate) {
  schedule_.handle = this;
  schedule_.schedule_work = schedule;
  log_feature_.handle = this;
  log_feature_.printf = log_printf;
  log_feature_.vprintf = log_vprintf;
  map_f_ = {LV2_URID__map, world.map_feature()};
  unmap_f_ = {LV2_URID__unmap, world.unmap_feature()};
  schedule_f_ = {LV2_WORKER__schedule, &schedule_};
  log_f_ = {LV2_LOG__log, &log_feature_};
  features_[0] = &map_f_;
  features_[1] = &unmap_f_;
  features_[2] = &schedule_f_;
  features_[3] = &log_f_;
  // LV2 feature arrays end with a null pointer.
  features_[4] = nullptr;
  lv2_atom_forge_init(&forge_, world.map_feature());
  if (world.plugin() == nullptr) return;
  instance_ = lilv_plugin_instantiate(world.plugin(), rate, features_);
  if (instance_ == nullptr) return;
  worker_ = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
  // Reserved now so that schedule() can copy up to 64 requests of 8192 bytes without allocating.
  slots_.resize(64);
  for (auto& slot : slots_) slot.reserve(8192);
  block_left_.resize(1 << 16);
  block_right_.resize(1 << 16);
  lilv_instance_connect_port(instance_, kControlPort, control_);
  lilv_instance_connect_port(instance_, kNotifyPort, notify_buffer_);
  lilv_instance_connect_port(instance_, kGainPort, &port_gain_);
  lilv_instance_connect_port(instance_, kLatencyPort, &latency_);
  const LilvPlugin* plugin = world.plugin();
  const uint32_t ports = lilv_plugin_get_num_ports(plugin);
  // Sized once for all ports before any is connected: the plugin keeps the addresses of these
  // elements, so growing the vector later would leave it reading freed memory.
  controls_.assign(ports, 0.0f);
  LilvNode* input = lilv_new_uri(world.world(), LV2_CORE__InputPort);
  LilvNode* control = lilv_new_uri(world.world(), LV2_CORE__ControlPort);
  for (uint32_t i = kLatencyPort + 1; i < ports; ++i) {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
    if (!lilv_port_is_a(plugin, port, input) || !lilv_port_is_a(plugin, port, control)) continue;
    LilvNode* def = nullptr;
    lilv_port_get_range(plugin, port, &def, nullptr, nullptr);
    // A control without a default starts at 0.
    controls_[i] = def != nullptr ? lilv_node_as_float(def) : 0.0f;
    lilv_node_free(def);
    control_index_[lilv_node_as_string(lilv_port_get_symbol(plugin, port))] = i;
    lilv_instance_connect_port(instance_, i, &controls_[i]);
  }
  lilv_node_free(input);
  lilv_node_free(control);
  lilv_instance_activate(instance_);
  // Opens the first sequence, so events can be queued before the first run().
  begin_control();
}

Lv2Instance::~Lv2Instance() {
  if (instance_ == nullptr) return;
  lilv_instance_deactivate(instance_);
  // Must come before the free, since it still calls into the instance, and after deactivation, as
  // no later run() would pick up what that scheduled.
  run_worker();  // banks handed back for freeing
  lilv_instance_free(instance_);
}

// Starts the sequence four bytes into the buffer. Events queued so far are lost, so call it before
// adding any for the next block.
void Lv2Instance::misalign_control() {
  control_ = control_buffer_ + 4;
  lilv_instance_connect_port(instance_, kControlPort, control_);
  begin_control();
}

// Resetting the buffer also drops the forge's stack of open containers, so a sequence that was
// never closed does no harm. The unit 0 means that time stamps are frames.
void Lv2Instance::begin_control() {
  lv2_atom_forge_set_buffer(&forge_, control_, 1 << 16);
  lv2_atom_forge_sequence_head(&forge_, &sequence_frame_, 0);
}

// The frame counts from the start of the next block. Events are stored in call order and not
// sorted, so add them by rising frame. A three-byte message takes 24 bytes: 8 of time, 8 of
// header, 3 of body and 5 of padding.
void Lv2Instance::midi(uint32_t frame, const uint8_t* bytes, uint32_t size) {
  lv2_atom_forge_frame_time(&forge_, frame);
  lv2_atom_forge_atom(&forge_, size, world_.map(LV2_MIDI__MidiEvent));
  lv2_atom_forge_write(&forge_, bytes, size);
}

void Lv2Instance::set_patch_file(const std::string& path) { set_path_property(PELODRINE_LV2_PATCH_FILE, path); }

void Lv2Instance::set_export_path(const std::string& path) { set_path_property(PELODRINE_LV2_EXPORT, path); }

// Sends a patch:Set object naming the property and its path. It is stamped with frame 0, so queue
// it before MIDI at later frames.
void Lv2Instance::set_path_property(const char* property, const std::string& path) {
  LV2_Atom_Forge_Frame object;
  lv2_atom_forge_frame_time(&forge_, 0);
  lv2_atom_forge_object(&forge_, &object, 0, world_.map(LV2_PATCH__Set));
  lv2_atom_forge_key(&forge_, world_.map(LV2_PATCH__property));
  lv2_atom_forge_urid(&forge_, world_.map(property));
  lv2_atom_forge_key(&forge_, world_.map(LV2_PATCH__value));
  lv2_atom_forge_path(&forge_, path.c_str(), static_cast<uint32_t>(path.size()));
  // Without this the object would stay open and swallow the events that follow.
  lv2_atom_forge_pop(&forge_, &object);
}

// Lets the header claim a different size than the body has. With claimed 1000 and size 3 the
// sequence grows by 24 bytes, but a reader trusting the header would step over 1000.
void Lv2Instance::raw_event(uint32_t frame, uint32_t type, uint32_t claimed, const void* body, uint32_t size) {
  lv2_atom_forge_frame_time(&forge_, frame);
  lv2_atom_forge_atom(&forge_, claimed, type);
  lv2_atom_forge_write(&forge_, body, size);
  // The forge counted the claimed size in no container: the sequence grows by
  // what was written.
}

void Lv2Instance::run(uint32_t frames) {
  if (block_left_.size() < frames) {
    block_left_.resize(frames);
    block_right_.resize(frames);
  }
  // Connected anew for each block, because the resize above can move the buffers.
  lilv_instance_connect_port(instance_, kLeftPort, block_left_.data());
  lilv_instance_connect_port(instance_, kRightPort, block_right_.data());
  auto* notify = reinterpret_cast<LV2_Atom_Sequence*>(notify_buffer_);
  // An output atom port is handed over with its capacity as the size. Type 0 lets read_notify()
  // skip a buffer that the plugin left untouched.
  notify->atom.type = 0;
  notify->atom.size = sizeof notify_buffer_ - sizeof(LV2_Atom);
  port_gain_ = gain_db_;
  // Closes the sequence; the plugin must not see it while it is still being forged.
  lv2_atom_forge_pop(&forge_, &sequence_frame_);

  position_ += frames;
  // The hook brackets just the plugin's call, so the host's own allocations before and after stay
  // out of the count.
  if (audio_thread_hook != nullptr) audio_thread_hook(true);
  lilv_instance_run(instance_, frames);
  if (audio_thread_hook != nullptr) audio_thread_hook(false);

  if (keep_output_) {
    // Only the frames of this block: the buffers hold at least 65536 and keep older samples behind
    // them.
    left_.insert(left_.end(), block_left_.begin(), block_left_.begin() + frames);
    right_.insert(right_.end(), block_right_.begin(), block_right_.begin() + frames);
  }
  read_notify();
  // Empties the control sequence, so an event is delivered in one block only.
  begin_control();
  run_worker();
}

// The last block takes the remainder: 1000 frames by 256 run as 256, 256, 256 and 232. A block of
// 0 would never finish.
void Lv2Instance::run_for(uint32_t frames, uint32_t block) {
  while (frames > 0) {
    const uint32_t n = frames < block ? frames : block;
    run(n);
    frames -= n;
  }
}

// Keeps the path from each patch:Set the plugin sent, whatever property it names; other events are
// passed over.
void Lv2Instance::read_notify() {
  const auto* seq = reinterpret_cast<const LV2_Atom_Sequence*>(notify_buffer_);
  if (seq->atom.type != world_.map(LV2_ATOM__Sequence)) return;
  LV2_ATOM_SEQUENCE_FOREACH(seq, ev) {
    if (ev->body.type != world_.map(LV2_ATOM__Object)) continue;
    const auto* obj = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
    if (obj->body.otype != world_.map(LV2_PATCH__Set)) continue;
    // Must start as null: lv2_atom_object_get fills only pointers that are still null and leaves
    // this one so if the key is absent.
    const LV2_Atom* value = nullptr;
    lv2_atom_object_get(obj, world_.map(LV2_PATCH__value), &value, 0);
    if (value != nullptr && value->type == world_.map(LV2_ATOM__Path)) {
      notified_.emplace_back(static_cast<const char*>(LV2_ATOM_BODY_CONST(value)));
    }
  }
}

void Lv2Instance::run_worker() {
  if (worker_ == nullptr) return;
  for (size_t i = 0; i < pending_; ++i) {
    const auto& r = slots_[i];
    worker_->work(lilv_instance_get_handle(instance_), respond, this, static_cast<uint32_t>(r.size()), r.data());
  }
  // Cleared before the responses go out, so a request made from work_response() takes a fresh slot
  // and waits for the next call.
  pending_ = 0;
  std::vector<std::vector<uint8_t>> responses;
  responses.swap(responses_);
  // LV2 delivers responses in the audio context, so the hook covers them as it does run(), whereas
  // work() above may allocate.
  if (audio_thread_hook != nullptr) audio_thread_hook(true);
  for (const auto& r : responses) {
    worker_->work_response(lilv_instance_get_handle(instance_), static_cast<uint32_t>(r.size()), r.data());
  }
  if (audio_thread_hook != nullptr) audio_thread_hook(false);
}

LV2_Worker_Status Lv2Instance::schedule(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
  auto* self = static_cast<Lv2Instance*>(handle);
  // Lets a test have requests of one chosen size refused, as if the queue were full.
  if (size == self->refused_size_) return LV2_WORKER_ERR_NO_SPACE;
  // Requests wait in slots made beforehand: a queue that allocated here would
  // count against the plugin's run().
  if (self->pending_ == self->slots_.size() || self->slots_[self->pending_].capacity() < size) {
    return LV2_WORKER_ERR_NO_SPACE;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  self->slots_[self->pending_++].assign(bytes, bytes + size);
  return LV2_WORKER_SUCCESS;
}

// Copies the data, which is valid only during this call; run_worker() delivers it once all pending
// work is done.
LV2_Worker_Status Lv2Instance::respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
  auto* self = static_cast<Lv2Instance*>(handle);
  if (self->drop_responses_) return LV2_WORKER_SUCCESS;  // taken, and never delivered
  const auto* bytes = static_cast<const uint8_t*>(data);
  self->responses_.emplace_back(bytes, bytes + size);
  return LV2_WORKER_SUCCESS;
}

int Lv2Instance::log_printf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = log_vprintf(handle, type, fmt, ap);
  va_end(ap);
  return n;
}

// Lines are cut at 2047 characters, though the returned length is that of the full message. The
// message type is not kept.
int Lv2Instance::log_vprintf(LV2_Log_Handle handle, LV2_URID, const char* fmt, va_list ap) {
  char line[2048];
  const int n = std::vsnprintf(line, sizeof line, fmt, ap);
  static_cast<Lv2Instance*>(handle)->log_.emplace_back(line);
  return n;
}

// The port is connected to this element, so the plugin sees the value at its next run(). A symbol
// that is not an input control from port 6 up throws.
void Lv2Instance::set_control(const std::string& symbol, float value) { controls_.at(control_index_.at(symbol)) = value; }

float Lv2Instance::control(const std::string& symbol) const { return controls_.at(control_index_.at(symbol)); }

// The caller owns the result and frees it with lilv_state_free. Symbols outside control_index_,
// such as the gain port's, yield null.
LilvState* Lv2Instance::save_state() {
  const auto get_value = [](const char* symbol, void* data, uint32_t* size, uint32_t* type) -> const void* {
    auto* self = static_cast<Lv2Instance*>(data);
    const auto found = self->control_index_.find(symbol);
    if (found == self->control_index_.end()) return nullptr;
    *size = sizeof(float);
    *type = self->world_.map(LV2_ATOM__Float);
    return &self->controls_[found->second];
  };
  return lilv_state_new_from_instance(world_.plugin(), instance_, world_.map_feature(), nullptr, nullptr, nullptr,
                                      nullptr, get_value, this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features_);
}

// Stores port values as floats, so an integer 64 becomes 64.0; other types or mismatched sizes
// leave the control as it was.
void Lv2Instance::restore_state(const LilvState* state) {
  const auto set_value = [](const char* symbol, void* data, const void* value, uint32_t size, uint32_t type) {
    auto* self = static_cast<Lv2Instance*>(data);
    const auto found = self->control_index_.find(symbol);
    if (found == self->control_index_.end()) return;
    // Presets write whole numbers, which come as integers.
    if (type == self->world_.map(LV2_ATOM__Float) && size == sizeof(float)) {
      std::memcpy(&self->controls_[found->second], value, sizeof(float));
    } else if (type == self->world_.map(LV2_ATOM__Int) && size == sizeof(int32_t)) {
      int32_t v;
      std::memcpy(&v, value, sizeof v);
      self->controls_[found->second] = static_cast<float>(v);
    } else if (type == self->world_.map(LV2_ATOM__Double) && size == sizeof(double)) {
      double v;
      std::memcpy(&v, value, sizeof v);
      self->controls_[found->second] = static_cast<float>(v);
    }
  };
  lilv_state_restore(state, instance_, set_value, this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features_);
}

bool Lv2Instance::load_preset(const std::string& uri) {
  LilvNode* node = lilv_new_uri(world_.world(), uri.c_str());
  // Pulls the preset's own data into the world first, because the state is then built from what is
  // loaded there.
  lilv_world_load_resource(world_.world(), node);
  LilvState* state = lilv_state_new_from_world(world_.world(), world_.map_feature(), node);
  lilv_node_free(node);
  if (state == nullptr) return false;
  restore_state(state);
  lilv_state_free(state);
  return true;
}

}  // namespace pel::test
