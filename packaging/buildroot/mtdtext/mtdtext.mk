################################################################################
#
# mtdtext
#
################################################################################

MTDTEXT_VERSION = 1.0.0
# Built from a source tree on this machine, not a download: see
# BR2_PACKAGE_MTDTEXT_SITE in Config.in.
MTDTEXT_SITE = $(call qstrip,$(BR2_PACKAGE_MTDTEXT_SITE))
MTDTEXT_SITE_METHOD = local
# The tree's own build output is not source.
MTDTEXT_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude /build
MTDTEXT_LICENSE = MIT
MTDTEXT_LICENSE_FILES = LICENSE

$(eval $(cmake-package))
