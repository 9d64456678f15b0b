# A stand-in for the part of Buildroot's package infrastructure that
# mtdtext.mk uses: qstrip, local.mk read before the packages, the package
# read from the tree's package/ or from a BR2_EXTERNAL tree's external.mk
# (selected or not: Buildroot reads every package), the local site method
# (rsync of the source tree), cmake-package's configure, build and target
# install, show-targets, and legal-info with its licence hash check, source
# archive and hooks. It reads the same variables Buildroot reads, so a
# package that would misbehave there misbehaves here.
#
#   make -f package.mk TOPDIR=... [BR2_EXTERNAL=...] [BR2_PACKAGE_MTDTEXT=y]
#        [BR2_PACKAGE_MTDTEXT_SITE=...] [LOCAL_MK=...] BASE_DIR=...
#        TOOLCHAIN_FILE=... [CONF_EXTRA=...] TARGET
#   TARGET: show-targets, mtdtext-rsync, mtdtext-legal-info,
#   mtdtext-install-target, host-mtdtext-install, print-VARIABLE

qstrip = $(strip $(subst ",,$(1)))
define sep


endef
BUILD_DIR = $(BASE_DIR)/build
TARGET_DIR = $(BASE_DIR)/target
HOST_DIR = $(BASE_DIR)/host
LEGAL_INFO_DIR = $(BASE_DIR)/legal-info
REDIST_SOURCES_DIR_TARGET = $(LEGAL_INFO_DIR)/sources
LICENSE_FILES_DIR_TARGET = $(LEGAL_INFO_DIR)/licenses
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
# takes them; nothing else is (the configure options and the rsync
# exclusions are the host package's own). Its source is its own
# OVERRIDE_SRCDIR (local.mk's HOST_MTDTEXT_OVERRIDE_SRCDIR), by default its
# site.
define host-cmake-package
$(foreach v,VERSION SITE SITE_METHOD LICENSE LICENSE_FILES,
ifeq ($$(origin HOST_MTDTEXT_$(v)),undefined)
HOST_MTDTEXT_$(v) = $$(MTDTEXT_$(v))
endif)
HOST_MTDTEXT_DIR = $$(BUILD_DIR)/host-mtdtext-$$(HOST_MTDTEXT_VERSION)
HOST_MTDTEXT_BUILDDIR = $$(HOST_MTDTEXT_DIR)/buildroot-build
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
# redistributed, then the package's POST_LEGAL_INFO_HOOKS.
# The source of a local package is saved as Buildroot 2026.08 saves it: the
# tree at the site as it is, version-control folders left out, packed as
# sources/<pkg>-<version>/<pkg>-<version>.tar.gz by support/download/helpers'
# mk_tar_gz (regular files sorted, POSIX format, owner 0, mtime @0, gzip -6
# -n). The package's rsync exclusions do not apply to it (measured in the
# real tree: an object file in the site's build/ went into that tarball).
# Older releases saved no source for a local package, with a warning.
mtdtext-legal-info: $(MTDTEXT_SRCDIR)/.stamp_rsynced
	@test -n '$(MTDTEXT_LICENSE)' || { echo 'MTDTEXT_LICENSE not set'; exit 1; }
	@test -n '$(MTDTEXT_LICENSE_FILES)' || \
		{ echo 'cannot save license (MTDTEXT_LICENSE_FILES not defined)'; exit 1; }
	mkdir -p $(LICENSE_FILES_DIR_TARGET)/$(MTDTEXT_BASENAME_RAW)
	for f in $(MTDTEXT_LICENSE_FILES); do \
		{ $(CHECK_HASH) $(MTDTEXT_HASH_FILE) $(MTDTEXT_DIR)/$$f $$f; \
		  case $$? in 0|3) ;; *) exit 1 ;; esac; } && \
		cp $(MTDTEXT_DIR)/$$f $(LICENSE_FILES_DIR_TARGET)/$(MTDTEXT_BASENAME_RAW)/ || exit 1; \
	done
	echo 'mtdtext,$(MTDTEXT_VERSION),$(MTDTEXT_LICENSE),$(MTDTEXT_LICENSE_FILES)' \
		> $(LEGAL_INFO_DIR)/manifest.csv
	$(if $(filter NO,$(MTDTEXT_REDISTRIBUTE)),,$(call legal-source-archive))
	$(foreach hook,$(MTDTEXT_POST_LEGAL_INFO_HOOKS),$(call $(hook))$(sep))

define legal-source-archive
	rm -rf $(MTDTEXT_BUILDDIR)/.legal-info-rsync
	mkdir -p $(MTDTEXT_BUILDDIR)/.legal-info-rsync $(MTDTEXT_REDIST_SOURCES_DIR)
	rsync -au --chmod=u=rwX,go=rX $(RSYNC_VCS_EXCLUSIONS) \
		$(call qstrip,$(MTDTEXT_OVERRIDE_SRCDIR))/ $(MTDTEXT_BUILDDIR)/.legal-info-rsync/
	cd $(MTDTEXT_BUILDDIR)/.legal-info-rsync && find . -not -type d | LC_ALL=C sort >../.legal-info.list && \
		tar cf - --transform='s#^\./#$(MTDTEXT_BASENAME_RAW)/#S' --numeric-owner --owner=0 --group=0 \
			--mtime=1970-01-01T00:00:00+00:00 --format=posix \
			--pax-option='delete=atime,delete=ctime,delete=mtime,exthdr.name=%d/PaxHeaders/%f,exthdr.mtime={1970-01-01T00:00:00+00:00}' \
			--mode='go=u,go-w' -T ../.legal-info.list | \
		gzip -6 -n >$(MTDTEXT_REDIST_SOURCES_DIR)/$(MTDTEXT_BASENAME_RAW).tar.gz
	rm -rf $(MTDTEXT_BUILDDIR)/.legal-info-rsync $(MTDTEXT_BUILDDIR)/.legal-info.list
endef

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

host-mtdtext-install: $(HOST_MTDTEXT_DIR)/.stamp_built
	$(MAKE) -C $(HOST_MTDTEXT_BUILDDIR) install/fast

print-%:
	@echo '$($*)'

.PHONY: show-targets mtdtext-rsync mtdtext-install-target mtdtext-legal-info host-mtdtext-install
