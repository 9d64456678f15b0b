# A stand-in for the part of OpenWrt's rules.mk that the package uses.
# BUILD_DIR and the target compiler come from the command line
# (packaging/check); the flags are OpenWrt's defaults for a MIPS target,
# full RELRO included.
INCLUDE_DIR := $(TOPDIR)/include
comma := ,
BUILD_DIR ?= $(TOPDIR)/build_dir
DL_DIR ?= $(TOPDIR)/dl
TMP_DIR ?= $(TOPDIR)/tmp
TARGET_CC ?= mips-linux-gnu-gcc
TARGET_CXX ?= mips-linux-gnu-g++
TARGET_CFLAGS ?= -Os -pipe -fno-caller-saves
TARGET_LDFLAGS ?= -Wl,--gc-sections -Wl,--as-needed -znow -zrelro
INSTALL_DIR := install -d -m0755
INSTALL_BIN := install -m0755
INSTALL_DATA := install -m0644
BIN_DIR ?= $(TOPDIR)/bin
PACKAGE_DIR ?= $(BIN_DIR)/packages
PKGARCH ?= mips_24kc
# The host build's folders and compiler. A package's Makefile is always
# built from package/ (a feed's too), so its host build gets the hostpkg
# folders; staging_dir/host holds OpenWrt's own tools.
IS_PACKAGE_BUILD := 1
BUILD_DIR_HOST ?= $(BUILD_DIR)/$(if $(IS_PACKAGE_BUILD),hostpkg,host)
STAGING_DIR_HOST ?= $(dir $(BUILD_DIR))staging_dir/host
STAGING_DIR_HOSTPKG ?= $(dir $(BUILD_DIR))staging_dir/hostpkg
HOST_CC ?= gcc
HOST_CXX ?= g++
HOST_CFLAGS ?= -O2
