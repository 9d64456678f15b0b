# Shared by the scripts: install missing Debian packages, find the tree.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# JOBS=n limits the parallel jobs (default: all cores).
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
. "$top/scripts/apt-need"

# cmake_version [FILE]: the project's version in a CMakeLists.txt (FILE, or
# standard input).
cmake_version() { sed -n 's/^project(mtdtext VERSION \([0-9.]*\).*/\1/p' "$@"; }
