# A stand-in for the part of Buildroot's package infrastructure that
# mtdtext.mk uses: qstrip, the local site method (rsync of the source tree),
# cmake-package's configure, build and target install, and legal-info with
# its licence hash check, source archive and hooks. It reads the same
# variables Buildroot reads, so a package that would misbehave there
# misbehaves here.
#
#   make -f package.mk PKG_MK=.../mtdtext.mk BR2_PACKAGE_MTDTEXT_SITE=... \
#        BASE_DIR=... TOOLCHAIN_FILE=... [CONF_EXTRA=...] TARGET
#   TARGET: mtdtext-legal-info, mtdtext-install-target, print-VARIABLE

qstrip = $(strip $(subst ",,$(1)))
define sep


endef
BUILD_DIR = $(BASE_DIR)/build
TARGET_DIR = $(BASE_DIR)/target
LEGAL_INFO_DIR = $(BASE_DIR)/legal-info
REDIST_SOURCES_DIR_TARGET = $(LEGAL_INFO_DIR)/sources
LICENSE_FILES_DIR_TARGET = $(LEGAL_INFO_DIR)/licenses
CHECK_HASH := $(dir $(lastword $(MAKEFILE_LIST)))check-hash

# Buildroot calls it with the package's upper-case prefix; one package here.
# The hash file is the package folder's <pkg>.hash, or the one in its
# <version>/ folder when there is one.
define cmake-package
MTDTEXT_PKGDIR = $(dir $(PKG_MK))
MTDTEXT_BASENAME_RAW = mtdtext-$$(MTDTEXT_VERSION)
MTDTEXT_DIR = $$(BUILD_DIR)/$$(MTDTEXT_BASENAME_RAW)
MTDTEXT_SRCDIR = $$(MTDTEXT_DIR)
MTDTEXT_BUILDDIR = $$(MTDTEXT_SRCDIR)/buildroot-build
MTDTEXT_HASH_FILE = $$(if $$(wildcard $$(MTDTEXT_PKGDIR)$$(MTDTEXT_VERSION)/mtdtext.hash),$$(MTDTEXT_PKGDIR)$$(MTDTEXT_VERSION)/mtdtext.hash,$$(MTDTEXT_PKGDIR)mtdtext.hash)
MTDTEXT_REDIST_SOURCES_DIR = $$(REDIST_SOURCES_DIR_TARGET)/$$(MTDTEXT_BASENAME_RAW)
endef

include $(PKG_MK)

# Local site method: the tree is synced in, version-control data and the
# package's exclusions left out.
$(MTDTEXT_SRCDIR)/.stamp_rsynced:
	test -d '$(MTDTEXT_SITE)'
	mkdir -p $(MTDTEXT_SRCDIR)
	rsync -au --chmod=u=rwX,go=rX $(MTDTEXT_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS) \
		--exclude .svn --exclude .git --exclude .hg --exclude .bzr --exclude CVS \
		$(MTDTEXT_SITE)/ $(MTDTEXT_SRCDIR)
	touch $@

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
# sources/<pkg>-<version>/<pkg>-<version>.tar.gz. The package's rsync
# exclusions do not apply to it (measured in the real tree: an object file
# in the site's build/ went into that tarball). Older releases saved no
# source for a local package, with a warning.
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
	$(if $(filter NO,$(MTDTEXT_REDISTRIBUTE)),,mkdir -p $(MTDTEXT_REDIST_SOURCES_DIR) && \
		tar -C $(MTDTEXT_SITE) --exclude=.svn --exclude=.git --exclude=.hg --exclude=.bzr \
			--exclude=CVS --transform 's,^\.,$(MTDTEXT_BASENAME_RAW),' \
			-czf $(MTDTEXT_REDIST_SOURCES_DIR)/$(MTDTEXT_BASENAME_RAW).tar.gz .)
	$(foreach hook,$(MTDTEXT_POST_LEGAL_INFO_HOOKS),$(call $(hook))$(sep))

print-%:
	@echo '$($*)'

.PHONY: mtdtext-install-target mtdtext-legal-info
