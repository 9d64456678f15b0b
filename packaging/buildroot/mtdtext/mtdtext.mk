################################################################################
#
# mtdtext
#
################################################################################

MTDTEXT_VERSION = 1.0.0
# Built from a source tree on this machine, not a download: see
# BR2_PACKAGE_MTDTEXT_SITE in Config.in. Buildroot reads this file also
# when the package is not selected (the option then unset): the default
# keeps the site defined.
MTDTEXT_SITE = $(or $(call qstrip,$(BR2_PACKAGE_MTDTEXT_SITE)),$(TOPDIR)/../mtdtext)
MTDTEXT_SITE_METHOD = local
# The tree's own build output is not source; added to what local.mk sets.
MTDTEXT_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS += --exclude /build
MTDTEXT_LICENSE = MIT
MTDTEXT_LICENSE_FILES = LICENSE

# The device gets the tool alone. mtdtext-image, which writes the record
# into flash images for a programmer and reads it from dumps, is a build
# host's tool: host-mtdtext (Config.in.host) installs it into $(HOST_DIR),
# as host-uboot-tools does mkenvimage. The host package takes its version,
# site and licence from the variables above.
MTDTEXT_CONF_OPTS = -DMTDTEXT_DEVICE_TOOL=ON -DMTDTEXT_IMAGE_TOOL=OFF
HOST_MTDTEXT_CONF_OPTS = -DMTDTEXT_DEVICE_TOOL=OFF -DMTDTEXT_IMAGE_TOOL=ON
HOST_MTDTEXT_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS += --exclude /build

# legal-info saves a local package's source as the tree at its site holds
# it: the exclusions above do not reach that archive, and the tree's build/
# (objects, test programs) would ship as source. Delete it from the archive,
# into a new file (the saved one may be a hard link), compressed as
# Buildroot compresses it. One hook for both packages: Buildroot passes no
# hook of the target package to the host one; PKG names the package whose
# legal-info runs (sources/ or host-sources/).
define MTDTEXT_LEGAL_INFO_DROP_BUILD
	for a in $($(PKG)_REDIST_SOURCES_DIR)/*.tar.gz; do \
		[ -f "$$a" ] || continue; \
		tar -tzf "$$a" --wildcards --no-wildcards-match-slash '*/build' \
			>/dev/null 2>&1 || continue; \
		gzip -dc "$$a" >"$$a.tar" && \
		tar --delete --wildcards --no-wildcards-match-slash -f "$$a.tar" '*/build' && \
		gzip -6 -n <"$$a.tar" >"$$a.new" && mv -f "$$a.new" "$$a" && \
		rm -f "$$a.tar" || exit 1; \
	done
endef
MTDTEXT_POST_LEGAL_INFO_HOOKS += MTDTEXT_LEGAL_INFO_DROP_BUILD
HOST_MTDTEXT_POST_LEGAL_INFO_HOOKS += MTDTEXT_LEGAL_INFO_DROP_BUILD

$(eval $(cmake-package))
$(eval $(host-cmake-package))
