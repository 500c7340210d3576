# Cross-compiling the static node for 64-bit ARM Linux with Debian's cross toolchain. The target's
# libraries come from MOX_ARM64_SYSROOT (arm64 packages unpacked, never installed); the C and C++
# runtimes from the toolchain's own /usr/aarch64-linux-gnu. Programs the build runs go through
# qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT MOX_ARM64_SYSROOT)
  set(MOX_ARM64_SYSROOT $ENV{MOX_ARM64_SYSROOT})
endif()
if(NOT MOX_ARM64_SYSROOT)
  message(FATAL_ERROR "set MOX_ARM64_SYSROOT to the unpacked arm64 packages")
endif()
set(MOX_ARM64_SYSROOT ${MOX_ARM64_SYSROOT} CACHE PATH "The unpacked arm64 packages")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MOX_ARM64_SYSROOT)

set(CMAKE_FIND_ROOT_PATH ${MOX_ARM64_SYSROOT} /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)

# After the toolchain's own headers, so that nothing of the unpacked packages stands in for them.
set(dirs "-idirafter ${MOX_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu -idirafter ${MOX_ARM64_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${dirs}")
set(CMAKE_CXX_FLAGS_INIT "${dirs}")

set(ENV{PKG_CONFIG_LIBDIR} "${MOX_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${MOX_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${MOX_ARM64_SYSROOT}")
# Archives named by other archives' link lines (-lzstd) are looked up there too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${MOX_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
