// The LV2 plugin's run() as a hostile host drives it: any atom sequence (MIDI,
// patch:Set and patch:Get, odd sizes and frames) in blocks of any length, the
// worker run between blocks as a host runs it, a gain of any value, hosts that
// drop the worker's responses or refuse its frees, and a save and restore.
// Every read must stay inside the host's buffers, every sample must be finite,
// and cleanup must leave nothing behind. The input's layout: lv2_fuzz_input.h.
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include "lv2_fuzz_input.h"

extern "C" const LV2_Descriptor* lv2_descriptor(uint32_t index);

namespace {

using namespace pel::fuzz;

constexpr uint32_t kMaxFrames = 4096;
constexpr size_t kMaxRequests = 64;

// The URIDs: the fixed ones first, any other URI the plugin asks for after them.
std::vector<std::string> g_uris(kLv2Uris, kLv2Uris + kFixedUrids);

LV2_URID map_uri(LV2_URID_Map_Handle, const char* uri) {
  for (size_t i = 0; i < g_uris.size(); ++i) {
    if (g_uris[i] == uri) return static_cast<LV2_URID>(i + 1);
  }
  g_uris.emplace_back(uri);
  return static_cast<LV2_URID>(g_uris.size());
}

int log_vprintf(LV2_Log_Handle, LV2_URID, const char*, va_list) { return 0; }
int log_printf(LV2_Log_Handle, LV2_URID, const char*, ...) { return 0; }

struct Host {
  bool drop_responses = false;
  bool refuse_frees = false;
  std::vector<std::vector<uint8_t>> requests, responses;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> state;  // key, value (type: path or string)
  std::vector<uint32_t> state_types;
};

LV2_Worker_Status schedule(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
  Host& h = *static_cast<Host*>(handle);
  // The plugin's free message: a kind and a pointer.
  struct FreeMessage {
    uint32_t kind;
    void* bank;
  };
  if (h.refuse_frees && size == sizeof(FreeMessage)) return LV2_WORKER_ERR_NO_SPACE;
  if (h.requests.size() == kMaxRequests) return LV2_WORKER_ERR_NO_SPACE;
  const auto* b = static_cast<const uint8_t*>(data);
  h.requests.emplace_back(b, b + size);
  return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
  Host& h = *static_cast<Host*>(handle);
  if (h.drop_responses) return LV2_WORKER_SUCCESS;
  const auto* b = static_cast<const uint8_t*>(data);
  h.responses.emplace_back(b, b + size);
  return LV2_WORKER_SUCCESS;
}

LV2_State_Status store(LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t type,
                       uint32_t) {
  Host& h = *static_cast<Host*>(handle);
  const auto* b = static_cast<const uint8_t*>(value);
  h.state.emplace_back(key, std::vector<uint8_t>(b, b + size));
  h.state_types.push_back(type);
  return LV2_STATE_SUCCESS;
}

const void* retrieve(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) {
  Host& h = *static_cast<Host*>(handle);
  for (size_t i = 0; i < h.state.size(); ++i) {
    if (h.state[i].first != key) continue;
    *size = h.state[i].second.size();
    *type = h.state_types[i];
    *flags = LV2_STATE_IS_POD;
    return h.state[i].second.data();
  }
  return nullptr;
}

void run_worker(LV2_Handle instance, const LV2_Worker_Interface* worker, Host& h) {
  std::vector<std::vector<uint8_t>> requests;
  requests.swap(h.requests);
  for (const auto& r : requests) {
    worker->work(instance, respond, &h, static_cast<uint32_t>(r.size()), r.data());
  }
  std::vector<std::vector<uint8_t>> responses;
  responses.swap(h.responses);
  for (const auto& r : responses) worker->work_response(instance, static_cast<uint32_t>(r.size()), r.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  float gain_db;
  std::memcpy(&gain_db, data + 1, 4);
  const double rates[] = {44100.0, 44100.0, 48000.0, 96000.0};
  const double rate = rates[flags & 3];

  Host host;
  host.drop_responses = (flags & kDropResponses) != 0;
  host.refuse_frees = (flags & kRefuseFrees) != 0;
  LV2_URID_Map map{nullptr, map_uri};
  LV2_Worker_Schedule sched{&host, schedule};
  LV2_Log_Log log{nullptr, log_printf, log_vprintf};
  const LV2_Feature map_f{LV2_URID__map, &map}, sched_f{LV2_WORKER__schedule, &sched}, log_f{LV2_LOG__log, &log};
  const LV2_Feature* features[] = {&map_f, &sched_f, &log_f, nullptr};

  const LV2_Descriptor* d = lv2_descriptor(0);
  LV2_Handle instance = d->instantiate(d, rate, "", features);
  if (instance == nullptr) std::abort();
  const auto* worker = static_cast<const LV2_Worker_Interface*>(d->extension_data(LV2_WORKER__interface));
  const auto* state = static_cast<const LV2_State_Interface*>(d->extension_data(LV2_STATE__interface));

  // Buffers of exactly the sizes the host hands over, so that the sanitizer
  // sees any read past them.
  std::vector<float> left(kMaxFrames), right(kMaxFrames);
  std::vector<uint8_t> notify(8192);
  float latency = 0.0f;
  d->connect_port(instance, 1, notify.data());
  d->connect_port(instance, 2, left.data());
  d->connect_port(instance, 3, right.data());
  d->connect_port(instance, 4, &gain_db);
  d->connect_port(instance, 5, &latency);
  if (d->activate != nullptr) d->activate(instance);

  size_t at = 5;
  int blocks = 0;
  while (at + 4 <= size && blocks++ < 64) {
    uint16_t frames, body;
    std::memcpy(&frames, data + at, 2);
    std::memcpy(&body, data + at + 2, 2);
    at += 4;
    const size_t n = body < size - at ? body : size - at;
    frames %= kMaxFrames + 1;
    // The sequence's head, then the events as they came, in a buffer of
    // exactly that size.
    std::vector<uint8_t> control(sizeof(LV2_Atom_Sequence) + n);
    const LV2_Atom_Sequence head{{static_cast<uint32_t>(sizeof(LV2_Atom_Sequence_Body) + n), kSequence}, {0, 0}};
    std::memcpy(control.data(), &head, sizeof head);
    if (n != 0) std::memcpy(control.data() + sizeof head, data + at, n);
    at += n;
    auto* notify_seq = reinterpret_cast<LV2_Atom_Sequence*>(notify.data());
    notify_seq->atom.type = 0;
    notify_seq->atom.size = static_cast<uint32_t>(notify.size() - sizeof(LV2_Atom));
    d->connect_port(instance, 0, control.data());
    d->run(instance, frames);
    for (uint32_t i = 0; i < frames; ++i) {
      if (!std::isfinite(left[i]) || !std::isfinite(right[i])) std::abort();
    }
    run_worker(instance, worker, host);
  }
  if ((flags & kSaveRestore) != 0) {
    state->save(instance, store, &host, LV2_STATE_IS_POD, features);
    state->restore(instance, retrieve, &host, LV2_STATE_IS_POD, features);
    std::vector<uint8_t> control(sizeof(LV2_Atom_Sequence));
    const LV2_Atom_Sequence head{{static_cast<uint32_t>(sizeof(LV2_Atom_Sequence_Body)), kSequence}, {0, 0}};
    std::memcpy(control.data(), &head, sizeof head);
    d->connect_port(instance, 0, control.data());
    d->run(instance, 256);
    run_worker(instance, worker, host);
  }
  if (d->deactivate != nullptr) d->deactivate(instance);
  // The requests left are never worked, as at a host's shutdown.
  d->cleanup(instance);
  return 0;
}
