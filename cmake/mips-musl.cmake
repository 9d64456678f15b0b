# Toolchain for the device with musl, OpenWrt's C library: 32-bit MIPS
# (MIPS32 release 1), big-endian, o32, soft float, against the musl sysroot
# that target/musl/build-sysroot makes.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mips-musl.cmake \
#         -DMUSL_SYSROOT=/path/to/sysroot [-DMUSL_LINK=dynamic] ...
#
# MUSL_LINK: static (the default) links libc.a into the program; dynamic
# links against libc.so, as OpenWrt does, and the program needs
# /lib/ld-musl-mips-sf.so.1 (musl's libc.so) on the device. MUSL_SYSROOT
# may also come from the environment variable of that name.
#
# As with uClibc-ng (mips-uclibc.cmake): C library and libgcc only, no
# libstdc++. The libgcc is the sysroot's copy without FPU code: a program
# that needs a soft-float routine (a double in printf) fails to link rather
# than run FPU instructions on a core without FPU.

if(NOT MUSL_SYSROOT)
  set(MUSL_SYSROOT "$ENV{MUSL_SYSROOT}")
endif()
if(NOT MUSL_SYSROOT)
  message(FATAL_ERROR "mips-musl.cmake: set MUSL_SYSROOT (cache or environment) to the musl sysroot")
endif()
get_filename_component(MUSL_SYSROOT "${MUSL_SYSROOT}" ABSOLUTE)
set(MUSL_SYSROOT "${MUSL_SYSROOT}" CACHE PATH "musl sysroot for the device build")
if(NOT MUSL_LINK)
  set(MUSL_LINK "$ENV{MUSL_LINK}")
endif()
if(NOT MUSL_LINK)
  set(MUSL_LINK static)
endif()
if(NOT MUSL_LINK MATCHES "^(static|dynamic)$")
  message(FATAL_ERROR "mips-musl.cmake: MUSL_LINK is static or dynamic, not ${MUSL_LINK}")
endif()
set(MUSL_LINK "${MUSL_LINK}" CACHE STRING "static or dynamic")
# try_compile projects read this file again: hand the settings on both ways.
set(ENV{MUSL_SYSROOT} "${MUSL_SYSROOT}")
set(ENV{MUSL_LINK} "${MUSL_LINK}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MUSL_SYSROOT MUSL_LINK)

set(_lib "${MUSL_SYSROOT}/usr/lib")
foreach(f crt1.o crti.o crtn.o crtbegin.o crtend.o libc.a libc.so libgcc.a)
  if(NOT EXISTS "${_lib}/${f}")
    message(FATAL_ERROR "mips-musl.cmake: ${_lib}/${f} missing (run target/musl/build-sysroot)")
  endif()
endforeach()

set(MIPS_SYSROOT "${MUSL_SYSROOT}")
include("${CMAKE_CURRENT_LIST_DIR}/mips-sysroot-common.cmake")

# Linked by hand, as for uClibc-ng: C runtime start, objects, the C library
# and libgcc in a group, C runtime end.
set(_mips_start "${_lib}/crt1.o ${_lib}/crti.o ${_lib}/crtbegin.o")
set(_mips_end "${_lib}/crtend.o ${_lib}/crtn.o")
if(MUSL_LINK STREQUAL "static")
  set(_mips_link "-static")
  set(_mips_libs "-Wl,--start-group ${_lib}/libc.a ${_lib}/libgcc.a -Wl,--end-group")
else()
  set(_mips_link "-Wl,--dynamic-linker=/lib/ld-musl-mips-sf.so.1 -Wl,--as-needed")
  # -lc, not the path: the program then needs "libc.so" by name, as on OpenWrt
  # (musl's libc.so has no soname of its own).
  set(_mips_libs "-L${_lib} -lc ${_lib}/libgcc.a")
endif()
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
    "<CMAKE_${lang}_COMPILER> ${_mips_abi_flags} <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> ${_mips_link} -no-pie -nostdlib ${_mips_start} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${_mips_libs} ${_mips_end}")
endforeach()
