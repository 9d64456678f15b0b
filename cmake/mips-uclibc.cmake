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

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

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
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UCLIBC_SYSROOT MIPS_CROSS_PREFIX)

set(MIPS_CROSS_PREFIX "mips-linux-gnu-" CACHE STRING "Prefix of the MIPS cross tools")
set(CMAKE_C_COMPILER   "${MIPS_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${MIPS_CROSS_PREFIX}g++")

foreach(f crt1.o crti.o crtn.o crtbegin.o crtend.o libc.a)
  if(NOT EXISTS "${UCLIBC_SYSROOT}/usr/lib/${f}")
    message(FATAL_ERROR "mips-uclibc.cmake: ${UCLIBC_SYSROOT}/usr/lib/${f} missing (run target/uclibc/build-sysroot)")
  endif()
endforeach()

# The compiler's own pieces: its freestanding headers (stddef.h, stdarg.h,
# stdint.h ...) and libgcc. Debian has only the hard-float o32 multilib of
# libgcc; that is fine as long as no floating point is used (the device
# check looks for FPU instructions). crtbegin.o/crtend.o come from the
# sysroot: build-sysroot installs copies marked MIPS32 soft float.
set(_mips_abi -march=mips32 -mabi=32 -EB)
foreach(q include libgcc.a)
  execute_process(COMMAND "${CMAKE_C_COMPILER}" ${_mips_abi} -print-file-name=${q}
    OUTPUT_VARIABLE _p OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT IS_ABSOLUTE "${_p}" OR NOT EXISTS "${_p}")
    message(FATAL_ERROR "mips-uclibc.cmake: ${CMAKE_C_COMPILER} does not know ${q}")
  endif()
  string(REPLACE "." "_" _v "${q}")
  set(_gcc_${_v} "${_p}")
endforeach()

# Debian's compiler defaults to mips32r2, hard float (FPXX) and PIE; the
# device is any MIPS32 core, maybe without FPU, and the program is static.
# -nostdinc: only the sysroot's headers, never the glibc ones of the cross
# compiler. The optimisation level is -Os for every build type, as in
# Buildroot and OpenWrt: Release and RelWithDebInfo add only -DNDEBUG (and
# -g), not CMake's -O3/-O2 (which would cost about 3 KB here).
set(_mips_cflags
  ${_mips_abi} -msoft-float -fno-pie
  -Os -ffunction-sections -fdata-sections
  -nostdinc -isystem ${UCLIBC_SYSROOT}/usr/include -isystem ${_gcc_include})
string(JOIN " " _mips_cflags ${_mips_cflags})
string(JOIN " " _mips_abi_flags ${_mips_abi} -msoft-float)
set(CMAKE_C_FLAGS_INIT   "${_mips_cflags}")
set(CMAKE_CXX_FLAGS_INIT "${_mips_cflags} -nostdinc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections -Wl,--build-id=none")
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "${lang} flags for Release builds (on top of -Os)")
  set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-g -DNDEBUG" CACHE STRING "${lang} flags for RelWithDebInfo builds (on top of -Os)")
endforeach()

# Static link by hand, in the order gcc would use, without gcc's own choice
# of start files and libraries (which would be glibc's): C runtime start,
# objects, the C library and libgcc in a group (each needs the other),
# C runtime end. The ABI flags are repeated so that a CMAKE_<LANG>_FLAGS given
# on the command line (which replaces the flags above) still links for the
# device. Both languages link this way, so a C++ program never gets
# libstdc++ even if CMake picks the C++ driver.
set(_lib "${UCLIBC_SYSROOT}/usr/lib")
set(_mips_start "${_lib}/crt1.o ${_lib}/crti.o ${_lib}/crtbegin.o")
set(_mips_end   "-Wl,--start-group ${_lib}/libc.a ${_gcc_libgcc_a} -Wl,--end-group ${_lib}/crtend.o ${_lib}/crtn.o")
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
    "<CMAKE_${lang}_COMPILER> ${_mips_abi_flags} <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> -static -no-pie -nostdlib ${_mips_start} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${_mips_end}")
endforeach()

set(CMAKE_FIND_ROOT_PATH "${UCLIBC_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs for the target run on the build machine through qemu-user.
find_program(MIPS_QEMU qemu-mips)
if(MIPS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${MIPS_QEMU}")
endif()
