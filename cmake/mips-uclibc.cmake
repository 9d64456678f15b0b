# Toolchain for the device: 32-bit MIPS (MIPS32 release 1), big-endian, o32,
# soft float, fully static against the uClibc-ng sysroot that
# target/uclibc/build-sysroot makes.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mips-uclibc.cmake \
#         -DUCLIBC_SYSROOT=/path/to/sysroot ...
#
# UCLIBC_SYSROOT may also come from the environment variable of that name.
# The compiler is Debian's mips-linux-gnu cross gcc; MIPS_CROSS_PREFIX picks
# another one.
#
# Programs built with this file get the C library and libgcc only: there is
# no libstdc++ for this sysroot (its headers need threads and functions this
# uClibc-ng lacks), so C++ code must stick to C headers, -fno-exceptions and
# -fno-rtti, and bring its own operator new/delete if it uses them.

if(NOT UCLIBC_SYSROOT)
  set(UCLIBC_SYSROOT "$ENV{UCLIBC_SYSROOT}")
endif()
if(NOT UCLIBC_SYSROOT)
  message(FATAL_ERROR "mips-uclibc.cmake: set UCLIBC_SYSROOT (cache or environment) to the uClibc-ng sysroot")
endif()
get_filename_component(UCLIBC_SYSROOT "${UCLIBC_SYSROOT}" ABSOLUTE)
set(UCLIBC_SYSROOT "${UCLIBC_SYSROOT}" CACHE PATH "uClibc-ng sysroot for the device build")
# try_compile projects read this file again: hand the sysroot on both ways.
set(ENV{UCLIBC_SYSROOT} "${UCLIBC_SYSROOT}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UCLIBC_SYSROOT)

foreach(f crt1.o crti.o crtn.o crtbegin.o crtend.o libc.a)
  if(NOT EXISTS "${UCLIBC_SYSROOT}/usr/lib/${f}")
    message(FATAL_ERROR "mips-uclibc.cmake: ${UCLIBC_SYSROOT}/usr/lib/${f} missing (run target/uclibc/build-sysroot)")
  endif()
endforeach()

set(MIPS_SYSROOT "${UCLIBC_SYSROOT}")
include("${CMAKE_CURRENT_LIST_DIR}/mips-sysroot-common.cmake")

# Static link by hand, in the order gcc would use, without gcc's own choice
# of start files and libraries (which would be glibc's): C runtime start,
# objects, the C library and libgcc in a group (each needs the other),
# C runtime end. The ABI flags are repeated so that a CMAKE_<LANG>_FLAGS given
# on the command line (which replaces the common flags) still links for the
# device. Both languages link this way, so a C++ program never gets
# libstdc++ even if CMake picks the C++ driver.
set(_lib "${UCLIBC_SYSROOT}/usr/lib")
set(_mips_start "${_lib}/crt1.o ${_lib}/crti.o ${_lib}/crtbegin.o")
set(_mips_end   "-Wl,--start-group ${_lib}/libc.a ${_gcc_libgcc_a} -Wl,--end-group ${_lib}/crtend.o ${_lib}/crtn.o")
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
    "<CMAKE_${lang}_COMPILER> ${_mips_abi_flags} <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> -static -no-pie -nostdlib ${_mips_start} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${_mips_end}")
endforeach()
