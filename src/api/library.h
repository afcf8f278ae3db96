// What every call of the public interface shares: the per-thread message of the
// last failure and the guard that keeps C++ exceptions from crossing into C.
#pragma once

#include <new>
#include <string>

#include "pelodrine/pelodrine.h"

namespace pel {

// Longest message kept; longer ones are cut (a patch error names one line).
inline constexpr int kMaxErrorMessage = 1024;

// Records message as this thread's last error and returns code. Copies into a
// fixed per-thread buffer, so the real-time calls may fail through it too.
pel_result api_fail(pel_result code, const char* message);
inline pel_result api_fail(pel_result code, const std::string& message) {
  return api_fail(code, message.c_str());
}

// Runs body, which returns a pel_result, turning an escaping exception into an
// error: the library is called from C, where none may arrive. Only for calls
// that are not real-time safe (the others cannot throw).
//
// Built without exceptions (the WebAssembly module) there is nothing to catch:
// a failed allocation aborts inside operator new instead of coming back here.
template <typename Body>
pel_result api_guard(Body body) {
#if defined(__cpp_exceptions)
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return api_fail(PEL_ERROR_MEMORY, "out of memory");
  } catch (...) {
    return api_fail(PEL_ERROR_MEMORY, "an internal allocation or copy failed");
  }
#else
  return body();
#endif
}

}  // namespace pel
