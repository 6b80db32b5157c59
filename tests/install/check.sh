#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and checks it as a host outside the tree sees it:
# the installed files and links, the SONAME, the header compiling on its own, and a small host
# program built once through pkg-config and once through find_package, each run in a private
# network namespace with only loopback.
#   tests/install/check.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: check.sh BUILD_DIR}" && pwd)
lib=Dovrel_SearchAndNotify
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install check: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
incdir=$(sed -n 's/^CMAKE_INSTALL_INCLUDEDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$libdir" ] && [ -n "$incdir" ] || fail "no install folders in $build/CMakeCache.txt"

# Exactly these files, and the library's links.
expected="$incdir/dovrel_searchandnotifysdk.h
$libdir/cmake/$lib/${lib}Config.cmake
$libdir/cmake/$lib/${lib}ConfigVersion.cmake
$libdir/cmake/$lib/${lib}Targets-*.cmake
$libdir/cmake/$lib/${lib}Targets.cmake
$libdir/lib$lib.so
$libdir/lib$lib.so.1
$libdir/lib$lib.so.1.*
$libdir/pkgconfig/$lib.pc"
actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
while IFS= read -r file; do
  matched=0
  while IFS= read -r pattern; do
    # shellcheck disable=SC2254
    case "$file" in $pattern) matched=1 ;; esac
  done <<< "$expected"
  [ $matched -eq 1 ] || fail "unexpected installed file $file"
done <<< "$actual"
[ "$(wc -l <<< "$actual")" -eq "$(wc -l <<< "$expected")" ] || fail "installed files: $actual"
[ -L "$prefix/$libdir/lib$lib.so" ] && [ "$(readlink "$prefix/$libdir/lib$lib.so")" = "lib$lib.so.1" ] ||
  fail "lib$lib.so is not a link to lib$lib.so.1"
[ -L "$prefix/$libdir/lib$lib.so.1" ] || fail "lib$lib.so.1 is not a link"
soname=$(readelf -d "$prefix/$libdir/lib$lib.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "lib$lib.so.1" ] || fail "SONAME is '$soname'"

# The sources of the host, away from the tree.
cp "$here/host.cpp" "$here/header_only.cpp" "$here/CMakeLists.txt" "$work/"
cd "$work"

# The header on its own, with only the installed include folder.
g++ -std=c++17 -Wall -Wextra -Werror -I"$prefix/$incdir" -c header_only.cpp -o header_only.o

# Runs a program in a private network namespace with only loopback up.
in_private_net() {
  local unshare_args=(-n)
  [ "$(id -u)" -eq 0 ] || unshare_args=(-r -n)
  unshare "${unshare_args[@]}" sh -c 'ip link set lo up && exec "$@"' sh "$@"
}

echo "-- host through pkg-config"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
flags=$(pkg-config --cflags --libs "$lib")
echo "pkg-config --cflags --libs $lib: $flags"
# shellcheck disable=SC2086
g++ -std=c++17 -Wall -Wextra -Werror host.cpp -o host_pkgconfig $flags
readelf -d host_pkgconfig | grep -q "NEEDED.*\[lib$lib.so.1\]" || fail "host does not need lib$lib.so.1"
[ "$(pkg-config --variable=libdir "$lib")" = "$prefix/$libdir" ] || fail "pkg-config libdir"
in_private_net env LD_LIBRARY_PATH="$prefix/$libdir" ./host_pkgconfig "$prefix/$libdir"

echo "-- host through find_package"
cmake -S "$work" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/build" >/dev/null
in_private_net "$work/build/dovrel_host" "$prefix/$libdir"
echo "install check passed"
