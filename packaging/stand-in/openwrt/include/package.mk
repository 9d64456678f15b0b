# A stand-in for OpenWrt's package.mk, as far as the package uses it: the
# prepared stamp that hashes the package folder and PKG_FILE_DEPENDS, the
# trees OpenWrt builds without a download (USE_SOURCE_DIR, a git-src link
# with CONFIG_SRC_TREE_OVERRIDE) and PKG_SKIP_DOWNLOAD that marks them,
# patches/ applied by Build/Patch, the stamps OpenWrt leaves in the build
# folder, the configure, compile and install steps, the package folders
# (ipkg-<arch>/, .pkgdir/) and the fields OpenWrt's package check wants.
#   make prepare | compile | print-VARIABLE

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

# No PKG_SOURCE: nothing to unpack, only patches to apply.
define Build/Prepare/Default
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
	ln -snf $(USE_SOURCE_DIR) $(PKG_BUILD_DIR)
	touch $(PKG_BUILD_DIR)/.source_dir
  endef
endif

Build/Prepare = $(call Build/Prepare/Default,)
Build/Configure = $(call Build/Configure/Default,)
Build/Compile = $(call Build/Compile/Default,)
Build/Install = $(if $(PKG_INSTALL),$(call Build/Install/Default,))

# compile also packs the package: Package/<name>/install fills
# ipkg-$(PKGARCH)/<name>, which the .ipk is made of (here a plain tarball of
# it), and .pkgdir/<name>.
define BuildPackage
  $(eval $(Package/$(1)))
  $(foreach field,TITLE CATEGORY SECTION,$(if $($(field)),,$(error Package/$(1) is missing the $(field) field)))
  $(foreach var,PKG_LICENSE PKG_LICENSE_FILES PKG_MAINTAINER,$(if $($(var)),,$(error $(1): $(var) is not set)))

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
.PHONY: prepare compile FORCE
