#!/usr/bin/env bash
# Compares the Debian packages of two architectures: every file a package
# holds at the same path in both must be byte-identical (dpkg refuses to
# co-install "Multi-Arch: same" packages whose shared files differ), and
# the files under the multiarch libdir that are text (the .pc file, the
# CMake package) must be identical once the libdir is spelled the same.
# ELF files are the architecture's own and only listed.  Each package must
# hold the same paths in both, libdir apart.
# Usage: same_across_architectures.sh DEBS_A DEBS_B
set -euo pipefail
a=$1 b=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kravn-arch-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail=0
problem() { echo "same_across_architectures: $*" >&2; fail=1; }

# Unpacks every package of DIR into $work/SIDE/PACKAGE; prints its
# architecture's multiarch triplet.
unpack() { # dir side
    local deb pkg arch=""
    for deb in "$1"/*.deb; do
        [[ $deb == *-dbgsym_* || $deb == *.ddeb ]] && continue
        pkg=$(dpkg-deb -f "$deb" Package)
        mkdir -p "$work/$2"
        dpkg-deb -x "$deb" "$work/$2/$pkg"
        local a
        a=$(dpkg-deb -f "$deb" Architecture)
        [[ $a == all ]] || arch=$a
    done
    [[ -n $arch ]] || { echo "no architecture-dependent package in $1" >&2; exit 1; }
    dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null
}

ta=$(unpack "$a" a)
tb=$(unpack "$b" b)
[[ $ta != "$tb" ]] || { echo "both sides are $ta" >&2; exit 1; }

# The package's paths with the triplet spelled TRIPLET.
paths() { # side package triplet
    (cd "$work/$1/$2" && find . \( -type f -o -type l \) | sed "s|/$3/|/TRIPLET/|g; s|/$3\$|/TRIPLET|" | sort)
}

identical=0 normalised=0 elf=0
for dir in "$work"/a/*; do
    pkg=${dir##*/}
    if [[ ! -d $work/b/$pkg ]]; then
        problem "$pkg: only in $a"
        continue
    fi
    if ! diff <(paths a "$pkg" "$ta") <(paths b "$pkg" "$tb") >"$work/paths.diff"; then
        problem "$pkg: the two hold different paths:"$'\n'"$(cat "$work/paths.diff")"
    fi
    while IFS= read -r rel; do
        fa=$work/a/$pkg/${rel//TRIPLET/$ta}
        fb=$work/b/$pkg/${rel//TRIPLET/$tb}
        [[ -e $fa || -L $fa ]] && [[ -e $fb || -L $fb ]] || continue
        if [[ -L $fa ]]; then
            [[ $(readlink "$fa") == "$(readlink "$fb")" ]] || problem "$pkg: $rel: the links differ"
            identical=$((identical + 1))
        elif [[ $(od -An -N4 -tx1 "$fa") == " 7f 45 4c 46" ]]; then
            elf=$((elf + 1))
        elif [[ $rel == */TRIPLET/* ]]; then
            cmp -s <(sed "s|$ta|TRIPLET|g" "$fa") <(sed "s|$tb|TRIPLET|g" "$fb") ||
                problem "$pkg: $rel differs beyond its libdir:"$'\n'"$(diff <(sed "s|$ta|TRIPLET|g" "$fa") <(sed "s|$tb|TRIPLET|g" "$fb") || true)"
            normalised=$((normalised + 1))
        else
            cmp -s "$fa" "$fb" || problem "$pkg: $rel differs ($(cmp "$fa" "$fb" 2>&1 | head -1))"
            identical=$((identical + 1))
        fi
    done < <(paths a "$pkg" "$ta")
done
for dir in "$work"/b/*; do
    [[ -d $work/a/${dir##*/} ]] || problem "${dir##*/}: only in $b"
done
echo "same_across_architectures: $ta and $tb: $identical shared files identical, $normalised libdir files identical but for the libdir, $elf ELF files of their own"
exit $fail
