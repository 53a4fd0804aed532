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

# Waits until `locks` shows PATTERN for the image, at most 120 s by the
# clock (a `locks` run on a busy machine takes a while); when the bound runs
# out, says what it waited for and goes on, so the demo never hangs (a file
# system whose locks the tool cannot place shows none).
wait_for_locks() {
    what=$1
    pattern=$2
    until_time=$(($(date +%s) + 120))
    until "$kravncat" locks $image | grep -q -- "$pattern"; do
        if [ "$(date +%s)" -ge "$until_time" ]; then
            echo "(gave up after 120 s waiting for kravncat locks to show $what)"
            return 1
        fi
        sleep 0.1
    done
}

# A writer's command that holds the image until the demo lets it go (it
# creates $release), at most 300 s: the demo goes on when it has seen what
# it shows, however long that takes on a busy machine, and never hangs.
release=$root/../release
hold='n=3000; until [ -e "$0" ] || [ $n -le 0 ]; do n=$((n - 1)); sleep 0.1; done'
hold_image() {
    rm -f "$release"
    step image-lock -x $image -- sh -c "'$hold'" "$release" "&"
    "$kravncat" image-lock -x $image -- sh -c "$hold" "$release" &
    writer=$!
}
let_go() {
    echo
    echo "\$ touch $release"
    touch "$release"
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
echo "A writer holds the image until we let it go; a reader asks for its files"
echo "meanwhile (IMAGE_LOCK_TRY_COUNT = 0 in $conf: readers wait without limit)."
hold_image
wait_for_locks "the writer" WRITE
start=$(date +%s)

reader_out=$root/../reader.out
step image-list $image "&"
"$kravncat" image-list $image >"$reader_out" 2>&1 &
reader=$!
wait_for_locks "the waiting reader" '-> waits'

step locks
"$kravncat" locks

let_go
wait "$reader"
status=$?
echo
echo "The reader got the list when the writer let go, $(($(date +%s) - start)) s after it took the lock (exit status $status):"
cat "$reader_out"
rm -f "$reader_out"
wait "$writer"

echo
echo "A catalog backup while a writer holds the image: the backup reads each"
echo "image under its read lock, so it waits for the writer, then archives the"
echo "image whole."
archive=$root/../catalog.tar.zst
restored=$root/../restored
backup_out=$root/../backup.out
rm -rf "$archive" "$restored"
hold_image
wait_for_locks "the writer" WRITE
step backup --time "$time" -o "$archive" "&"
TZ=UTC0 "$kravncat" backup --time "$time" -o "$archive" >"$backup_out" 2>&1 &
backup=$!
wait_for_locks "the waiting backup" '-> waits'
let_go
wait "$backup"
status=$?
cat "$backup_out"
rm -f "$backup_out"
echo "(exit status $status: the sample's broken header is left out and named; the rest is archived)"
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
