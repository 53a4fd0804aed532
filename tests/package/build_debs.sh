#!/usr/bin/env bash
# Builds the source and binary packages with dpkg-buildpackage in a fresh
# copy of the source tree (dpkg-buildpackage writes into the tree and puts
# the packages next to it) and collects the .deb, .dsc, source tarballs,
# .buildinfo and .changes files in OUT.  A checkout copies the files git
# knows; any other tree all but build/.  The upstream tarball is made from
# the copy without debian/, the same bytes for the same tree.
# The build runs in WORK (default OUT/src), which is emptied first.
# Usage: build_debs.sh SOURCE OUT [DEB_BUILD_OPTIONS [WORK]]
set -euo pipefail
source=$(cd "$1" && pwd) out=$2 options=${3-nocheck}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=${4:-$out/src}
rm -rf "$work" "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes "$out"/*.dsc "$out"/*.tar.*
mkdir -p "$work/varidararevive"
if git -C "$source" rev-parse --show-toplevel >/dev/null 2>&1; then
    git -C "$source" ls-files -z --cached --others --exclude-standard |
        grep -zv '^build/' | (cd "$source" && xargs -0 cp --parents -a -t "$work/varidararevive")
else
    tar -C "$source" --exclude=./build -cf - . | tar -C "$work/varidararevive" -xf -
fi
tree=$work/varidararevive
upstream=$(cd "$tree" && dpkg-parsechangelog -SVersion | sed -E 's/^[0-9]+://; s/-[^-]*$//')
epoch=$(cd "$tree" && dpkg-parsechangelog -STimestamp)
tar -C "$work" --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
    --mode=go-w,a+rX --exclude=varidararevive/debian -cf - varidararevive |
    xz -6 -T1 >"$work/varidararevive_$upstream.orig.tar.xz"
jobs=$(nproc)
((jobs > 4)) && jobs=4
(cd "$tree" && DEB_BUILD_OPTIONS="$options parallel=$jobs" dpkg-buildpackage -us -uc)
mv "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$work"/*.dsc "$work"/*.tar.* "$out/"
rm -rf "$work"
ls "$out"/*.deb
