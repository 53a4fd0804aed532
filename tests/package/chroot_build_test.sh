#!/usr/bin/env bash
# The packages built as Debian's build daemons build them: in the clean
# buildd chroot, as an ordinary user (no root, no fakeroot:
# Rules-Requires-Root: no), with the package build's own tests on, for a
# binNMU (dch --bin-nmu: the version gains +b1 and the upstream part stays
# the header's).  The test run is summed up (passed, skipped and why), and
# the binNMU's packages are left in OUT for chroot_test.sh, which installs
# them over the plain ones.
# Usage: chroot_build_test.sh SOURCE OUT CACHE
set -euo pipefail
source=$(cd "$1" && pwd) out=$2 cache=$3
here=$(cd "$(dirname "$0")" && pwd)
chroot_name=chroot-build
# shellcheck source=chroot_lib.sh
. "$here/chroot_lib.sh"
fail() { echo "chroot-build: $*" >&2; exit 1; }
chroot_needs_root chroot-build
command -v dch >/dev/null || fail "needs dch (apt-get install devscripts)"
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes "$out"/build.log

tarball=$(chroot_tarball "$cache")
work=$(mktemp -d "${TMPDIR:-/tmp}/kravn-chroot-build-XXXXXX")
cleanup() { step "remove the chroot"; rm -rf "$work"; done_step; }
trap cleanup EXIT
root=$work/root
chroot_unpack "$tarball" "$root"

step "the source tree for the builder, with a binNMU entry"
# The builder: an ordinary user of its own, as a build daemon's is.
uid=1000
echo "builder:x:$uid:$uid:package builder:/build:/bin/sh" >>"$root/etc/passwd"
echo "builder:x:$uid:" >>"$root/etc/group"
tree=$root/build/varidararevive
mkdir -p "$tree"
if git -C "$source" rev-parse --show-toplevel >/dev/null 2>&1; then
    git -C "$source" ls-files -z --cached --others --exclude-standard |
        grep -zv '^build/' | (cd "$source" && xargs -0 cp --parents -a -t "$tree")
else
    tar -C "$source" --exclude=./build -cf - . | tar -C "$tree" -xf -
fi
(cd "$tree" && DEBFULLNAME="package builder" DEBEMAIL=builder@localhost \
    dch --bin-nmu --force-distribution --distribution "$chroot_release" \
    "Rebuild in a clean $chroot_release buildd chroot." >/dev/null 2>&1) ||
    fail "dch --bin-nmu failed"
version=$(cd "$tree" && dpkg-parsechangelog -SVersion)
[[ $version == *+b1 ]] || fail "dch --bin-nmu gave version $version"
chown -R "$uid:$uid" "$root/build"
done_step

step "dpkg-buildpackage -us -uc -b as an ordinary user ($version, tests on)"
jobs=$(nproc)
((jobs > 6)) && jobs=6
rc=0
in_chroot "$root" "cd /build/varidararevive &&
    setpriv --reuid=$uid --regid=$uid --clear-groups env HOME=/build TMPDIR=/tmp \
        DEB_BUILD_OPTIONS=parallel=$jobs dpkg-buildpackage -us -uc -b" >"$out/build.log" 2>&1 || rc=$?
done_step
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$out/build.log" || true)
if [[ $rc -ne 0 ]]; then
    tail -60 "$out/build.log" >&2
    fail "the build as an ordinary user failed ($rc); log: $out/build.log"
fi
[[ -n $summary ]] || fail "the build ran no tests; log: $out/build.log"
echo "chroot-build: $summary"
# Each skipped test and the reason it gave.
grep -E '^\s*[0-9]+ - .* \(Skipped\)$' "$out/build.log" | sed -E 's/^\s*[0-9]+ - /chroot-build: skipped: /; s/ +# GetParam.*//; s/ \(Skipped\)$//' || true
grep -E '^[0-9]+: .*\.cpp:[0-9]+: Skipped$' -A1 "$out/build.log" | grep -vE ': Skipped$|^--$' |
    sed -E 's/^[0-9]+: //' | sort | uniq -c | sed -E 's/^ *([0-9]+) /chroot-build: \1 skipped: /' || true

mv "$root"/build/*.deb "$root"/build/*.buildinfo "$root"/build/*.changes "$out/"
for d in "$out"/*.deb; do
    [[ $(dpkg-deb --field "$d" Version) == "$version" ]] || fail "${d##*/} is not version $version"
done
echo "chroot-build: $(ls "$out"/*.deb | wc -l) packages of $version built as uid $uid in $chroot_release"
