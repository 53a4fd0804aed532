#!/bin/bash
# Completes a table of kravncat command lines with the bash completion
# script and compares the words offered.
# Usage: completion_test.sh SCRIPT
set -u
source "$1" || exit 1

complete_line()
{
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _kravncat_module
    echo "${COMPREPLY[*]}"
}

failures=0
expect()
{
    local want=$1
    shift
    local got
    got=$(complete_line "$@")
    if [[ $got != "$want" ]]; then
        echo "kravncat $*: got '$got', wanted '$want'"
        failures=$((failures + 1))
    fi
}

expect "start-backup image-list check-large classify idirstruct verify locks lock image-lock backup verify-archive restore version sample help" kravncat ""
expect "verify verify-archive version" kravncat ver
expect "zstd" kravncat backup --compress z
expect "gzip" kravncat backup -o x --compress g
expect "locks lock" kravncat loc
expect "--help --version -V -v --verbose -q --quiet" kravncat -
expect "--time" kravncat start-backup --ti
expect "-n --nonblock -w --wait -0 --null --json -v --verbose -q --quiet -h --help" kravncat image-list -
expect "-n --nonblock -w --wait --json -v --verbose -q --quiet -h --help" kravncat verify -
expect "--json --watch --verbose --quiet --help" kravncat locks --
expect "image-list image-lock" kravncat -v image-l
expect "--nonblock" kravncat lock --nonb
expect "--shared" kravncat image-lock -x --sh
expect "" kravncat start-backup --time ""
expect "--conflict-exit-code" kravncat lock -n --con
exit $((failures != 0))
