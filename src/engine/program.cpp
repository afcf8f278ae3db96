#include "engine/program.h"

#include "engine/synth.h"

namespace pel {

namespace {
uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
}  // namespace

const uint8_t* program_lookup(const uint8_t* bank, uint32_t bank_size, uint32_t p) {
  if (bank == nullptr) return nullptr;
  if (bank_size == kTrustedBankSize) return bank + read_u32(bank + 4 * p);
  const uint64_t entry_end = 4ull * p + 4;
  if (entry_end > bank_size) return nullptr;
  const uint64_t offset = read_u32(bank + 4 * p);
  if (offset + kProgramParams + 1 > bank_size) return nullptr;
  const uint8_t* program = bank + offset;
  if (offset + kProgramParams + 1 + 3ull * program[kProgramParams] > bank_size) return nullptr;
  return program;
}

void evaluate_program(const uint8_t* program, int first, int count, const float* sources,
                      bool channel_routes, float* params) {
  for (int i = 0; i < count; ++i) params[i] = static_cast<float>(program[first + i]);
  const int routes = program[kProgramParams];
  const uint8_t* route = program + kProgramParams + 1;
  for (int r = 0; r < routes; ++r, route += 3) {
    const int source = route[0] < kRouteSources ? route[0] : kRouteSources - 1;
    const int dest = route[2] - first;
    if (dest < 0 || dest >= count) continue;
    // A channel has no velocity, envelopes, LFOs or key: such routes add nothing.
    if (channel_routes && (source == 0 || source >= 8)) continue;
    const float factor = (static_cast<float>(route[1]) - 64.0f) / 64.0f;
    float v = params[dest] + sources[source] * factor;
    if (v < 0.0f) v = 0.0f;
    if (v > 128.0f) v = 128.0f;
    params[dest] = v;
  }
}

}  // namespace pel
