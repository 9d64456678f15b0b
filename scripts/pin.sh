# Sourced by scripts/repin and packaging/check: the build inputs of the
# packages that build a pinned commit (OpenWrt, Yocto), and how a pin
# compares with the checkout. Run in the repository's top folder.
pin_inputs=(src cmake CMakeLists.txt doc LICENSE)

# pin_uncommitted: the build inputs changed but not committed, or not
# tracked, one a line ("git status --short" form).
pin_uncommitted() {
    git status --short --untracked-files=all -- "${pin_inputs[@]}"
}

# pin_stale REV: the build inputs that differ between commit REV and the
# checkout (its files as they are, untracked ones too), one a line; none
# when REV builds what the checkout builds.
pin_stale() {
    git diff --name-status "$1" -- "${pin_inputs[@]}"
    git ls-files --others --exclude-standard -- "${pin_inputs[@]}" | sed 's/^/?\t/'
}
