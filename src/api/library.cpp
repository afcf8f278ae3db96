#include "api/library.h"

#include <cstring>

namespace pel {

namespace {

// The last error of this thread, or null for none. glibc gives a library that
// is dlopen'ed its general-dynamic thread-locals lazily, allocating on each
// thread's first access; an initial-exec variable lives in the static TLS block
// every thread already has. It is one pointer, since that block is small and
// shared by every library a process loads that way.
__attribute__((tls_model("initial-exec"))) thread_local const char* t_last_error = nullptr;

// Messages made at run time; t_last_error then points here. Reached only from
// calls that may allocate.
thread_local char t_message[kMaxErrorMessage];

// Two levels, because # quotes its operand unexpanded: the outer macro first turns
// PELODRINE_VERSION_MAJOR into its number.
#define PEL_STRINGIFY_(x) #x
#define PEL_STRINGIFY(x) PEL_STRINGIFY_(x)
constexpr const char kVersionString[] = PEL_STRINGIFY(PELODRINE_VERSION_MAJOR) "." PEL_STRINGIFY(
    PELODRINE_VERSION_MINOR) "." PEL_STRINGIFY(PELODRINE_VERSION_PATCH);

// The length of s[0, n) without a UTF-8 character cut at its end.
size_t utf8_prefix(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  return n;
}

}  // namespace

void api_fail_static(const char* text) { t_last_error = text; }

pel_result api_fail(pel_result code, const std::string& message) {
  char* buffer = t_message;
  const size_t n = utf8_prefix(message, kMaxErrorMessage - 1);
  std::memcpy(buffer, message.data(), n);
  buffer[n] = 0;
  t_last_error = buffer;
  return code;
}

pel_result give_text(const char* call, const std::string& text, char* buffer, size_t size, size_t* needed) {
  if (needed != nullptr) *needed = text.size() + 1;
  if (buffer == nullptr) return PEL_OK;
  if (size < text.size() + 1) {
    return api_fail(PEL_ERROR_ARGUMENT, std::string(call) + ": the buffer holds " + std::to_string(size) +
                                            " bytes, the text needs " + std::to_string(text.size() + 1));
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return PEL_OK;
}

std::string message_name(std::string_view name) {
  if (name.size() <= kMaxMessageName) return std::string(name);
  constexpr std::string_view kEllipsis = "...";
  const size_t keep = (kMaxMessageName - kEllipsis.size()) / 2;
  const size_t head = utf8_prefix(name, keep);
  // The tail starts on a character's first byte.
  size_t tail = name.size() - keep;
  while (tail < name.size() && (static_cast<unsigned char>(name[tail]) & 0xc0) == 0x80) ++tail;
  std::string out(name.substr(0, head));
  out += kEllipsis;
  out += name.substr(tail);
  return out;
}

}  // namespace pel

extern "C" {

const char* pel_version_string(void) { return pel::kVersionString; }

uint32_t pel_version(void) {
  return static_cast<uint32_t>(PELODRINE_VERSION_MAJOR) << 16 | PELODRINE_VERSION_MINOR << 8 |
         PELODRINE_VERSION_PATCH;
}

const char* pel_last_error(void) { return pel::t_last_error != nullptr ? pel::t_last_error : ""; }

}  // extern "C"
