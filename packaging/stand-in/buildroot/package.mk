# A stand-in for the part of Buildroot's package infrastructure that
# mtdtext.mk uses: qstrip, local.mk read before the packages, the package
# read from the tree's package/ or from a BR2_EXTERNAL tree's external.mk
# (selected or not: Buildroot reads every package), the local site method
# (rsync of the source tree), cmake-package's configure, build and target
# install, host-cmake-package's build and install into HOST_DIR,
# show-targets, and legal-info of both packages with its licence hash
# check, source archive and hooks. It reads the same variables Buildroot
# reads, so a package that would misbehave there misbehaves here.
#
#   make -f package.mk TOPDIR=... [BR2_EXTERNAL=...] [BR2_PACKAGE_MTDTEXT=y]
#        [BR2_PACKAGE_HOST_MTDTEXT=y]
#        [BR2_PACKAGE_MTDTEXT_SITE=...] [LOCAL_MK=...] BASE_DIR=...
#        TOOLCHAIN_FILE=... [CONF_EXTRA=...] TARGET
#   TARGET: show-targets, mtdtext-rsync, mtdtext-legal-info,
#   mtdtext-install-target, host-mtdtext-rsync, host-mtdtext-legal-info,
#   host-mtdtext-install, print-VARIABLE

qstrip = $(strip $(subst ",,$(1)))
define sep


endef
BUILD_DIR = $(BASE_DIR)/build
TARGET_DIR = $(BASE_DIR)/target
HOST_DIR = $(BASE_DIR)/host
LEGAL_INFO_DIR = $(BASE_DIR)/legal-info
REDIST_SOURCES_DIR_TARGET = $(LEGAL_INFO_DIR)/sources
LICENSE_FILES_DIR_TARGET = $(LEGAL_INFO_DIR)/licenses
REDIST_SOURCES_DIR_HOST = $(LEGAL_INFO_DIR)/host-sources
LICENSE_FILES_DIR_HOST = $(LEGAL_INFO_DIR)/host-licenses
CHECK_HASH := $(dir $(lastword $(MAKEFILE_LIST)))check-hash
RSYNC_VCS_EXCLUSIONS = --exclude .svn --exclude .git --exclude .hg --exclude .bzr --exclude CVS

# Buildroot calls it with the package's upper-case prefix; one package here.
# The hash file is the package folder's <pkg>.hash, or the one in its
# <version>/ folder when there is one.
# As in Buildroot, a local package's source is its OVERRIDE_SRCDIR, which
# defaults to its site; with neither, every make stops.
define cmake-package
MTDTEXT_PKGDIR := $(dir $(lastword $(MAKEFILE_LIST)))
MTDTEXT_BASENAME_RAW = mtdtext-$$(MTDTEXT_VERSION)
MTDTEXT_DIR = $$(BUILD_DIR)/$$(MTDTEXT_BASENAME_RAW)
MTDTEXT_SRCDIR = $$(MTDTEXT_DIR)
MTDTEXT_BUILDDIR = $$(MTDTEXT_SRCDIR)/buildroot-build
MTDTEXT_HASH_FILE = $$(if $$(wildcard $$(MTDTEXT_PKGDIR)$$(MTDTEXT_VERSION)/mtdtext.hash),$$(MTDTEXT_PKGDIR)$$(MTDTEXT_VERSION)/mtdtext.hash,$$(MTDTEXT_PKGDIR)mtdtext.hash)
MTDTEXT_REDIST_SOURCES_DIR = $$(REDIST_SOURCES_DIR_TARGET)/$$(MTDTEXT_BASENAME_RAW)
ifeq ($$(MTDTEXT_SITE_METHOD),local)
ifeq ($$(MTDTEXT_OVERRIDE_SRCDIR),)
MTDTEXT_OVERRIDE_SRCDIR = $$(MTDTEXT_SITE)
endif
ifeq ($$(MTDTEXT_OVERRIDE_SRCDIR),)
$$(error mtdtext has local site method, but `MTDTEXT_SITE` is not defined)
endif
endif
PACKAGES += $$(if $$(filter y,$$(BR2_PACKAGE_MTDTEXT)),mtdtext)
endef

# host-cmake-package: the host package host-mtdtext. Where the .mk sets no
# HOST_MTDTEXT_ value, the version, site, site method, licence and licence
# files are the target package's, as Buildroot's inner-generic-package
# takes them; nothing else is (the configure options, the rsync exclusions
# and the hooks are the host package's own). Its source is its own
# OVERRIDE_SRCDIR (local.mk's HOST_MTDTEXT_OVERRIDE_SRCDIR), else the target
# package's where that is defined, as it is once the target package with a
# local site is evaluated (its site). A package with an OVERRIDE_SRCDIR is
# version "custom" in its folders' names; legal-info's manifest keeps the
# version the .mk gives (Buildroot's _DL_VERSION).
define host-cmake-package
$(foreach v,VERSION SITE SITE_METHOD LICENSE LICENSE_FILES,
ifeq ($$(origin HOST_MTDTEXT_$(v)),undefined)
HOST_MTDTEXT_$(v) = $$(MTDTEXT_$(v))
endif)
HOST_MTDTEXT_DL_VERSION := $$(HOST_MTDTEXT_VERSION)
ifdef MTDTEXT_OVERRIDE_SRCDIR
HOST_MTDTEXT_OVERRIDE_SRCDIR ?= $$(MTDTEXT_OVERRIDE_SRCDIR)
endif
ifneq ($$(HOST_MTDTEXT_OVERRIDE_SRCDIR),)
HOST_MTDTEXT_VERSION = custom
endif
HOST_MTDTEXT_BASENAME_RAW = mtdtext-$$(HOST_MTDTEXT_VERSION)
HOST_MTDTEXT_DIR = $$(BUILD_DIR)/host-mtdtext-$$(HOST_MTDTEXT_VERSION)
HOST_MTDTEXT_BUILDDIR = $$(HOST_MTDTEXT_DIR)/buildroot-build
HOST_MTDTEXT_HASH_FILE = $$(MTDTEXT_HASH_FILE)
HOST_MTDTEXT_REDIST_SOURCES_DIR = $$(REDIST_SOURCES_DIR_HOST)/$$(HOST_MTDTEXT_BASENAME_RAW)
ifeq ($$(HOST_MTDTEXT_SITE_METHOD),local)
ifeq ($$(HOST_MTDTEXT_OVERRIDE_SRCDIR),)
HOST_MTDTEXT_OVERRIDE_SRCDIR = $$(HOST_MTDTEXT_SITE)
endif
endif
PACKAGES += $$(if $$(filter y,$$(BR2_PACKAGE_HOST_MTDTEXT)),host-mtdtext)
endef

# local.mk (BR2_PACKAGE_OVERRIDE_FILE) comes before the packages.
ifneq ($(LOCAL_MK),)
-include $(LOCAL_MK)
endif
# The tree's packages, then those of a BR2_EXTERNAL tree, whose external.mk
# includes them; its path variable is named after external.desc.
include $(sort $(wildcard $(TOPDIR)/package/*/*.mk))
ifneq ($(BR2_EXTERNAL),)
BR2_EXTERNAL_NAME := $(shell sed -n 's/^name: *//p' $(BR2_EXTERNAL)/external.desc)
BR2_EXTERNAL_$(BR2_EXTERNAL_NAME)_PATH := $(abspath $(BR2_EXTERNAL))
include $(BR2_EXTERNAL)/external.mk
endif

show-targets:
	@echo $(PACKAGES)

# Local site method: the tree is synced in, version-control data and the
# package's exclusions left out.
$(MTDTEXT_SRCDIR)/.stamp_rsynced:
	test -d '$(MTDTEXT_OVERRIDE_SRCDIR)'
	mkdir -p $(MTDTEXT_SRCDIR)
	rsync -au --chmod=u=rwX,go=rX $(MTDTEXT_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS) $(RSYNC_VCS_EXCLUSIONS) \
		$(call qstrip,$(MTDTEXT_OVERRIDE_SRCDIR))/ $(MTDTEXT_SRCDIR)
	touch $@
mtdtext-rsync: $(MTDTEXT_SRCDIR)/.stamp_rsynced

# cmake-package's configure arguments.
$(MTDTEXT_SRCDIR)/.stamp_configured: $(MTDTEXT_SRCDIR)/.stamp_rsynced
	mkdir -p $(MTDTEXT_BUILDDIR)
	cd $(MTDTEXT_BUILDDIR) && rm -f CMakeCache.txt && cmake $(MTDTEXT_SRCDIR) \
		-DCMAKE_TOOLCHAIN_FILE="$(TOOLCHAIN_FILE)" -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_INSTALL_PREFIX="/usr" -DCMAKE_COLOR_MAKEFILE=OFF \
		-DBUILD_DOC=OFF -DBUILD_DOCS=OFF -DBUILD_EXAMPLE=OFF -DBUILD_EXAMPLES=OFF \
		-DBUILD_TEST=OFF -DBUILD_TESTS=OFF -DBUILD_TESTING=OFF \
		-DBUILD_SHARED_LIBS=OFF $(CONF_EXTRA) $(MTDTEXT_CONF_OPTS)
	touch $@

$(MTDTEXT_SRCDIR)/.stamp_built: $(MTDTEXT_SRCDIR)/.stamp_configured
	$(MAKE) -C $(MTDTEXT_BUILDDIR)
	touch $@

mtdtext-install-target: $(MTDTEXT_SRCDIR)/.stamp_built
	$(MAKE) -C $(MTDTEXT_BUILDDIR) DESTDIR=$(TARGET_DIR) install/fast

# legal-info: each licence file checked against the hash file (a missing
# hash file only warns, a wrong hash stops legal-info) and saved, the
# licence into the manifest, then the source where the licence lets it be
# redistributed, then the package's own POST_LEGAL_INFO_HOOKS, with PKG
# naming the package as Buildroot sets it for the rule. The target package
# writes licenses/, sources/ and manifest.csv, the host one host-licenses/,
# host-sources/ and host-manifest.csv.
# The source of a local package is saved as Buildroot 2026.08 saves it: the
# tree at the site as it is, version-control folders left out, packed as
# sources/<pkg>-<version>/<pkg>-<version>.tar.gz by support/download/helpers'
# mk_tar_gz (regular files sorted, POSIX format, owner 0, mtime @0, gzip -6
# -n). The package's rsync exclusions do not apply to it (measured in the
# real tree: an object file in the site's build/ went into that tarball).
# Older releases saved no source for a local package, with a warning.
# legal-info-rule NAME PKG LICENSES-DIR MANIFEST VERSION
define legal-info-rule
$(1)-legal-info: PKG=$(2)
$(1)-legal-info: $$($(2)_DIR)/.stamp_rsynced
	@test -n '$$($(2)_LICENSE)' || { echo '$(2)_LICENSE not set'; exit 1; }
	@test -n '$$($(2)_LICENSE_FILES)' || \
		{ echo 'cannot save license ($(2)_LICENSE_FILES not defined)'; exit 1; }
	mkdir -p $(3)/$$($(2)_BASENAME_RAW)
	for f in $$($(2)_LICENSE_FILES); do \
		{ $$(CHECK_HASH) $$($(2)_HASH_FILE) $$($(2)_DIR)/$$$$f $$$$f; \
		  case $$$$? in 0|3) ;; *) exit 1 ;; esac; } && \
		cp $$($(2)_DIR)/$$$$f $(3)/$$($(2)_BASENAME_RAW)/ || exit 1; \
	done
	echo 'mtdtext,$(5),$$($(2)_LICENSE),$$($(2)_LICENSE_FILES)' >$$(LEGAL_INFO_DIR)/$(4)
	$$(if $$(filter NO,$$($(2)_REDISTRIBUTE)),,$$(call legal-source-archive,$(2)))
	$$(foreach hook,$$($(2)_POST_LEGAL_INFO_HOOKS),$$(call $$(hook))$$(sep))
endef

# legal-source-archive PKG
define legal-source-archive
	rm -rf $($(1)_BUILDDIR)/.legal-info-rsync
	mkdir -p $($(1)_BUILDDIR)/.legal-info-rsync $($(1)_REDIST_SOURCES_DIR)
	rsync -au --chmod=u=rwX,go=rX $(RSYNC_VCS_EXCLUSIONS) \
		$(call qstrip,$($(1)_OVERRIDE_SRCDIR))/ $($(1)_BUILDDIR)/.legal-info-rsync/
	cd $($(1)_BUILDDIR)/.legal-info-rsync && find . -not -type d | LC_ALL=C sort >../.legal-info.list && \
		tar cf - --transform='s#^\./#$($(1)_BASENAME_RAW)/#S' --numeric-owner --owner=0 --group=0 \
			--mtime=1970-01-01T00:00:00+00:00 --format=posix \
			--pax-option='delete=atime,delete=ctime,delete=mtime,exthdr.name=%d/PaxHeaders/%f,exthdr.mtime={1970-01-01T00:00:00+00:00}' \
			--mode='go=u,go-w' -T ../.legal-info.list | \
		gzip -6 -n >$($(1)_REDIST_SOURCES_DIR)/$($(1)_BASENAME_RAW).tar.gz
	rm -rf $($(1)_BUILDDIR)/.legal-info-rsync $($(1)_BUILDDIR)/.legal-info.list
endef

$(eval $(call legal-info-rule,mtdtext,MTDTEXT,$(LICENSE_FILES_DIR_TARGET),manifest.csv,$(MTDTEXT_VERSION)))
$(eval $(call legal-info-rule,host-mtdtext,HOST_MTDTEXT,$(LICENSE_FILES_DIR_HOST),host-manifest.csv,$(HOST_MTDTEXT_DL_VERSION)))

# The host package: synced like the target one, configured with the host's
# compiler and installed into $(HOST_DIR), as host-cmake-package does.
$(HOST_MTDTEXT_DIR)/.stamp_rsynced:
	test -d '$(HOST_MTDTEXT_OVERRIDE_SRCDIR)'
	mkdir -p $(HOST_MTDTEXT_DIR)
	rsync -au --chmod=u=rwX,go=rX $(HOST_MTDTEXT_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS) $(RSYNC_VCS_EXCLUSIONS) \
		$(call qstrip,$(HOST_MTDTEXT_OVERRIDE_SRCDIR))/ $(HOST_MTDTEXT_DIR)
	touch $@

$(HOST_MTDTEXT_DIR)/.stamp_configured: $(HOST_MTDTEXT_DIR)/.stamp_rsynced
	mkdir -p $(HOST_MTDTEXT_BUILDDIR)
	cd $(HOST_MTDTEXT_BUILDDIR) && rm -f CMakeCache.txt && cmake $(HOST_MTDTEXT_DIR) \
		-DCMAKE_INSTALL_PREFIX="$(HOST_DIR)" -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_COLOR_MAKEFILE=OFF \
		-DBUILD_DOC=OFF -DBUILD_DOCS=OFF -DBUILD_EXAMPLE=OFF -DBUILD_EXAMPLES=OFF \
		-DBUILD_TEST=OFF -DBUILD_TESTS=OFF -DBUILD_TESTING=OFF \
		$(HOST_MTDTEXT_CONF_OPTS)
	touch $@

$(HOST_MTDTEXT_DIR)/.stamp_built: $(HOST_MTDTEXT_DIR)/.stamp_configured
	$(MAKE) -C $(HOST_MTDTEXT_BUILDDIR)
	touch $@

host-mtdtext-rsync: $(HOST_MTDTEXT_DIR)/.stamp_rsynced

host-mtdtext-install: $(HOST_MTDTEXT_DIR)/.stamp_built
	$(MAKE) -C $(HOST_MTDTEXT_BUILDDIR) install/fast

print-%:
	@echo '$($*)'

.PHONY: show-targets mtdtext-rsync mtdtext-install-target mtdtext-legal-info host-mtdtext-rsync \
	host-mtdtext-legal-info host-mtdtext-install
