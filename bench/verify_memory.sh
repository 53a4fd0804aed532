#!/bin/sh
# Peak memory and time of `kravncat verify` as the catalog grows: it must
# stay flat, since verify keeps one image's list and the totals, never the
# walk.  Builds scratch catalogs of 1,000, 10,000 and 100,000 images (four
# clients in structure 2, every tenth header with a catstore list file and
# a compressed entry) and prints one line per size.
#
# Usage: bench/verify_memory.sh [KRAVNCAT-SANDBOX [SIZES...]]
#   (default: build/dev/tools/kravncat-sandbox 1000 10000 100000)
set -eu
tool=$(realpath "${1:-build/dev/tools/kravncat-sandbox}")
[ $# -gt 0 ] && shift
sizes=${*:-1000 10000 100000}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kravn-verify-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

make_catalog() # DIR N
{
    python3 - "$1" "$2" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
db = os.path.join(root, "quillmere", "db")
os.makedirs(db)
open(os.path.join(db, "IDIRSTRUCT"), "w").write("2\n")
for i in range(n):
    client = "c%d" % (i % 4)
    ts = 1200000000 + i * 97
    name = "pol_%d_FULL.f" % ts
    d = os.path.join(db, "images", client, "%s000000" % str(ts)[:4])
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, name), "w").write("header %d\n" % i)
    if i % 10 == 0:
        cs = os.path.join(d, "catstore")
        os.makedirs(cs, exist_ok=True)
        open(os.path.join(cs, name + "-list"), "w").write("/catstore/%s_files\n" % name[:-2])
        open(os.path.join(cs, name[:-2] + "_files.Z"), "w").write("files\n")
PY
}

printf '%8s  %10s  %8s  %s\n' images "peak KiB" seconds summary
for n in $sizes; do
    dir=$scratch/$n
    make_catalog "$dir" "$n"
    cd "$dir"
    # GNU time's %M: the largest resident set of the process, in KiB.
    /usr/bin/time -f '%M %e' -o "$scratch/time" "$tool" verify >"$scratch/out" 2>/dev/null || true
    cd - >/dev/null
    read -r peak secs <"$scratch/time"
    printf '%8s  %10s  %8s  %s\n' "$n" "$peak" "$secs" "$(tail -n 1 "$scratch/out")"
    rm -rf "$dir"
done
