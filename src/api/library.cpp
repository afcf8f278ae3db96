/*
 * Keeps each thread's last failure text in a fixed buffer, which api_fail overwrites and
 * pel_last_error hands out without copying, and builds the version string and number from the same
 * three macros.
 */
#include "api/library.h"

#include <cstring>

namespace pel {

namespace {

// Zero-initialised, so a thread that has seen no failure reads "".
thread_local char t_last_error[kMaxErrorMessage];

// Two levels, because # quotes its operand unexpanded: the outer macro first turns
// PELODRINE_VERSION_MAJOR into its number.
#define PEL_STRINGIFY_(x) #x
#define PEL_STRINGIFY(x) PEL_STRINGIFY_(x)
constexpr const char kVersionString[] = PEL_STRINGIFY(PELODRINE_VERSION_MAJOR) "." PEL_STRINGIFY(
    PELODRINE_VERSION_MINOR) "." PEL_STRINGIFY(PELODRINE_VERSION_PATCH);

}  // namespace

pel_result api_fail(pel_result code, const char* message) {
  size_t n = std::strlen(message);
  if (n > kMaxErrorMessage - 1) n = kMaxErrorMessage - 1;
  std::memcpy(t_last_error, message, n);
  t_last_error[n] = 0;
  return code;
}

}  // namespace pel

extern "C" {

const char* pel_version_string(void) { return pel::kVersionString; }

uint32_t pel_version(void) {
  return static_cast<uint32_t>(PELODRINE_VERSION_MAJOR) << 16 | PELODRINE_VERSION_MINOR << 8 |
         PELODRINE_VERSION_PATCH;
}

const char* pel_last_error(void) { return pel::t_last_error; }

}  // extern "C"
