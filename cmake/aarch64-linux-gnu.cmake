# Cross-builds for arm64 on an amd64 Debian 12 with Debian's own cross compiler
# and the arm64 libraries installed beside the native ones (dpkg's multiarch;
# `scripts/install-deps --arm64`):
#
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
#
# Libraries and their CMake packages come from /usr/lib/aarch64-linux-gnu,
# found through the compiler's library architecture; headers are shared by
# both architectures. protoc and grpc_cpp_plugin are programs the build runs,
# so the native ones are used. Test programs run under qemu-user, which loads
# a foreign binary itself: nothing host-wide (binfmt) is registered.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Programs the build runs are the machine's own; everything linked is arm64.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must not hand out the native libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# gtest_discover_tests and CTest run the test programs through this. The
# arm64 loader and C library are multiarch's libc6:arm64, a pair from one
# build. Not -L /usr/aarch64-linux-gnu: the cross compiler's copy of the loader
# there is an older build than the libc6:arm64 it would load, and the two share
# private interfaces (threads spin forever).
find_program(ORVEX_QEMU_AARCH64 qemu-aarch64-static)
if(ORVEX_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEX_QEMU_AARCH64})
endif()
