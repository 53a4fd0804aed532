#!/bin/sh
# The library's main job on the sample installation, as an operator sees
# it: the include list of a catalog backup, verify, one image's files, a
# writer's lock that a reader waits for and then gets, and a catalog backup
# that waits for a writer, checked and restored.
#
# Usage: demo.sh KRAVNCAT ROOT TIME
#   KRAVNCAT  a kravncat built for the installation root ROOT
#   ROOT      the sample installation, made afresh (it is removed first)
#   TIME      the backup time, seconds since the epoch (read in UTC)
set -u
kravncat=$1
root=$2
time=$3
image="c1 pol_1234567890_FULL.f"

# Waits at most 10 s for `locks` to show PATTERN for the image; when the
# bound runs out, says what it waited for and goes on, so the demo never
# hangs (a file system whose locks the tool cannot place shows none).
wait_for_locks() {
    what=$1
    pattern=$2
    tries=100
    until "$kravncat" locks $image | grep -q -- "$pattern"; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then
            echo "(gave up after 10 s waiting for kravncat locks to show $what)"
            return 1
        fi
        sleep 0.1
    done
}

rule() { echo "------------------------------------------------------------------------"; }
step() { echo; echo "\$ kravncat $*"; }

rm -rf "$root"
"$kravncat" sample "$root" >/dev/null || exit 1

rule
echo "sample installation: $root"
rule

step start-backup --time "$time"
TZ=UTC0 "$kravncat" start-backup --time "$time" 2>&1

step verify
"$kravncat" verify 2>&1
echo "(exit status $?: the sample's broken header is found)"

step image-list $image
"$kravncat" image-list $image 2>&1

# The reader waits in the kernel, where locks can see it, when the policy
# is a wait without limit.
conf=$root/quillmere/master.conf
echo "IMAGE_LOCK_TRY_COUNT = 0" >"$conf"
echo
echo "A writer holds the image for 3 seconds; a reader asks for its files meanwhile"
echo "(IMAGE_LOCK_TRY_COUNT = 0 in $conf: readers wait without limit)."
step image-lock -x $image -- sleep 3 "&"
"$kravncat" image-lock -x $image -- sleep 3 &
writer=$!
wait_for_locks "the writer" WRITE
start=$(date +%s)

reader_out=$root/../reader.out
step image-list $image "&"
"$kravncat" image-list $image >"$reader_out" 2>&1 &
reader=$!
wait_for_locks "the waiting reader" '-> waits'

step locks
"$kravncat" locks

wait "$reader"
status=$?
echo
echo "The reader got the list when the writer let go, $(($(date +%s) - start)) s after it took the lock (exit status $status):"
cat "$reader_out"
rm -f "$reader_out"
wait "$writer"

echo
echo "A catalog backup while a writer holds the image for 2 seconds: the backup"
echo "reads each image under its read lock, so it waits for the writer, then"
echo "archives the image whole."
archive=$root/../catalog.tar.zst
restored=$root/../restored
rm -rf "$archive" "$restored"
step image-lock -x $image -- sleep 2 "&"
"$kravncat" image-lock -x $image -- sleep 2 &
writer=$!
wait_for_locks "the writer" WRITE
step backup --time "$time" -o "$archive"
TZ=UTC0 "$kravncat" backup --time "$time" -o "$archive" 2>&1
echo "(exit status $?: the sample's broken header is left out and named; the rest is archived)"
wait "$writer"

step verify-archive "$archive"
"$kravncat" verify-archive "$archive" 2>&1
echo "(exit status $?)"

step restore "$archive" "$restored"
"$kravncat" restore "$archive" "$restored" 2>&1
echo "(exit status $?)"

echo
echo "\$ diff -r -x .lck $root/quillmere/db/images $restored$root/quillmere/db/images"
diff -r -x .lck "$root/quillmere/db/images" "$restored$root/quillmere/db/images"
echo "(only the files left out with the broken header differ)"
rule
