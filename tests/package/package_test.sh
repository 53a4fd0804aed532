#!/usr/bin/env bash
# Installs the project into temporary, non-system prefixes and builds and
# runs a strict-C host (through pkg-config) and a C++ host (through
# find_package) against each, with the distribution's default build flags
# and without LD_LIBRARY_PATH: the installed files must find each other by
# themselves.  Three layouts:
#   default     the build tree under test, libdir "lib"
#   multiarch   a fresh build with libdir "lib/x86_64-linux-gnu" (the
#               Debian layout)
#   absolute    a fresh build with an absolute libdir and includedir
# Usage: package_test.sh BUILD_DIR SOURCE_DIR CC CXX [SANITIZE_FLAGS]
set -euo pipefail
build=$1 source=$2 cc=$3 cxx=$4 extra=${5:-}
hosts=$source/tests/package
work=$(mktemp -d "${TMPDIR:-/tmp}/kravn-pkg-XXXXXX")
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH LD_RUN_PATH

fail() { echo "package: $*" >&2; exit 1; }

cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags=$(dpkg-buildflags --get CFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
# --as-needed, as some distributions link by default: the C host then needs
# only the catalog library, and the base layer is found through the
# library's own run path.
ldflags="$(dpkg-buildflags --get LDFLAGS) -Wl,--as-needed"

# Every run path of an installed binary is $ORIGIN-relative (or the
# absolute libdir given at configure time), never the build tree.
check_run_paths() { # prefix allowed-absolute-libdir
    local f line path
    while IFS= read -r f; do
        file -b "$f" | grep -q '^ELF' || continue
        line=$(readelf -d "$f" | grep -E '\((RPATH|RUNPATH)\)' || true)
        [[ -z $line ]] && continue
        path=${line##*[}
        path=${path%]}
        local entry
        IFS=: read -ra entries <<<"$path"
        for entry in "${entries[@]}"; do
            [[ $entry == '$ORIGIN'* || ( -n $2 && $entry == "$2" ) ]] ||
                fail "$f has run path entry '$entry'"
        done
    done < <(find "$1" -type f)
}

# The systemd units name the program of the install they came with (the
# prefix of that cmake --install, not the configure-time one), the catalog
# condition is the service's alone, a week of busy images is a success,
# and systemd-analyze accepts them where it can run.
analyze_why=""
if ! command -v systemd-analyze >/dev/null; then
    analyze_why="no systemd-analyze"
else
    printf '[Service]\nType=oneshot\nExecStart=/bin/true\n' >"$work/probe.service"
    probe=$(systemd-analyze verify --man=no "$work/probe.service" 2>&1) ||
        analyze_why="systemd-analyze verify fails on a trivial unit here: $probe"
fi
[[ -z $analyze_why ]] || echo "package: $analyze_why; the units' ExecStart is checked, not their syntax"
check_units() { # prefix
    local dir=$1/lib/systemd/system out
    local service=$dir/kravncat-verify.service timer=$dir/kravncat-verify.timer
    [[ $(grep '^ExecStart=' "$service") == "ExecStart=$1/bin/kravncat verify" ]] ||
        fail "installed in $1, the service says $(grep '^ExecStart=' "$service")"
    grep -q '^ConditionPathIsDirectory=' "$service" || fail "the service has no catalog condition"
    ! grep -q '^Condition' "$timer" || fail "the timer repeats the service's condition"
    grep -qx 'SuccessExitStatus=1' "$service" || fail "a week of busy images fails the service"
    [[ -n $analyze_why ]] && return
    out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$service" "$timer" 2>&1) ||
        fail "systemd-analyze verify, installed in $1: $out"
    echo "package: units installed in $1: ExecStart=$1/bin/kravncat, systemd-analyze verify clean"
}

# The strict-C host must not load the C++ runtime.
check_c_host() { # executable
    readelf -d "$1" | grep -q 'NEEDED.*libvaridarareviVE\.so\.1' || fail "$1 does not need the library"
    ! readelf -d "$1" | grep -qE 'NEEDED.*(libstdc\+\+|libgcc_s)' || fail "$1 needs the C++ runtime"
    if [[ -z $extra ]]; then
        local libs
        libs=$(ldd "$1")
        ! grep -q 'not found' <<<"$libs" || fail "$1: $libs"
        ! grep -qE 'libstdc\+\+|libgcc_s' <<<"$libs" || fail "$1 loads the C++ runtime: $libs"
    fi
}

run_hosts() { # layout prefix pc-search-dir
    local layout=$1 prefix=$2 pc version out
    pc=$(find "${3:-$prefix}" -name varidarareviVE.pc)
    [[ -n $pc ]] || fail "$layout: no varidarareviVE.pc"
    export PKG_CONFIG_PATH=${pc%/*}
    [[ -f $(pkg-config --variable=includedir varidarareviVE)/zovodeviv.h ]] ||
        fail "$layout: includedir $(pkg-config --variable=includedir varidarareviVE) has no header"
    local libdir
    libdir=$(pkg-config --variable=libdir varidarareviVE)
    [[ -e $libdir/libvaridarareviVE.so ]] || fail "$layout: libdir $libdir has no library"
    version=$(pkg-config --modversion varidarareviVE)

    # shellcheck disable=SC2086 # the flags are word lists
    "$cc" -std=c99 -Wall -Wextra -pedantic -Werror $cppflags $cflags $extra "$hosts/use_c.c" \
        -o "$work/$layout-use_c" $(pkg-config --cflags --libs varidarareviVE) \
        $ldflags -Wl,-rpath,"$libdir"
    # shellcheck disable=SC2086
    "$cxx" -std=c++17 -Wall -Wextra -pedantic -Werror $cppflags $cxxflags $extra "$hosts/use_cpp.cpp" \
        -o "$work/$layout-use_cpp" $(pkg-config --cflags --libs varidarareviVE) \
        $ldflags -Wl,-rpath,"$libdir"
    out=$("$work/$layout-use_c")
    [[ $out == "c: ok $version" ]] || fail "$layout: pkg-config C host: $out"
    "$work/$layout-use_cpp" >/dev/null 2>&1 || fail "$layout: pkg-config C++ host failed"
    check_c_host "$work/$layout-use_c"

    # An absolute libdir lies outside the prefix: the host names the
    # package's directory, as its user would.
    local where=(-DCMAKE_PREFIX_PATH="$prefix")
    [[ -n ${3:-} ]] && where+=(-DvaridarareviVE_DIR="$3/cmake/varidarareviVE")
    cmake -S "$hosts" -B "$work/$layout-hosts" "${where[@]}" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_C_FLAGS="$cppflags $cflags $extra" -DCMAKE_CXX_FLAGS="$cppflags $cxxflags $extra" \
        -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
    cmake --build "$work/$layout-hosts" >/dev/null
    out=$("$work/$layout-hosts/use_c")
    [[ $out == "c: ok $version" ]] || fail "$layout: find_package C host: $out"
    "$work/$layout-hosts/use_cpp" >/dev/null 2>&1 || fail "$layout: find_package C++ host failed"
    check_c_host "$work/$layout-hosts/use_c"
    echo "package: $layout layout: pkg-config and find_package hosts run"
}

# A fresh build of the project with the given install directories.
fresh_build() { # name cmake-args...
    local name=$1
    shift
    cmake -S "$source" -B "$work/$name-build" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        -DKRAVN_BUILD_TESTS=OFF -DKRAVN_BUILD_BENCH=OFF -DKRAVN_BUILD_MAN=OFF \
        -DKRAVN_SANITIZE="$([[ -n $extra ]] && echo ON || echo OFF)" "$@" >/dev/null
    cmake --build "$work/$name-build" -j2 >/dev/null
}

cmake --install "$build" --prefix "$work/default" >/dev/null
check_run_paths "$work/default" ""
check_units "$work/default"
# The same build installed again elsewhere: the units follow the prefix.
cmake --install "$build" --prefix "$work/elsewhere" --component tool >/dev/null
check_units "$work/elsewhere"
run_hosts default "$work/default"

# A plain install is no Debian package: no changelog or copyright files.
debian_files=$(find "$work/default" -path '*/share/doc/*' \( -name 'changelog.Debian*' -o -name copyright \))
[[ -z $debian_files ]] || fail "a plain install writes Debian files: $debian_files"
# The README's host line, as written, against the README's install (its
# prefix is this one).
readme_line=$(grep -E '^    cc -o host host\.c ' "$source/README.md")
[[ -n $readme_line ]] || fail "no host line in the README"
readme_prefix=$(sed -nE 's|^    cmake --install build/release --prefix ([^ ]+)$|\1|p' "$source/README.md")
[[ -n $readme_prefix ]] || fail "no install line in the README"
cp "$hosts/use_c.c" "$work/host.c"
# A sanitized library needs a sanitized host.
(cd "$work" && unset PKG_CONFIG_PATH && eval "${readme_line//$readme_prefix/$work/default} $extra") ||
    fail "the README's host line fails: $readme_line"
[[ $("$work/host") == "c: ok "* ]] || fail "the README's host does not run"
# Installed for /usr, the .pc names the system directories plainly, so
# pkg-config leaves them out; any other prefix gets the relocatable form.
DESTDIR=$work/dest cmake --install "$build" --prefix /usr --component development >/dev/null
usr_pc=$(find "$work/dest" -name varidarareviVE.pc)
grep -qx 'prefix=/usr' "$usr_pc" || fail "installed for /usr, the .pc says $(grep '^prefix=' "$usr_pc")"
grep -q '^prefix=${pcfiledir}/' "$(find "$work/default" -name varidarareviVE.pc)" ||
    fail "installed elsewhere, the .pc is not relocatable"
# man 3 FUNCTION opens its library's page for every export, and the page
# renders without a word on standard error.
check_man_pages() { # exports-list page-name synopsis
    local sym name page err
    while read -r sym; do
        name=$(c++filt "$sym")
        name=${name%%(*}
        page=$(MANWIDTH=80 man --manpath="$work/default/share/man" 3 "$name" 2>"$work/man.err") ||
            fail "man 3 $name: $(cat "$work/man.err")"
        err=$(cat "$work/man.err")
        [[ -z $err ]] || fail "man 3 $name: $err"
        grep -q "$3" <<<"$page" || fail "man 3 $name does not open $2: $page"
    done <"$1"
    echo "package: man 3 opens $2 for each of $(wc -l <"$1") exports"
}
if [[ -e $build/src/common/rurerivavizu/varidarareviVE.3 ]] && command -v man >/dev/null; then
    check_man_pages "$source/tests/exports.txt" "varidarareviVE(3)" 'varidarareviVE - catalog backup'
    check_man_pages "$source/tests/exports_kravnbase.txt" "kravnbase(3)" 'kravnbase - base layer'
fi

# The manual page's example builds as strict C against the installation.
awk '/^```/ { n++; next } n == 1' "$source/src/common/rurerivavizu/varidarareviVE.3.scd" |
    sed 's/\\\\/\\/g' >"$work/example.c"
grep -q db_getImgBackupList "$work/example.c" || fail "no example in the manual page"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $cppflags $cflags $extra "$work/example.c" \
    -o "$work/example" $(PKG_CONFIG_PATH=$work/default/lib/pkgconfig pkg-config --cflags --libs varidarareviVE) \
    $ldflags -Wl,-rpath,"$work/default/lib"
# Run without arguments (it must not touch the real installation root): it
# loads and refuses with its usage status.
rc=0
"$work/example" || rc=$?
[[ $rc -eq 2 ]] || fail "the example ran with status $rc"

fresh_build multiarch -DCMAKE_INSTALL_LIBDIR=lib/x86_64-linux-gnu
cmake --install "$work/multiarch-build" --prefix "$work/multiarch" >/dev/null
[[ -e $work/multiarch/lib/x86_64-linux-gnu/pkgconfig/varidarareviVE.pc ]] || fail "multiarch: .pc misplaced"
check_run_paths "$work/multiarch" ""
check_units "$work/multiarch"
run_hosts multiarch "$work/multiarch"

fresh_build absolute -DCMAKE_INSTALL_LIBDIR="$work/absolute-lib" \
    -DCMAKE_INSTALL_INCLUDEDIR="$work/absolute-include"
cmake --install "$work/absolute-build" --prefix "$work/absolute" >/dev/null
check_run_paths "$work/absolute" "$work/absolute-lib"
check_run_paths "$work/absolute-lib" ""
run_hosts absolute "$work/absolute" "$work/absolute-lib"
"$work/absolute/bin/kravncat" version >/dev/null
"$work/default/bin/kravncat" version >/dev/null
"$work/multiarch/bin/kravncat" version >/dev/null

echo "package: every layout works without LD_LIBRARY_PATH"
