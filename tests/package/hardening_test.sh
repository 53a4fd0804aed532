#!/usr/bin/env bash
# Reads ELF files back and checks the hardening of each: full RELRO
# (GNU_RELRO and BIND_NOW), the stack protector (__stack_chk_fail among
# the imports), a position-independent executable, with --fortify=ON
# fortified C library calls, and with --cet=ON control-flow protection.
#
# Fortify calls the __*_chk form only where it cannot prove a call safe at
# compile time, so a file whose every call is provably safe or has a buffer
# of unknown size imports none; all files are built with the same flags, so
# at least one of them must import one, and the others are named.
# Control-flow protection: the IBT and SHSTK properties, which the linker
# keeps only when every object carries them (the C library's start files
# may not), or else ENDBR64 landing pads in the code.
# Usage: hardening_test.sh [--cet=ON|OFF] [--fortify=ON|OFF] ELF...
set -euo pipefail
cet=OFF fortify=ON
while [[ $# -gt 0 && $1 == --* ]]; do
    case $1 in
    --cet=*) cet=${1#*=} ;;
    --fortify=*) fortify=${1#*=} ;;
    *) echo "hardening: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[[ $# -gt 0 ]] || { echo "usage: hardening_test.sh [--cet=ON|OFF] [--fortify=ON|OFF] ELF..." >&2; exit 2; }

# Functions _FORTIFY_SOURCE replaces by a __*_chk form when it can.
fortifiable='^(memcpy|memmove|mempcpy|memset|stpcpy|stpncpy|strcpy|strncpy|strcat|strncat|sprintf|snprintf|vsprintf|vsnprintf|printf|fprintf|vprintf|vfprintf|dprintf|vdprintf|fgets|fread|read|pread|pread64|readlink|readlinkat|getcwd|realpath|poll|ppoll|recv|recvfrom|wcscpy|wmemcpy|confstr|getgroups|ttyname_r|gethostname|getlogin_r)$'

failed=0
fortified=()
unchecked=()
problem() { echo "hardening: $1: $2" >&2; failed=1; this_failed=1; }

for elf in "$@"; do
    this_failed=0
    [[ -f $elf ]] || { problem "$elf" "no such file"; continue; }
    dyn=$(readelf -dW "$elf")
    grep -qE '\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dyn" ||
        problem "$elf" "no BIND_NOW (link with -z now)"
    segments=$(readelf -lW "$elf")
    grep -q 'GNU_RELRO' <<<"$segments" || problem "$elf" "no GNU_RELRO (link with -z relro)"
    imports=$(nm -D --undefined-only "$elf" | awk '{print $NF}' | sed 's/@.*//')
    grep -qx '__stack_chk_fail' <<<"$imports" || problem "$elf" "no __stack_chk_fail import (stack protector)"
    if grep -qE '^__.*_chk$' <<<"$imports"; then
        fortified+=("$elf")
    else
        plain=$(grep -E "$fortifiable" <<<"$imports" | paste -sd' ' || true)
        [[ -z $plain ]] || unchecked+=("$elf ($plain)")
    fi
    # An executable (no SONAME) must be position-independent.
    if ! grep -q '(SONAME)' <<<"$dyn"; then
        header=$(readelf -hW "$elf")
        grep -q 'Type:.*DYN' <<<"$header" && grep -qE '\(FLAGS_1\).*\bPIE\b' <<<"$dyn" ||
            problem "$elf" "executable is not PIE"
    fi
    if [[ $cet == ON ]]; then
        notes=$(readelf -nW "$elf")
        if ! grep -qE 'x86 feature:.*IBT.*SHSTK' <<<"$notes"; then
            pads=$(objdump -d --no-show-raw-insn "$elf" | grep -cw endbr64 || true)
            [[ $pads -gt 0 ]] || problem "$elf" "no IBT and SHSTK properties and no ENDBR64 (-fcf-protection)"
        fi
    fi
    [[ $this_failed -ne 0 ]] || echo "hardening: $elf: relro, now, stack protector$([[ $cet == ON ]] && echo ", control-flow protection")"
done
if [[ $fortify == ON ]]; then
    if [[ ${#fortified[@]} -eq 0 ]]; then
        problem "$*" "no __*_chk import in any file (-D_FORTIFY_SOURCE)"
    else
        echo "hardening: fortified calls in: ${fortified[*]}"
        for u in "${unchecked[@]}"; do echo "hardening: no call fortify had to check in $u"; done
    fi
fi
exit $failed
