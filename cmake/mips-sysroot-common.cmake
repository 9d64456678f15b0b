# The part of the device toolchains that is the same for every C library
# built here as a sysroot (mips-uclibc.cmake, mips-musl.cmake): 32-bit MIPS
# (MIPS32 release 1), big-endian, o32, soft float, Debian's mips-linux-gnu
# cross gcc, only the sysroot's headers, -Os.
#
# In:  MIPS_SYSROOT, the sysroot (its usr/include and usr/lib).
# Out: the compilers and flags, _mips_abi_flags (the ABI flags a link line
#      repeats), _gcc_libgcc_a (Debian's libgcc.a), the find-root settings
#      and qemu-mips as the emulator.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(MIPS_CROSS_PREFIX "mips-linux-gnu-" CACHE STRING "Prefix of the MIPS cross tools")
set(CMAKE_C_COMPILER   "${MIPS_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${MIPS_CROSS_PREFIX}g++")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIPS_CROSS_PREFIX)

# The compiler's own pieces: its freestanding headers (stddef.h, stdarg.h,
# stdint.h ...) and libgcc. Debian has only the hard-float o32 multilib of
# libgcc; that is fine as long as no floating point is used (the device
# check looks for FPU instructions).
set(_mips_abi -march=mips32 -mabi=32 -EB)
foreach(q include libgcc.a)
  execute_process(COMMAND "${CMAKE_C_COMPILER}" ${_mips_abi} -print-file-name=${q}
    OUTPUT_VARIABLE _p OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT IS_ABSOLUTE "${_p}" OR NOT EXISTS "${_p}")
    message(FATAL_ERROR "mips-sysroot-common.cmake: ${CMAKE_C_COMPILER} does not know ${q}")
  endif()
  string(REPLACE "." "_" _v "${q}")
  set(_gcc_${_v} "${_p}")
endforeach()

# Debian's compiler defaults to mips32r2, hard float (FPXX) and PIE; the
# device is any MIPS32 core, maybe without FPU. -nostdinc: only the
# sysroot's headers, never the glibc ones of the cross compiler. The
# optimisation level is -Os for every build type, as in Buildroot and
# OpenWrt: Release and RelWithDebInfo add only -DNDEBUG (and -g), not
# CMake's -O3/-O2 (which would cost about 3 KB here).
set(_mips_cflags
  ${_mips_abi} -msoft-float -fno-pie
  -Os -ffunction-sections -fdata-sections
  -nostdinc -isystem ${MIPS_SYSROOT}/usr/include -isystem ${_gcc_include})
string(JOIN " " _mips_cflags ${_mips_cflags})
string(JOIN " " _mips_abi_flags ${_mips_abi} -msoft-float)
set(CMAKE_C_FLAGS_INIT   "${_mips_cflags}")
set(CMAKE_CXX_FLAGS_INIT "${_mips_cflags} -nostdinc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections -Wl,--build-id=none")
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "${lang} flags for Release builds (on top of -Os)")
  set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-g -DNDEBUG" CACHE STRING "${lang} flags for RelWithDebInfo builds (on top of -Os)")
endforeach()

set(CMAKE_FIND_ROOT_PATH "${MIPS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs for the target run on the build machine through qemu-user.
find_program(MIPS_QEMU qemu-mips)
if(MIPS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${MIPS_QEMU};-L;${MIPS_SYSROOT}")
endif()
