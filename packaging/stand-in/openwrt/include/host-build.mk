# A stand-in for OpenWrt's host-build.mk, as far as the package uses it:
# the host build folder and prefix, its prepared stamp (the package folder
# and PKG_FILE_DEPENDS hashed, as for the target), the package's source
# tarball (the download package.mk makes) unpacked, patches/ applied, and
# the prepare, configure, compile and install steps. (A USE_SOURCE_DIR or
# git-src tree for the host build is not modelled.)
#   make host-prepare | host-compile

HOST_BUILD_DIR ?= $(BUILD_DIR_HOST)/$(PKG_NAME)$(if $(PKG_VERSION),-$(PKG_VERSION))
HOST_BUILD_PREFIX ?= $(if $(IS_PACKAGE_BUILD),$(STAGING_DIR_HOSTPKG),$(STAGING_DIR_HOST))
HOST_PATCH_DIR ?= $(PATCH_DIR)

host_find_md5 = find $(wildcard $(1)) -type f -exec md5sum {} + 2>/dev/null | sort | md5sum | cut -c1-32
HOST_STAMP_PREPARED = $(HOST_BUILD_DIR)/.prepared_$(shell $(call host_find_md5,$(CURDIR) $(PKG_FILE_DEPENDS)))
HOST_STAMP_CONFIGURED = $(HOST_BUILD_DIR)/.configured
HOST_STAMP_BUILT = $(HOST_BUILD_DIR)/.built
HOST_STAMP_INSTALLED = $(HOST_BUILD_PREFIX)/stamp/.$(PKG_NAME)_installed

define Host/Patch
	if [ -d $(HOST_PATCH_DIR) ]; then \
		for p in $$(ls $(HOST_PATCH_DIR) | sort); do \
			patch -d $(HOST_BUILD_DIR) -p1 -f < $(HOST_PATCH_DIR)/$$p || exit 1; \
		done; \
	fi
endef

# The source tarball unpacked into the host build folder's parent (its
# top folder is PKG_SOURCE_SUBDIR), then the patches.
HOST_UNPACK = $(if $(PKG_SOURCE),zstdcat $(DL_DIR)/$(PKG_SOURCE) | tar -C $(HOST_BUILD_DIR)/.. -xf -,true)
define Host/Prepare/Default
	$(HOST_UNPACK)
	$(Host/Patch)
endef

Host/Prepare = $(call Host/Prepare/Default,)
Host/Configure = $(call Host/Configure/Default,)
Host/Compile = $(call Host/Compile/Default,)
Host/Install = $(call Host/Install/Default,)

define HostBuild
$(HOST_STAMP_PREPARED): $(if $(PKG_SOURCE),$(DL_DIR)/$(PKG_SOURCE))
$(HOST_STAMP_PREPARED):
	@-rm -rf $(HOST_BUILD_DIR)
	@mkdir -p $(HOST_BUILD_DIR)
	$$(Host/Prepare)
	touch $$@

$(HOST_STAMP_CONFIGURED): $(HOST_STAMP_PREPARED)
	$$(Host/Configure)
	touch $$@

$(HOST_STAMP_BUILT): $(HOST_STAMP_CONFIGURED)
	$$(Host/Compile)
	touch $$@

$(HOST_STAMP_INSTALLED): $(HOST_STAMP_BUILT)
	mkdir -p $(HOST_BUILD_PREFIX)/stamp
	$$(Host/Install)
	touch $$@

host-prepare: $(HOST_STAMP_PREPARED)
host-compile: $(HOST_STAMP_BUILT) $(HOST_STAMP_INSTALLED)
endef

.PHONY: host-prepare host-compile
