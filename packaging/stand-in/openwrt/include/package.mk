# A stand-in for OpenWrt's package.mk, as far as the package uses it: the
# download of a PKG_SOURCE_PROTO:=git source as download.mk makes it (a
# clone checked out at PKG_SOURCE_VERSION, packed into DL_DIR and checked
# against PKG_MIRROR_HASH; OpenWrt first asks its source mirrors, which
# have no mtdtext), the unpack into PKG_BUILD_DIR, the prepared stamp that
# hashes the package folder and PKG_FILE_DEPENDS, the trees OpenWrt builds
# without a download (USE_SOURCE_DIR, a git-src link with
# CONFIG_SRC_TREE_OVERRIDE) and PKG_SKIP_DOWNLOAD that marks them, patches/
# applied by Build/Patch, the stamps OpenWrt leaves in the build folder, the
# configure, compile and install steps, the package folders (ipkg-<arch>/,
# .pkgdir/), the fields BuildPackage wants, and DUMP=1, OpenWrt's reading
# of every package (make menuconfig), which defines no rule.
#   make download | prepare | compile | print-VARIABLE
#   make DUMP=1 dumpinfo

ifdef PKG_SOURCE_VERSION
  PKG_SOURCE_SUBDIR ?= $(PKG_NAME)-$(PKG_VERSION)
  PKG_SOURCE ?= $(PKG_SOURCE_SUBDIR).tar.zst
endif
PKG_BUILD_DIR ?= $(BUILD_DIR)/$(PKG_NAME)$(if $(PKG_VERSION),-$(PKG_VERSION))
PKG_INSTALL_DIR ?= $(PKG_BUILD_DIR)/ipkg-install
PATCH_DIR ?= ./patches
# Set, whatever the package says, when the source is a tree OpenWrt does
# not download. (USE_GIT_SRC_CHECKOUT, a checkout in $(TOPDIR)/git-src, is
# not modelled here.)
PKG_SKIP_DOWNLOAD=$(USE_SOURCE_DIR)$(USE_GIT_TREE)$(USE_GIT_SRC_CHECKOUT)

# CONFIG_SRC_TREE_OVERRIDE with a git-src link (to a checkout's .git) in the
# package folder: the build folder is a checkout of that repository.
ifneq ($(if $(CONFIG_SRC_TREE_OVERRIDE),$(wildcard ./git-src)),)
  USE_GIT_TREE := 1
  QUILT := 1
endif
ifdef USE_SOURCE_DIR
  QUILT := 1
endif
# A build folder holding .source_dir counts as a USE_SOURCE_DIR one: its
# prepared stamp is the plain .prepared, whatever the sources hash to.
ifneq ($(wildcard $(PKG_BUILD_DIR)/.source_dir),)
  QUILT := 1
endif

# Paths and contents of every file under the folders given.
find_md5 = find $(wildcard $(1)) -type f -exec md5sum {} + 2>/dev/null | sort | md5sum | cut -c1-32
STAMP_PREPARED = $(PKG_BUILD_DIR)/.prepared$(if $(QUILT),,_$(shell $(call find_md5,$(CURDIR) $(PKG_FILE_DEPENDS))))
STAMP_CONFIGURED = $(PKG_BUILD_DIR)/.configured
STAMP_BUILT = $(PKG_BUILD_DIR)/.built
# Under QUILT (quilt.mk): the patched and checked stamps, and configure
# runs on every build.
STAMP_QUILT_PATCHED = $(PKG_BUILD_DIR)/.quilt_patched
STAMP_QUILT_CHECKED = $(PKG_BUILD_DIR)/.quilt_checked

define Build/Patch
	if [ -d $(PATCH_DIR) ]; then \
		for p in $$(ls $(PATCH_DIR) | sort); do \
			patch -d $(PKG_BUILD_DIR) -p1 -f < $(PATCH_DIR)/$$p || exit 1; \
		done; \
	fi
endef

# The source tarball unpacked (nothing without a PKG_SOURCE), the package
# folder's src/ copied over it, then the patches.
PKG_UNPACK = $(if $(PKG_SOURCE),zstdcat $(DL_DIR)/$(PKG_SOURCE) | tar -C $(PKG_BUILD_DIR)/.. -xf -,true)
define Build/Prepare/Default
	$(PKG_UNPACK)
	[ ! -d ./src/ ] || cp -fpR ./src/. $(PKG_BUILD_DIR)
	$(Build/Patch)
endef
ifdef USE_GIT_TREE
  define Build/Prepare/Default
	mkdir -p $(PKG_BUILD_DIR)
	ln -s $(CURDIR)/git-src $(PKG_BUILD_DIR)/.git
	cd $(PKG_BUILD_DIR) && git checkout .
  endef
endif
ifdef USE_SOURCE_DIR
  define Build/Prepare/Default
	rm -rf $(PKG_BUILD_DIR)
	$(if $(wildcard $(USE_SOURCE_DIR)/*),,@echo "Error: USE_SOURCE_DIR=$(USE_SOURCE_DIR) path not found"; false)
	ln -snf $(USE_SOURCE_DIR) $(PKG_BUILD_DIR)
	touch $(PKG_BUILD_DIR)/.source_dir
  endef
endif

Build/Prepare = $(call Build/Prepare/Default,)
Build/Configure = $(call Build/Configure/Default,)
Build/Compile = $(call Build/Compile/Default,)
Build/Install = $(if $(PKG_INSTALL),$(call Build/Install/Default,))

# download.mk's git method: clone, check out, archive (so .gitattributes
# apply), pack with the commit's time, then the hash check. Called only
# with a URL and when OpenWrt brings no tree of its own; a field missing
# stops every make, DUMP=1 included.
define Download/default
  $(foreach field,PKG_SOURCE PKG_SOURCE_VERSION PKG_SOURCE_SUBDIR,$(if $($(field)),,$(error Download/default is missing the $(field) field.)))
  $(if $(filter git,$(PKG_SOURCE_PROTO)),,$(error the stand-in downloads only PKG_SOURCE_PROTO:=git))
$(STAMP_PREPARED): $(DL_DIR)/$(PKG_SOURCE)
download: $(DL_DIR)/$(PKG_SOURCE)
$(DL_DIR)/$(PKG_SOURCE):
	mkdir -p $(DL_DIR) $(TMP_DIR)/dl
	cd $(TMP_DIR)/dl && rm -rf $(PKG_SOURCE_SUBDIR) && \
	git clone -q $(PKG_SOURCE_URL) $(PKG_SOURCE_SUBDIR) && \
	(cd $(PKG_SOURCE_SUBDIR) && git checkout -q $(PKG_SOURCE_VERSION)) && \
	export TAR_TIMESTAMP=`cd $(PKG_SOURCE_SUBDIR) && git log -1 --format='@%ct'` && \
	(cd $(PKG_SOURCE_SUBDIR) && git config core.abbrev 8 && \
		git archive --format=tar HEAD --output=../$(PKG_SOURCE_SUBDIR).tar.git) && \
	rm -rf $(PKG_SOURCE_SUBDIR) && mkdir $(PKG_SOURCE_SUBDIR) && \
	tar -C $(PKG_SOURCE_SUBDIR) -xf $(PKG_SOURCE_SUBDIR).tar.git && \
	tar --numeric-owner --owner=0 --group=0 --mode=a-s --sort=name \
		$$$${TAR_TIMESTAMP:+--mtime="$$$$TAR_TIMESTAMP"} -c $(PKG_SOURCE_SUBDIR) | \
		zstd -q -T0 --ultra -20 -c >$(TMP_DIR)/dl/$(PKG_SOURCE) && \
	mv $(TMP_DIR)/dl/$(PKG_SOURCE) $(DL_DIR)/ && rm -rf $(PKG_SOURCE_SUBDIR) $(PKG_SOURCE_SUBDIR).tar.git
	$(if $(filter-out x,$(PKG_MIRROR_HASH)),file_hash=$$$$(sha256sum $(DL_DIR)/$(PKG_SOURCE) | cut -d' ' -f1); \
		[ "$$$$file_hash" = "$(PKG_MIRROR_HASH)" ] || { \
			echo "Hash mismatch for file $(PKG_SOURCE): expected $(PKG_MIRROR_HASH)$(comma) got $$$$file_hash"; \
			false; })
endef

# compile also packs the package: Package/<name>/install fills
# ipkg-$(PKGARCH)/<name>, which the .ipk is made of (here a plain tarball of
# it), and .pkgdir/<name>.
define BuildPackage
  $(eval $(Package/$(1)))
  $(foreach field,TITLE CATEGORY SECTION,$(if $($(field)),,$(error Package/$(1) is missing the $(field) field)))
  $(if $(PKG_SKIP_DOWNLOAD),,$(if $(strip $(PKG_SOURCE_URL)),$(eval $(Download/default))))
  $(if $(DUMP),$(eval $(call Dumpinfo,$(1))),$(eval $(call PackageTargets,$(1))))
endef

define Dumpinfo
dumpinfo:
	@echo 'Package: $(1)'
	@echo 'Version: $(PKG_VERSION)-r$(PKG_RELEASE)'
	@echo 'Title: $(TITLE)'
endef

define PackageTargets

IDIR_$(1) = $(PKG_BUILD_DIR)/ipkg-$(PKGARCH)/$(1)
IPKG_$(1) = $(PACKAGE_DIR)/$(1)_$(PKG_VERSION)-r$(PKG_RELEASE)_$(PKGARCH).ipk

$(STAMP_PREPARED):
	@-rm -rf $(PKG_BUILD_DIR)
	@mkdir -p $(PKG_BUILD_DIR)
	touch $$@_check
	$$(Build/Prepare)
	touch $$@

$(if $(QUILT),$(STAMP_CONFIGURED): $(STAMP_QUILT_CHECKED) FORCE)
$(STAMP_QUILT_PATCHED): $(STAMP_PREPARED)
	touch $$@
$(STAMP_QUILT_CHECKED): $(STAMP_QUILT_PATCHED)
	touch $$@

$(STAMP_CONFIGURED): $(STAMP_PREPARED)
	$$(Build/Configure)
	touch $$@

$(STAMP_BUILT): $(STAMP_CONFIGURED)
	rm -f $$@
	touch $$@_check
	$$(Build/Compile)
	$$(Build/Install)
	touch $$@

$$(IPKG_$(1)): $(STAMP_BUILT)
	rm -rf $$(IDIR_$(1))
	mkdir -p $$(IDIR_$(1)) $(PACKAGE_DIR)
	$$(call Package/$(1)/install,$$(IDIR_$(1)))
	tar -C $$(IDIR_$(1)) -czf $$@ .

$(PKG_BUILD_DIR)/.pkgdir/$(1).installed: $(STAMP_BUILT)
	rm -rf $(PKG_BUILD_DIR)/.pkgdir/$(1) $$@
	mkdir -p $(PKG_BUILD_DIR)/.pkgdir/$(1)
	$$(call Package/$(1)/install,$(PKG_BUILD_DIR)/.pkgdir/$(1))
	touch $$@

prepare: $(STAMP_PREPARED)
compile: $(STAMP_BUILT) $$(IPKG_$(1)) $(PKG_BUILD_DIR)/.pkgdir/$(1).installed
endef

print-%:
	@echo '$($*)'

FORCE:
.PHONY: download prepare compile dumpinfo FORCE
