# Cross build of pelodrine.wasm with Debian's clang-16 for wasm32-wasi:
#   cmake -S . -B build-wasm -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/wasm32-wasi.cmake
# (scripts/wasm.sh does this, with the native build's song compiler at hand).
# The C and C++ libraries come from the packages wasi-libc, libc++-16-dev-wasm32
# and libc++abi-16-dev-wasm32, the compiler runtime from libclang-rt-16-dev-wasm32.
set(CMAKE_SYSTEM_NAME WASI)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_SYSTEM_VERSION 1)

set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)

# Debian puts the WASI headers and libraries beside the host's, under
# /usr/include/wasm32-wasi and /usr/lib/wasm32-wasi, where clang does not look
# for libc++'s headers by itself; the host's own /usr/include must stay out.
set(PEL_WASI_INCLUDE /usr/include/wasm32-wasi)
# Strict IEEE single precision as in the native build: no fused multiply-adds.
set(PEL_WASI_FLAGS "-msimd128 -fno-exceptions -ffp-contract=off -nostdlibinc -isystem ${PEL_WASI_INCLUDE}")
set(CMAKE_C_FLAGS_INIT "${PEL_WASI_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${PEL_WASI_INCLUDE}/c++/v1 ${PEL_WASI_FLAGS}")
# The compile flags reach the link too, where the include ones mean nothing.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -Wno-unused-command-line-argument")
# One module, linked statically: position-independent code would only reach its
# own data through a table of addresses.
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)

# A WASI module finds nothing of the host: every library and header is the
# sysroot's, and the build's own programs are never run.
set(CMAKE_FIND_ROOT_PATH /usr/lib/wasm32-wasi /usr/include/wasm32-wasi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The top-level project builds only the layers the library needs, and the module.
set(PELODRINE_WASM ON CACHE BOOL "Build pelodrine.wasm instead of the native programs" FORCE)
