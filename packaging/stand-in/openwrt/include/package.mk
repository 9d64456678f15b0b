# A stand-in for OpenWrt's package.mk, as far as the package uses it: the
# prepared stamp that hashes the package folder and PKG_FILE_DEPENDS, the
# USE_SOURCE_DIR link, patches/ applied by Build/Patch, the configure,
# compile and install steps, and the fields OpenWrt's package check wants.
#   make prepare | compile | install-package IPKG_DIR=DIR | print-VARIABLE

PKG_BUILD_DIR ?= $(BUILD_DIR)/$(PKG_NAME)$(if $(PKG_VERSION),-$(PKG_VERSION))
PKG_INSTALL_DIR ?= $(PKG_BUILD_DIR)/ipkg-install
PATCH_DIR ?= ./patches

ifdef USE_SOURCE_DIR
  QUILT := 1
endif

# Paths and contents of every file under the folders given.
find_md5 = find $(wildcard $(1)) -type f -exec md5sum {} + 2>/dev/null | sort | md5sum | cut -c1-32
STAMP_PREPARED = $(PKG_BUILD_DIR)/.prepared$(if $(QUILT),,_$(shell $(call find_md5,$(CURDIR) $(PKG_FILE_DEPENDS))))
STAMP_CONFIGURED = $(PKG_BUILD_DIR)/.configured
STAMP_BUILT = $(PKG_BUILD_DIR)/.built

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

define BuildPackage
  $(eval $(Package/$(1)))
  $(foreach field,TITLE CATEGORY SECTION,$(if $($(field)),,$(error Package/$(1) is missing the $(field) field)))
  $(foreach var,PKG_LICENSE PKG_LICENSE_FILES PKG_MAINTAINER,$(if $($(var)),,$(error $(1): $(var) is not set)))

$(STAMP_PREPARED):
	@-rm -rf $(PKG_BUILD_DIR)
	@mkdir -p $(PKG_BUILD_DIR)
	$$(Build/Prepare)
	touch $$@

$(STAMP_CONFIGURED): $(STAMP_PREPARED)
	$$(Build/Configure)
	touch $$@

$(STAMP_BUILT): $(STAMP_CONFIGURED)
	$$(Build/Compile)
	$$(Build/Install)
	touch $$@

prepare: $(STAMP_PREPARED)
compile: $(STAMP_BUILT)
install-package: $(STAMP_BUILT)
	rm -rf $$(IPKG_DIR)
	$$(call Package/$(1)/install,$$(IPKG_DIR))
endef

print-%:
	@echo '$($*)'

.PHONY: prepare compile install-package
