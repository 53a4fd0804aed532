#!/usr/bin/env bash
# The packages in the clean chroot (chroot_lib.sh), as a user gets them:
# apt install, the autopkgtest tests of debian/tests run by autopkgtest
# itself (its chroot backend), pkg-config, man 3, systemd-analyze verify on
# the units; the timer installed disabled, enabled by the operator, kept
# enabled over the binNMU's packages (chroot_build_test.sh's, installed
# over the plain ones) and its link gone after apt purge, a reinstall
# disabled; apt remove leaves of ours only what dh_installsystemd's postrm
# needs for a purge, apt purge leaves nothing.  Each step is timed.
# Usage: chroot_test.sh SOURCE DEBS BINNMU_DEBS CACHE
set -euo pipefail
source=$(cd "$1" && pwd) debs_dir=$(cd "$2" && pwd) binnmu_dir=$(cd "$3" && pwd) cache=$4
here=$(cd "$(dirname "$0")" && pwd)
chroot_name=chroot
# shellcheck source=chroot_lib.sh
. "$here/chroot_lib.sh"
fail() { echo "chroot: $*" >&2; exit 1; }
chroot_needs_root chroot

tarball=$(chroot_tarball "$cache")
work=$(mktemp -d "${TMPDIR:-/tmp}/kravn-chroot-XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
chroot_unpack "$tarball" "$root"
run() { in_chroot "$root" "$1"; }

# The packages and what the autopkgtest tests read from the source tree.
version=$(cd "$source" && dpkg-parsechangelog -SVersion)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
packages=(libvaridararevive1 libkravnbase1 libvaridararevive-dev kravncat)
mkdir -p "$root/debs" "$root/binnmu" "$root/src/tests"
for p in "${packages[@]}"; do
    cp "$debs_dir/${p}_${version}_$arch.deb" "$root/debs/"
    cp "$binnmu_dir/${p}_${version}+b1_$arch.deb" "$root/binnmu/"
done
cp -a "$source/debian" "$root/src/"
cp -a "$source/tests/package" "$root/src/tests/"

step "apt install ./*.deb"
run 'cd /debs && apt install -y -q ./*.deb >/tmp/install.log 2>&1 ||
    { cat /tmp/install.log; exit 1; }
    dpkg-query -W -f="\${Package} \${Version} \${db:Status-Abbrev}\n" '"${packages[*]}"
done_step

# autopkgtest's chroot backend runs the commands in the chroot through
# chroot(8); /dev and /proc are mounted for it in a namespace of its own.
step "autopkgtest (debian/tests/control) with its chroot backend"
if ! command -v autopkgtest >/dev/null; then
    fail "needs autopkgtest (apt-get install autopkgtest)"
fi
unshare --mount --propagation private bash -c '
    set -e
    mount --rbind /dev "$1/dev"
    mount -t proc proc "$1/proc"
    autopkgtest --output-dir "$2/autopkgtest" "$1"/debs/*.deb "$1/src" -- chroot "$1"' \
    autopkgtest "$root" "$work" >"$debs_dir/autopkgtest.log" 2>&1 ||
    { tail -40 "$debs_dir/autopkgtest.log" >&2; fail "autopkgtest failed; log: $debs_dir/autopkgtest.log"; }
sed 's/^/chroot: autopkgtest: /' "$work/autopkgtest/summary"
done_step

step "pkg-config, man 3 db_startBackup, systemd-analyze verify"
flags=$(run 'pkg-config --cflags --libs varidarareviVE')
flags=${flags% }
echo "chroot: pkg-config --cflags --libs varidarareviVE: $flags"
[[ $flags == "-lvaridarareviVE -lkravnbase" ]] || fail "pkg-config gives '$flags'"
page=$(run 'MANWIDTH=80 man 3 db_startBackup 2>&1')
grep -q 'db_startBackup' <<<"$page" && grep -q 'varidarareviVE - catalog backup' <<<"$page" ||
    fail "man 3 db_startBackup: $page"
echo "chroot: man 3 db_startBackup opens varidarareviVE(3)"
run 'SYSTEMD_LOG_LEVEL=notice systemd-analyze verify \
    /lib/systemd/system/kravncat-verify.service /lib/systemd/system/kravncat-verify.timer' ||
    fail "systemd-analyze verify rejects the units"
echo "chroot: systemd-analyze verify: the units are clean"
done_step

timer=kravncat-verify.timer
link=/etc/systemd/system/timers.target.wants/$timer
enabled() { run "systemctl is-enabled $timer || true"; }
step "the timer: disabled, enabled, kept over the binNMU, purged"
[[ $(enabled) == disabled ]] || fail "installed, the timer is $(enabled)"
run "systemctl enable $timer 2>/dev/null; [[ -L $link ]]" || fail "systemctl enable made no $link"
run 'cd /binnmu && apt install -y -q ./*.deb >/tmp/binnmu.log 2>&1 || { cat /tmp/binnmu.log; exit 1; }'
got=$(run "dpkg-query -W -f='\${Version} ' ${packages[*]}")
[[ $got == "$(printf "$version+b1 %.0s" "${packages[@]}")" ]] || fail "after the binNMU: $got"
echo "chroot: the binNMU's packages ($version+b1) installed over $version"
[[ $(enabled) == enabled ]] || fail "over the binNMU, the timer is $(enabled)"
run "apt-get purge -y -q ${packages[*]} >/dev/null"
run "[[ ! -e $link && ! -L $link ]]" || fail "apt purge leaves $link"
run 'cd /debs && apt install -y -q ./*.deb >/dev/null 2>&1'
[[ $(enabled) == disabled ]] || fail "reinstalled after a purge, the timer is $(enabled)"
echo "chroot: installed disabled, enabled kept over an upgrade, no link after purge, reinstalled disabled"
done_step

# Every file the packages installed (directories others share excluded).
files=$(run "dpkg -L ${packages[*]} | sort -u | while read -r f; do [[ -d \$f ]] || echo \"\$f\"; done")
[[ -n $files ]] || fail "no files listed"

left_over() { # what must be gone
    run "while read -r f; do [[ -e \$f || -L \$f ]] && echo \"file \$f\"; done <<'LIST'
$files
LIST
        true"
}

# A package with a postrm stays in state rc after remove until its purge
# has run it: of ours only kravncat (dh_installsystemd's purge of the
# enable links), with dpkg's record of it and that script, and nothing of
# its files.
step "apt remove"
run "apt-get remove -y -q ${packages[*]} >/dev/null"
rc_state=$(run "dpkg -l | awk '\$1 == \"rc\" {print \$2}'")
[[ $rc_state == kravncat ]] || fail "apt remove leaves in state rc: '$rc_state' (only kravncat expected)"
kept=$(run "ls /var/lib/dpkg/info/kravncat.* 2>/dev/null | grep -vxE '/var/lib/dpkg/info/kravncat\.(postrm|list)' || true")
[[ -z $kept ]] || fail "apt remove keeps of kravncat more than its postrm: $kept"
left=$(left_over)
[[ -z $left ]] || fail "apt remove leaves: $left"
done_step

step "dpkg --purge after remove; apt install again, apt purge"
run "dpkg --purge kravncat >/dev/null"
run 'cd /debs && apt install -y -q ./*.deb >/dev/null 2>&1'
run "apt-get purge -y -q ${packages[*]} >/dev/null"
left=$(left_over)
[[ -z $left ]] || fail "apt purge leaves: $left"
left=$(run "dpkg-query -W -f='\${db:Status-Abbrev} \${Package}\n' ${packages[*]} 2>/dev/null | grep -v '^un ' || true")
[[ -z $left ]] || fail "apt purge leaves: $left"
run "! ls -d /usr/share/doc/libvaridararevive* /usr/share/doc/libkravnbase* /usr/share/doc/kravncat /var/lib/dpkg/info/kravncat* /var/lib/dpkg/info/lib*varidararevive* /var/lib/dpkg/info/libkravnbase* /var/lib/systemd/deb-systemd-helper-enabled/*kravncat* 2>/dev/null" ||
    fail "apt purge leaves dpkg, doc or deb-systemd-helper files"
done_step
echo "chroot: installed, tested, upgraded to a binNMU, removed and purged cleanly in $chroot_release"
