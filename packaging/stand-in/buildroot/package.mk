# A stand-in for the part of Buildroot's package infrastructure that
# mtdtext.mk uses: qstrip, the local site method (rsync of the source tree),
# cmake-package's configure, build and target install, and legal-info.
# It reads the same variables Buildroot reads, so a package that would
# misbehave there misbehaves here.
#
#   make -f package.mk PKG_MK=.../mtdtext.mk BR2_PACKAGE_MTDTEXT_SITE=... \
#        BASE_DIR=... TOOLCHAIN_FILE=... [CONF_EXTRA=...] TARGET
#   TARGET: mtdtext-legal-info, mtdtext-install-target, print-VARIABLE

qstrip = $(strip $(subst ",,$(1)))
BUILD_DIR = $(BASE_DIR)/build
TARGET_DIR = $(BASE_DIR)/target
LEGAL_INFO_DIR = $(BASE_DIR)/legal-info

# Buildroot calls it with the package's upper-case prefix; one package here.
define cmake-package
MTDTEXT_SRCDIR = $$(BUILD_DIR)/mtdtext-$$(MTDTEXT_VERSION)
MTDTEXT_BUILDDIR = $$(MTDTEXT_SRCDIR)/buildroot-build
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

# legal-info: the licence into the manifest, the licence files next to it,
# the source where the licence lets it be redistributed.
mtdtext-legal-info: $(MTDTEXT_SRCDIR)/.stamp_rsynced
	@test -n '$(MTDTEXT_LICENSE)' || { echo 'MTDTEXT_LICENSE not set'; exit 1; }
	@test -n '$(MTDTEXT_LICENSE_FILES)' || \
		{ echo 'cannot save license (MTDTEXT_LICENSE_FILES not defined)'; exit 1; }
	mkdir -p $(LEGAL_INFO_DIR)/licenses/mtdtext-$(MTDTEXT_VERSION) $(LEGAL_INFO_DIR)/sources
	for f in $(MTDTEXT_LICENSE_FILES); do \
		cp $(MTDTEXT_SRCDIR)/$$f $(LEGAL_INFO_DIR)/licenses/mtdtext-$(MTDTEXT_VERSION)/ || exit 1; \
	done
	echo 'mtdtext,$(MTDTEXT_VERSION),$(MTDTEXT_LICENSE),$(MTDTEXT_LICENSE_FILES)' \
		> $(LEGAL_INFO_DIR)/manifest.csv
	$(if $(filter NO,$(MTDTEXT_REDISTRIBUTE)),,tar -C $(BUILD_DIR) -czf \
		$(LEGAL_INFO_DIR)/sources/mtdtext-$(MTDTEXT_VERSION).tar.gz mtdtext-$(MTDTEXT_VERSION))

print-%:
	@echo '$($*)'

.PHONY: mtdtext-install-target mtdtext-legal-info
