// Allocation in the module. The C++ library for wasm32-wasi is built without
// exceptions, and its operator new, which cannot throw std::bad_alloc there,
// returns a null pointer when the memory cannot grow: a container would then
// write through it into the module's own data. Here a failed allocation stops
// the module instead, with a trap ("unreachable") the host sees from the call.
// The nothrow forms, which the library uses where it reports PEL_ERROR_MEMORY,
// still return null. Every form allocates with malloc, as the library's own
// operator delete expects.
#include <cstdlib>
#include <new>

namespace {

void* checked(void* p) {
  if (p == nullptr) __builtin_trap();
  return p;
}

void* aligned(std::size_t size, std::align_val_t alignment) {
  const auto a = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  return std::aligned_alloc(a, (size + a - 1) / a * a);
}

}  // namespace

void* operator new(std::size_t size) { return checked(std::malloc(size == 0 ? 1 : size)); }
void* operator new[](std::size_t size) { return checked(std::malloc(size == 0 ? 1 : size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new(std::size_t size, std::align_val_t a) { return checked(aligned(size == 0 ? 1 : size, a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return checked(aligned(size == 0 ? 1 : size, a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return aligned(size == 0 ? 1 : size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return aligned(size == 0 ? 1 : size, a);
}
