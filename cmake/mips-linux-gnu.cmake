# Toolchain for a MIPS device with glibc: Debian's mips-linux-gnu cross
# compiler and C library as they are (o32, big-endian, mips32r2, hard float
# FPXX), linked dynamically.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake ...
#
# The point of this variant is that the tool links against whatever C
# library a device ships: it needs libc.so.6 alone. Link C++ code with the C
# driver (LINKER_LANGUAGE C) so that libstdc++ stays out; libgcc is linked
# statically so that libgcc_s.so.1 is never needed either.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(MIPS_CROSS_PREFIX "mips-linux-gnu-" CACHE STRING "Prefix of the MIPS cross tools")
set(CMAKE_C_COMPILER   "${MIPS_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${MIPS_CROSS_PREFIX}g++")

set(CMAKE_C_FLAGS_INIT   "-Os -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-Os -ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -Wl,--gc-sections -Wl,--as-needed")
# -Os for every build type, as in Buildroot and OpenWrt: Release adds only
# -DNDEBUG, not CMake's -O3.
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "${lang} flags for Release builds (on top of -Os)")
  set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-g -DNDEBUG" CACHE STRING "${lang} flags for RelWithDebInfo builds (on top of -Os)")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user finds the MIPS dynamic loader and libc.so.6 under -L.
find_program(MIPS_QEMU qemu-mips)
if(MIPS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${MIPS_QEMU};-L;/usr/mips-linux-gnu")
endif()
