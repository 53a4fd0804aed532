# shellcheck shell=bash
# The clean chroot of the package tests, sourced by chroot_build_test.sh
# (the packages built in it as an ordinary user) and chroot_test.sh (the
# packages installed in it as a user gets them).
#
# One chroot serves both: a buildd chroot of the build machine's release
# (Essential, build-essential, apt) with the Build-Depends and what the
# installed-package checks use, so that neither downloads anything after it
# is made.  It comes from mmdebstrap (only Debian's registry is reached)
# and its tarball is kept in CACHE, keyed by release, variant, package
# list and architecture.

chroot_release=$(. /etc/os-release && echo "$VERSION_CODENAME")
# The Build-Depends, read from debian/control so that the chroot never
# lags behind them: names only (versions, architecture qualifiers and
# build profiles dropped; debhelper-compat is debhelper's).
chroot_build_depends() { # control
    awk '/^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, "") }
         on && /^[^ \t]/ && !/^Build-Depends:/ { on = 0 }
         on { print }' "$1" |
        tr ',' '\n' | sed -e 's/[[(<].*//' -e 's/:.*//' -e 's/[[:space:]]//g' |
        sed -e '/^$/d' -e 's/^debhelper-compat$/debhelper/' | sort -u | paste -sd, -
}
# With them, what the checks and the autopkgtest tests use (man-db,
# systemd, pkgconf, cmake, make, gcc, g++; apt-utils is autopkgtest's, for
# the archive it makes of the packages under test).
chroot_include=$(chroot_build_depends "$(dirname "${BASH_SOURCE[0]}")/../../debian/control"),man-db,systemd,apt-utils

# Needs root and mount namespaces: exits 77 (skipped) without.
chroot_needs_root() { # name
    if [[ $(id -u) -ne 0 ]] || ! unshare --mount true 2>/dev/null; then
        echo "$1: needs root and mount namespaces; skipped"
        exit 77
    fi
    command -v mmdebstrap >/dev/null || { echo "$1: needs mmdebstrap" >&2; exit 1; }
}

step_start=0
step() { step_start=$EPOCHREALTIME; printf '%s: %s ...\n' "${chroot_name:-chroot}" "$*"; }
done_step() {
    awk -v n="${chroot_name:-chroot}" -v a="$step_start" -v b="$EPOCHREALTIME" \
        'BEGIN { printf "%s:   done in %.1f s\n", n, b - a }'
}

# Prints the tarball's path, made first when missing.  Two tests may ask at
# once: the first makes it under a lock, the other waits for it.
chroot_tarball() { # cache
    local cache=$1 key tarball
    key=$(printf '%s buildd %s %s' "$chroot_release" "$chroot_include" \
        "$(dpkg-architecture -qDEB_HOST_ARCH)" | sha256sum | cut -c1-16)
    tarball=$cache/$chroot_release-$key.tar
    mkdir -p "$cache"
    (
        flock 9
        if [[ ! -s $tarball ]]; then
            step "mmdebstrap --variant=buildd $chroot_release into $tarball" >&2
            mmdebstrap --quiet --format=tar --variant=buildd --include="$chroot_include" \
                "$chroot_release" "$tarball.part" >&2
            mv "$tarball.part" "$tarball"
            done_step >&2
        fi
    ) 9>"$cache/.lock"
    echo "$tarball"
}

chroot_unpack() { # tarball root
    step "unpack the chroot"
    mkdir "$2"
    tar -C "$2" -xf "$1"
    done_step
}

# Runs a script in the chroot as root, with /dev and /proc in a mount
# namespace of its own, so nothing stays mounted.
in_chroot() { # root script
    unshare --mount --propagation private bash -c '
        set -e
        mount --rbind /dev "$1/dev"
        mount -t proc proc "$1/proc"
        exec chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
            LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive /bin/bash -euo pipefail -c "$2"' \
        in_chroot "$1" "$2"
}
