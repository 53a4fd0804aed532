#!/usr/bin/env bash
# Builds the Debian packages of a build tree with cpack, checks what each
# one holds and what it depends on, and runs lintian on them: no error.
# Usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
fail() { echo "deb: $*" >&2; exit 1; }

out=$build/debs
rm -rf "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
shopt -s nullglob
debs=("$out"/*.deb)
[[ ${#debs[@]} -eq 4 ]] || fail "expected 4 packages, got: ${debs[*]##*/}"

deb_of() { local d; for d in "${debs[@]}"; do [[ ${d##*/} == "$1"_* ]] && echo "$d"; done; }
has() { # package path-pattern
    dpkg-deb --contents "$(deb_of "$1")" | awk '{print $6 $7 $8}' | grep -qE "$2" ||
        fail "$1 lacks $2"
}
depends() { # package pattern
    dpkg-deb --field "$(deb_of "$1")" Depends | grep -qE "$2" ||
        fail "$1 Depends: $(dpkg-deb --field "$(deb_of "$1")" Depends) lacks $2"
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=\\./usr/lib/$multiarch

has libvaridararevive1 "^$lib/libvaridarareviVE\.so\.1->libvaridarareviVE\.so\.1\.[0-9.]+$"
has libvaridararevive1 "^$lib/libvaridarareviVE\.so\.1\.[0-9.]+$"
has libkravnbase1 "^$lib/libkravnbase\.so\.1->libkravnbase\.so\.1\.[0-9.]+$"
has libvaridararevive-dev "^$lib/libvaridarareviVE\.so->libvaridarareviVE\.so\.1$"
has libvaridararevive-dev "^$lib/libkravnbase\.so->libkravnbase\.so\.1$"
has libvaridararevive-dev "^\./usr/include/zovodeviv\.h$"
has libvaridararevive-dev "^\./usr/include/kravnbase\.h$"
has libvaridararevive-dev "^$lib/pkgconfig/varidarareviVE\.pc$"
has libvaridararevive-dev "^$lib/cmake/varidarareviVE/varidarareviVEConfig\.cmake$"
has libvaridararevive-dev "^$lib/cmake/varidarareviVE/varidarareviVETargets\.cmake$"
has libvaridararevive-dev "^\./usr/share/man/man3/varidarareviVE\.3\.gz$"
has kravncat "^\./usr/bin/kravncat$"
if [[ -e $build/tools/kravncat.1 || -e $build/tools/kravncat.1.gz ]]; then
    has kravncat "^\./usr/share/man/man1/kravncat\.1\.gz$"
fi

depends libvaridararevive1 "libc6"
depends libvaridararevive1 "libkravnbase1 \(= "
depends libkravnbase1 "libc6"
depends libvaridararevive-dev "libvaridararevive1 \(= "
depends kravncat "libvaridararevive1 \(= "
# Each synopsis is the package's own.
[[ $(dpkg-deb --field "$(deb_of libvaridararevive1)" Description | head -1) == "catalog backup selection and image locking library" ]] ||
    fail "libvaridararevive1 synopsis: $(dpkg-deb --field "$(deb_of libvaridararevive1)" Description | head -1)"
! dpkg-deb --field "$(deb_of libvaridararevive1)" Depends | grep -q 'libstdc++' ||
    fail "libvaridararevive1 depends on the C++ runtime"

# Unpacked side by side, the packages work as installed: the C host builds
# from the .pc file alone, and both it and the tool run without
# LD_LIBRARY_PATH.
root=$(mktemp -d "${TMPDIR:-/tmp}/kravn-deb-XXXXXX")
trap 'rm -rf "$root"' EXIT
for d in "${debs[@]}"; do dpkg-deb -x "$d" "$root"; done
unset LD_LIBRARY_PATH
libdir=$root/usr/lib/$multiarch
# shellcheck disable=SC2046 # pkg-config gives word lists
cc -std=c99 -Wall -Wextra -pedantic -Werror "$(dirname "$0")/use_c.c" -o "$root/use_c" \
    $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs varidarareviVE) -Wl,-rpath,"$libdir"
"$root/use_c" >/dev/null || fail "C host against the unpacked packages failed"
"$root/usr/bin/kravncat" version >/dev/null || fail "unpacked kravncat does not run"

for d in "${debs[@]}"; do
    echo "== ${d##*/}: $(dpkg-deb --field "$d" Section) / $(dpkg-deb --field "$d" Depends)"
done
# Errors fail; warnings and notes are shown.
lintian --allow-root --fail-on error --tag-display-limit 0 "${debs[@]}" || fail "lintian reports errors"
echo "deb: ${#debs[@]} packages, lintian shows no error"
