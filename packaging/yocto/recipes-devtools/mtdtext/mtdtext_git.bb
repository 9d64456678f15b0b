SUMMARY = "Store or print the device-information text in flash"
DESCRIPTION = "mtdtext keeps one short text in the raw-flash MTD partition \
dev_info: mtdtext -w TEXT stores it, mtdtext -r prints it. Its native and \
nativesdk forms build mtdtext-image, which writes that record into flash \
image files and reads it from dumps."
SECTION = "base"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=492332d766e750b41c6a971de8ed07b6"

inherit cmake

PV = "1.0.0+git"

# The mtdtext repository as a git fetcher URL with its protocol, e.g.
# "git://host/path/mtdtext.git;protocol=https" in local.conf; by default the
# checkout this layer sits in (packaging/yocto).
MTDTEXT_GIT ?= "git://${@os.path.abspath(os.path.join(d.getVar('FILE_DIRNAME'), '../../../..'))};protocol=file"
SRC_URI = "${MTDTEXT_GIT};branch=main"
# Set by scripts/repin: a commit whose sources are the checkout's.
SRCREV = "8532f4b51c529fd17761c7267fbe28b61e6445bb"

S = "${WORKDIR}/git"

# No test suite (it needs GoogleTest and the host); the device gets the
# tool, a build host the image tool.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DMTDTEXT_DEVICE_TOOL=ON -DMTDTEXT_IMAGE_TOOL=OFF"
EXTRA_OECMAKE:class-native = "-DBUILD_TESTING=OFF -DMTDTEXT_DEVICE_TOOL=OFF -DMTDTEXT_IMAGE_TOOL=ON"
EXTRA_OECMAKE:class-nativesdk = "-DBUILD_TESTING=OFF -DMTDTEXT_DEVICE_TOOL=OFF -DMTDTEXT_IMAGE_TOOL=ON"

BBCLASSEXTEND = "native nativesdk"
