#!/usr/bin/env bash
# Checks the Debian packages that build_debs.sh left in DEBS: what each
# holds and depends on, the symbols files, no maintainer script but the
# ones debhelper writes for the systemd units, no run path in any binary,
# the hardening of the binaries, lintian --pedantic with no error and no
# warning on the .changes and the .dsc, and that a second build in a
# directory of another length, under another umask and time zone, with
# the same SOURCE_DATE_EPOCH gives byte-identical packages.
# Usage: deb_test.sh SOURCE DEBS [DEB_BUILD_OPTIONS]
set -euo pipefail
source=$(cd "$1" && pwd) debs_dir=$(cd "$2" && pwd) options=${3-nocheck}
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "deb: $*" >&2; exit 1; }

packages=(libvaridararevive1 libkravnbase1 libvaridararevive-dev kravncat)
version=$(cd "$source" && dpkg-parsechangelog -SVersion)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb_of() { echo "$debs_dir/${1}_${version}_$arch.deb"; }
for p in "${packages[@]}"; do [[ -f $(deb_of "$p") ]] || fail "no $(deb_of "$p")"; done

field() { dpkg-deb --field "$(deb_of "$1")" "$2"; }
declare -A contents
for p in "${packages[@]}"; do contents[$p]=$(dpkg-deb --contents "$(deb_of "$p")" | awk '{print $6 $7 $8}'); done
has() { # package path-pattern
    grep -qE "$2" <<<"${contents[$1]}" || fail "$1 lacks $2"
}
lacks() { # package path-pattern
    ! grep -E "$2" <<<"${contents[$1]}" || fail "$1 holds $2"
}
expect_field() { # package field pattern
    [[ $(field "$1" "$2") =~ $3 ]] || fail "$1 $2: '$(field "$1" "$2")' does not match '$3'"
}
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
has libvaridararevive-dev "^\./usr/share/man/man3/kravnbase\.3\.gz$"
# A page for every export of both libraries, C++ ones by their names.
man_pages() { # exports-list page
    local sym name
    while read -r sym; do
        name=$(c++filt "$sym")
        name=${name%%(*}
        has libvaridararevive-dev "^\./usr/share/man/man3/$name\.3\.gz(->$2\.3\.gz)?$"
    done <"$1"
}
man_pages "$source/tests/exports.txt" varidarareviVE
man_pages "$source/tests/exports_kravnbase.txt" kravnbase
has kravncat "^\./usr/bin/kravncat$"
has kravncat "^\./usr/share/man/man1/kravncat\.1\.gz$"
has kravncat "^\./usr/share/bash-completion/completions/kravncat$"
has kravncat "^\./lib/systemd/system/kravncat-verify\.service$"
has kravncat "^\./lib/systemd/system/kravncat-verify\.timer$"
for p in "${packages[@]}"; do
    has "$p" "^\./usr/share/doc/$p/copyright$"
    has "$p" "^\./usr/share/doc/$p/changelog\.Debian\.gz$"
    expect_field "$p" Source '^varidararevive$'
    expect_field "$p" Homepage '^https://'
done
has kravncat "^\./usr/share/doc/kravncat/README\.Debian$"
# No maintainer script of the project's own: dpkg's ldconfig trigger is all
# a library needs.  The tool has the ones dh_installsystemd writes, which
# record and, on purge, remove the links an enable made; nothing else may
# be in them.
for p in "${packages[@]}"; do
    control=$(dpkg-deb --ctrl-tarfile "$(deb_of "$p")" | tar -t)
    scripts=$(grep -E '(pre|post)(inst|rm)$' <<<"$control" || true)
    if [[ $p != kravncat ]]; then
        [[ -z $scripts ]] || fail "$p has maintainer scripts: $scripts"
        continue
    fi
    [[ -n $scripts ]] || fail "kravncat has no maintainer scripts (dh_installsystemd writes them)"
    for script in $scripts; do
        body=$(dpkg-deb --ctrl-tarfile "$(deb_of kravncat)" | tar -xO "$script")
        own=$(awk '/^# Automatically added by dh_installsystemd/ { dh = 1; next }
                   /^# End automatically added section/ { dh = 0; next }
                   !dh && !/^#!\/bin\/sh$/ && !/^set -e$/ && !/^(#.*)?$/' <<<"$body")
        [[ -z $own ]] || fail "kravncat's $script holds more than dh_installsystemd wrote: $own"
        # Installed disabled: an enable only of what was enabled before; the
        # verify itself never started or stopped (deb-systemd-invoke starts
        # no disabled timer).
        ! grep -E "deb-systemd-invoke.*kravncat-verify\.service" <<<"$body" ||
            fail "kravncat's $script starts or stops the verify"
        ! grep -q 'deb-systemd-helper enable' <<<"$body" || grep -q 'was-enabled' <<<"$body" ||
            fail "kravncat's $script enables the units"
    done
    postrm=$(dpkg-deb --ctrl-tarfile "$(deb_of kravncat)" | tar -xO ./postrm)
    grep -q 'deb-systemd-helper purge' <<<"$postrm" || fail "kravncat's postrm does not purge the enable links"
done
for p in libvaridararevive1 libkravnbase1 libvaridararevive-dev; do
    expect_field "$p" Multi-Arch '^same$'
done
expect_field kravncat Multi-Arch '^foreign$'

# Hosts depend on the version that added the symbols they use, never on
# one exact build; only the -dev package names its libraries exactly.
expect_field libvaridararevive1 Depends 'libkravnbase1 \(>= [0-9.]+\)'
expect_field libvaridararevive1 Depends 'libc6'
[[ ! $(field libvaridararevive1 Depends) =~ libstdc\+\+ ]] || fail "libvaridararevive1 depends on the C++ runtime"
expect_field libkravnbase1 Depends 'libc6'
expect_field libvaridararevive-dev Depends "libvaridararevive1 \\(= $version\\)"
expect_field libvaridararevive-dev Depends "libkravnbase1 \\(= $version\\)"
expect_field kravncat Depends 'libvaridararevive1 \(>= [0-9.]+\)'
expect_field kravncat Depends 'libkravnbase1 \(>= [0-9.]+\)'
for p in libvaridararevive1 libkravnbase1; do
    control=$(dpkg-deb --ctrl-tarfile "$(deb_of "$p")" | tar -t)
    grep -qx './symbols' <<<"$control" || fail "$p has no symbols file"
    grep -qx './triggers' <<<"$control" || fail "$p has no ldconfig trigger"
    shlibs=$(dpkg-deb --ctrl-tarfile "$(deb_of "$p")" | tar -xO ./shlibs)
    [[ $shlibs == *"$p (>= "* ]] || fail "$p shlibs: $shlibs"
done

# debian/rules takes the upstream version with Debian's suffixes (binNMU,
# stable update, backport, NMU, repack) and stops on any other version
# than the header's; make -n parses it without running anything.
header=$(sed -nE 's/^#define ZOVODEVIV_VERSION_(MAJOR|MINOR|PATCH) ([0-9]+)$/\2/p' \
    "$source/src/common/rurerivavizu/zovodeviv.h" | paste -sd.)
rules_take() { # upstream-version
    (cd "$source" && make -s -n -f debian/rules DEB_VERSION_UPSTREAM="$1" clean >/dev/null 2>&1)
}
for v in "$header" "$header+b1" "$header+deb12u1" "$header~bpo12+1" "$header+nmu1" "$header+ds"; do
    rules_take "$v" || fail "debian/rules stops on upstream version $v"
done
for v in "$header.1" "1$header" "${header%.*}" "${header%.*}.9" "$header-rc1"; do
    ! rules_take "$v" || fail "debian/rules takes upstream version $v for the header's $header"
done
echo "deb: debian/rules builds $header with Debian's suffixes and stops on other versions"

work=$(mktemp -d "${TMPDIR:-/tmp}/kravn-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
for p in "${packages[@]}"; do dpkg-deb -x "$(deb_of "$p")" "$work/root"; done
# The packaged .pc is plain: pkg-config leaves out the system directories.
grep -qx 'prefix=/usr' "$work/root/usr/lib/$multiarch/pkgconfig/varidarareviVE.pc" ||
    fail "the .pc's prefix: $(grep '^prefix=' "$work/root/usr/lib/$multiarch/pkgconfig/varidarareviVE.pc")"
# The libraries are in the dynamic linker's own directory: no binary has a
# run path.
while IFS= read -r f; do
    file -b "$f" | grep -q '^ELF' || continue
    ! readelf -d "$f" | grep -E '\((RPATH|RUNPATH)\)' || fail "${f#"$work/root"} has a run path"
done < <(find "$work/root" -type f)
# The unit names the packaged program.
grep -qx 'ExecStart=/usr/bin/kravncat verify' "$work/root/lib/systemd/system/kravncat-verify.service" ||
    fail "the packaged service: $(grep ExecStart "$work/root/lib/systemd/system/kravncat-verify.service")"
cet=OFF
[[ $arch == amd64 ]] && cet=ON
"$here/hardening_test.sh" --cet=$cet "$work/root/usr/lib/$multiarch/libvaridarareviVE.so.1" \
    "$work/root/usr/lib/$multiarch/libkravnbase.so.1" "$work/root/usr/bin/kravncat"

# Debian's own check too, on every packaged ELF: all it looks for but the
# control-flow property note, which nothing built on this release carries
# (its C start files have none; see the README).
elves=()
while IFS= read -r f; do
    file -b "$f" | grep -q '^ELF' && elves+=("$f")
done < <(find "$work/root" -type f | sort)
hardening-check --nocfprotection "${elves[@]}" >"$work/hardening-check.txt" ||
    { cat "$work/hardening-check.txt" >&2; fail "hardening-check fails"; }
echo "deb: hardening-check --nocfprotection passes on ${#elves[@]} ELF files"
for p in "${packages[@]}"; do
    echo "== $p: $(field "$p" Section) / Multi-Arch: $(field "$p" Multi-Arch) / Depends: $(field "$p" Depends)"
done
# Every tag lintian has, informational, pedantic and experimental ones
# included, is shown; errors and warnings fail.
changes=("$debs_dir"/*.changes)
dsc=("$debs_dir"/*.dsc)
lintian --pedantic -I -E --display-experimental --fail-on error,warning --tag-display-limit 0 \
    "${changes[@]}" "${dsc[@]}" || fail "lintian reports errors or warnings"
echo "deb: lintian --pedantic -I -E --display-experimental: no error, no warning"

# Reproducible: the same sources and SOURCE_DATE_EPOCH (the changelog's)
# give the same bytes when built in a directory of another length, with
# another umask and in another time zone.
again_dir=$work/a-directory-longer-than-the-first-one/src
(umask 0002 && TZ=Pacific/Kiritimati "$here/build_debs.sh" "$source" "$work/again" "$options" \
    "$again_dir") >"$work/again.log" 2>&1 ||
    { tail -50 "$work/again.log" >&2; fail "the second package build failed"; }
for d in "$debs_dir"/*.deb; do
    cmp "$d" "$work/again/${d##*/}" || fail "${d##*/} differs between two builds"
done
echo "deb: $(ls "$debs_dir"/*.deb | wc -l) packages, byte-identical in a second build in" \
    "$again_dir (umask 0002, TZ=Pacific/Kiritimati)"
