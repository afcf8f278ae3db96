#include "engine/program.h"

#include <cstring>

namespace pel {

namespace {

// The parameter (counted from first) that a route adds to, or -1 when the route
// has no effect on this array.
inline int route_dest(const uint8_t* route, int first, int count, bool channel_routes) {
  const int dest = route[2] - first;
  if (dest < 0 || dest >= count) return -1;
  // A channel has no velocity, envelopes, LFOs or key: such routes add nothing.
  if (channel_routes && (route[0] == 0 || route[0] >= 8)) return -1;
  return dest;
}

// Adds one route's contribution to its destination and clamps it at once.
inline void add_route(const uint8_t* route, const float* sources, float& param) {
  const int source = route[0] < kRouteSources ? route[0] : kRouteSources - 1;
  const float factor = (static_cast<float>(route[1]) - 64.0f) / 64.0f;
  float v = param + sources[source] * factor;
  if (v < 0.0f) v = 0.0f;
  if (v > 128.0f) v = 128.0f;
  param = v;
}

}  // namespace

void evaluate_program(const uint8_t* program, int first, int count, const float* sources,
                      bool channel_routes, float* params) {
  for (int i = 0; i < count; ++i) params[i] = static_cast<float>(program[first + i]);
  const int routes = program[kRouteCountAt];
  const uint8_t* route = program + kProgramFixedBytes;
  for (int r = 0; r < routes; ++r, route += kRouteBytes) {
    const int dest = route_dest(route, first, count, channel_routes);
    if (dest >= 0) add_route(route, sources, params[dest]);
  }
}

uint64_t reevaluate_routes(const uint8_t* program, int first, int count, const float* sources,
                           bool channel_routes, float* params) {
  uint64_t touched = 0;
  float before[kMaskedParams];
  const int routes = program[kRouteCountAt];
  const uint8_t* route = program + kProgramFixedBytes;
  for (int r = 0; r < routes; ++r, route += kRouteBytes) {
    const int dest = route_dest(route, first, count, channel_routes);
    if (dest < 0) continue;
    const uint64_t bit = uint64_t{1} << dest;
    if ((touched & bit) == 0) {
      // The destination starts again from its byte, as in a whole evaluation.
      touched |= bit;
      before[dest] = params[dest];
      params[dest] = static_cast<float>(program[first + dest]);
    }
    add_route(route, sources, params[dest]);
  }
  uint64_t changed = 0;
  for (; touched != 0; touched &= touched - 1) {
    const int i = __builtin_ctzll(touched);
    if (std::memcmp(&params[i], &before[i], sizeof(float)) != 0) changed |= uint64_t{1} << i;
  }
  return changed;
}

}  // namespace pel
