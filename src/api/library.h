// What every call of the public interface shares: the per-thread message of the
// last failure and the guard that keeps C++ exceptions from crossing into C.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <string_view>

#include "pelodrine/pelodrine.h"

namespace pel {

// Longest message kept; longer ones are cut (a patch error names one line).
inline constexpr int kMaxErrorMessage = 1024;
// A name (a file's, a bank's) that goes into a message is shortened to this many
// bytes, so that the reason after it always fits.
inline constexpr size_t kMaxMessageName = 240;

// Records a fixed text as this thread's last error and returns code. Only the
// text's address is kept, in a per-thread pointer of the initial-exec model,
// which needs no allocation on any thread: the real-time calls fail through it.
void api_fail_static(const char* text);
template <size_t N>
pel_result api_fail(pel_result code, const char (&text)[N]) {
  api_fail_static(text);
  return code;
}

// Records a message made at run time, copied into a per-thread buffer (cut to
// kMaxErrorMessage - 1 bytes). The buffer may be allocated on a thread's first
// use of it, so only calls that are not real-time safe fail through this one.
pel_result api_fail(pel_result code, const std::string& message);

// Hands text out as every text call of the interface does (see
// pel_synth_patch_text): *needed, when not null, the bytes the text and its zero
// byte take; the bytes when buffer holds them; call names the call in the message.
pel_result give_text(const char* call, const std::string& text, char* buffer, size_t size, size_t* needed);

// name, shortened in its middle to at most kMaxMessageName bytes ("abc...xyz"),
// never splitting a UTF-8 character.
std::string message_name(std::string_view name);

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
