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
# Placeholder until the project settles its licence.
MTDTEXT_LICENSE = Proprietary
# The host test suite needs GoogleTest and the host's compiler: not here.
MTDTEXT_CONF_OPTS = -DBUILD_TESTING=OFF

$(eval $(cmake-package))
