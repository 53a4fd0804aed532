#!/usr/bin/env bash
# The packages in a clean chroot of the build machine's release, as a user
# gets them: apt install, the autopkgtest tests of debian/tests against the
# installed packages, pkg-config, man 3, systemd-analyze verify on the
# units; apt remove leaves no package in state rc and no file of ours;
# apt purge leaves nothing.  Each step is timed.
#
# The chroot comes from mmdebstrap (only Debian's registry is reached) and
# its tarball is kept in CACHE, keyed by release and package list, so later
# runs start from it without the network.  Needs root (mounts in a private
# mount namespace); exits 77 (skipped) without.
# Usage: chroot_test.sh SOURCE DEBS CACHE
set -euo pipefail
source=$(cd "$1" && pwd) debs_dir=$(cd "$2" && pwd)
mkdir -p "$3"
cache=$(cd "$3" && pwd)
fail() { echo "chroot: $*" >&2; exit 1; }
if [[ $(id -u) -ne 0 ]] || ! unshare --mount true 2>/dev/null; then
    echo "chroot: needs root and mount namespaces; skipped"
    exit 77
fi
command -v mmdebstrap >/dev/null || fail "needs mmdebstrap (apt-get install mmdebstrap)"

release=$(. /etc/os-release && echo "$VERSION_CODENAME")
# What the autopkgtest tests and the checks use, and the packages' own
# dependencies, so that installing ours needs no download.
include=man-db,systemd,pkgconf,gcc,g++,cmake,make,libc6-dev,libstdc++6,libgcc-s1
key=$(printf '%s %s %s' "$release" "$include" "$(dpkg-architecture -qDEB_HOST_ARCH)" | sha256sum | cut -c1-16)
tarball=$cache/$release-$key.tar
step_start=0
step() { step_start=$EPOCHREALTIME; printf 'chroot: %s ...\n' "$*"; }
done_step() { awk -v a="$step_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "chroot:   done in %.1f s\n", b - a }'; }

mkdir -p "$cache"
if [[ ! -s $tarball ]]; then
    step "mmdebstrap $release into $tarball"
    mmdebstrap --quiet --format=tar --variant=apt --include="$include" "$release" "$tarball.part"
    mv "$tarball.part" "$tarball"
    done_step
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kravn-chroot-XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
step "unpack the chroot"
mkdir "$root"
tar -C "$root" -xf "$tarball"
done_step

# The packages and what the autopkgtest tests read from the source tree.
version=$(cd "$source" && dpkg-parsechangelog -SVersion)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
packages=(libvaridararevive1 libkravnbase1 libvaridararevive-dev kravncat)
mkdir -p "$root/debs" "$root/src/tests"
for p in "${packages[@]}"; do cp "$debs_dir/${p}_${version}_$arch.deb" "$root/debs/"; done
cp -a "$source/debian" "$root/src/"
cp -a "$source/tests/package" "$root/src/tests/"

# Runs a script in the chroot, with /dev and /proc in a mount namespace
# of its own, so nothing stays mounted.
in_chroot() { # script
    unshare --mount --propagation private bash -c '
        set -e
        mount --rbind /dev "$1/dev"
        mount -t proc proc "$1/proc"
        exec chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
            LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive /bin/bash -euo pipefail -c "$2"' \
        in_chroot "$root" "$1"
}

step "apt install ./*.deb"
in_chroot 'cd /debs && apt install -y -q ./*.deb >/tmp/install.log 2>&1 ||
    { cat /tmp/install.log; exit 1; }
    dpkg-query -W -f="\${Package} \${Version} \${db:Status-Abbrev}\n" '"${packages[*]}"
done_step

step "the autopkgtest tests (debian/tests/control)"
tests=$(sed -n 's/^Tests: *//p' "$source/debian/tests/control")
for t in $tests; do
    echo "chroot: test $t"
    in_chroot "cd /src && export AUTOPKGTEST_TMP=\$(mktemp -d) && debian/tests/$t" ||
        fail "autopkgtest test $t failed"
done
done_step

step "pkg-config, man 3 db_startBackup, systemd-analyze verify"
flags=$(in_chroot 'pkg-config --cflags --libs varidarareviVE')
flags=${flags% }
echo "chroot: pkg-config --cflags --libs varidarareviVE: $flags"
[[ $flags == "-lvaridarareviVE -lkravnbase" ]] || fail "pkg-config gives '$flags'"
page=$(in_chroot 'MANWIDTH=80 man 3 db_startBackup 2>&1')
grep -q 'db_startBackup' <<<"$page" && grep -q 'varidarareviVE - catalog backup' <<<"$page" ||
    fail "man 3 db_startBackup: $page"
echo "chroot: man 3 db_startBackup opens varidarareviVE(3)"
in_chroot 'SYSTEMD_LOG_LEVEL=notice systemd-analyze verify \
    /lib/systemd/system/kravncat-verify.service /lib/systemd/system/kravncat-verify.timer' ||
    fail "systemd-analyze verify rejects the units"
echo "chroot: systemd-analyze verify: the units are clean"
done_step

# Every file the packages installed (directories others share excluded).
files=$(in_chroot "dpkg -L ${packages[*]} | sort -u | while read -r f; do [[ -d \$f ]] || echo \"\$f\"; done")
[[ -n $files ]] || fail "no files listed"

left_over() { # what must be gone
    in_chroot "dpkg-query -W -f='\${db:Status-Abbrev} \${Package}\n' ${packages[*]} 2>/dev/null | grep -v '^un ' || true
        while read -r f; do [[ -e \$f || -L \$f ]] && echo \"file \$f\"; done <<'LIST'
$files
LIST
        true"
}

step "apt remove"
in_chroot "apt-get remove -y -q ${packages[*]} >/dev/null"
rc_state=$(in_chroot "dpkg -l | awk '\$1 == \"rc\" {print \$2}'")
[[ -z $rc_state ]] || fail "apt remove leaves in state rc: $rc_state"
left=$(left_over)
[[ -z $left ]] || fail "apt remove leaves: $left"
done_step

step "apt install again, apt purge"
in_chroot 'cd /debs && apt install -y -q ./*.deb >/dev/null 2>&1'
in_chroot "apt-get purge -y -q ${packages[*]} >/dev/null"
left=$(left_over)
[[ -z $left ]] || fail "apt purge leaves: $left"
in_chroot "! ls -d /usr/share/doc/libvaridararevive* /usr/share/doc/libkravnbase* /usr/share/doc/kravncat /var/lib/dpkg/info/kravncat* /var/lib/dpkg/info/lib*varidararevive* /var/lib/dpkg/info/libkravnbase* 2>/dev/null" ||
    fail "apt purge leaves dpkg or doc files"
done_step
echo "chroot: installed, tested, removed and purged cleanly in $release"
