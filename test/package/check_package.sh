#!/usr/bin/env bash
# Builds the Debian package, installs it on THIS machine with dpkg, checks what a user gets
# (the command, `man ombrix`, completion in bash, zsh and fish), removes it again and checks
# that nothing is left behind. Run it by hand, as root, on a machine you may change:
#
#     test/package/check_package.sh            # uses the build directory build/
#     BUILD=build-pkg test/package/check_package.sh
#
# It refuses to run when a package named ombrix is already installed.
set -euo pipefail

cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
PASS=0
FAIL=0

ok() { echo "ok: $*"; PASS=$((PASS + 1)); }
bad() { echo "FAILED: $*" >&2; FAIL=$((FAIL + 1)); }
check() { # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}

[ "$(id -u)" -eq 0 ] || { echo "run as root: dpkg -i needs it" >&2; exit 2; }
if dpkg-query -W -f='${Status}' ombrix 2>/dev/null | grep -q 'ok installed'; then
    echo "a package named ombrix is installed already; remove it first (dpkg -r ombrix)" >&2
    exit 2
fi

make --no-print-directory package BUILD="$BUILD"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
deb="$BUILD/ombrix_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "no package at $deb" >&2; exit 1; }
echo "package: $deb"

work=$(mktemp -d)
installed=0
cleanup() {
    if [ "$installed" -eq 1 ]; then dpkg -r ombrix >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# --- the package itself ----------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is ombrix" test "$(field Package)" = ombrix
check "Version is the project's ($version)" test "$(field Version)" = "$version"
check "Section is net" test "$(field Section)" = net
check "Maintainer is set" test -n "$(field Maintainer)"
depends=$(field Depends)
echo "Depends: $depends"
depends_names=$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')
# Every shared library the binary needs must come from a package that Depends names.
owner() { # the package that installed a library file, tried under its merged-/usr names too
    local f
    for f in "$1" "$(readlink -f "$1")" "${1#/usr}" "/usr${1}"; do
        dpkg-query -S "$f" 2>/dev/null | head -n1 | cut -d: -f1 && return 0
    done
    return 1
}
dpkg-deb -x "$deb" "$work/tree"
needed=$(ldd "$work/tree/usr/bin/ombrix" | awk '$2 == "=>" && $3 ~ /^\// {print $3}')
[ -n "$needed" ] || bad "ldd found no shared libraries in the packaged binary"
for lib in $needed; do
    pkg=$(owner "$lib") || { bad "no package owns $lib"; continue; }
    check "Depends names $pkg (for $(basename "$lib"))" grep -qxF "$pkg" <<<"$depends_names"
done

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort >"$work/paths"
expected_files="/usr/bin/ombrix
/usr/share/bash-completion/completions/ombrix
/usr/share/fish/vendor_completions.d/ombrix.fish
/usr/share/man/man1/ombrix.1.gz
/usr/share/zsh/site-functions/_ombrix
/usr/share/zsh/vendor-completions/_ombrix"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort >"$work/files"
check "the package holds exactly the expected files" test "$(cat "$work/files")" = "$expected_files"

# What exists before the install: after the removal exactly this must exist again.
while IFS= read -r p; do
    [ "$p" = / ] && continue
    if [ -e "$p" ]; then echo "$p"; fi
done <"$work/paths" >"$work/before"

# --- installed -------------------------------------------------------------------------------
dpkg -i "$deb"
installed=1
check "/usr/bin/ombrix is installed and executable" test -x /usr/bin/ombrix
check "ombrix --help exits 0 and names http" sh -c '/usr/bin/ombrix --help | grep -q http'
check "man finds the page" test "$(man -w ombrix)" = /usr/share/man/man1/ombrix.1.gz
check "man ombrix renders without warnings" sh -c \
    'out=$(MANWIDTH=80 MANPAGER=cat LC_ALL=C.UTF-8 man --warnings ombrix 2>&1 >/dev/null); [ -z "$out" ]'
check "man ombrix shows the manual" sh -c \
    'MANPAGER=cat LC_ALL=C.UTF-8 man ombrix 2>/dev/null | grep -q "share one directory over HTTP"'

# Each shell as a new user's shell would start it: a clean HOME, the default search paths.
home="$work/home"
mkdir -p "$home"
env_clean=(env -i HOME="$home" PATH=/usr/bin:/bin TERM=dumb LANG=C.UTF-8)
check "bash-completion loads the ombrix completion on demand" "${env_clean[@]}" bash -c \
    '. /usr/share/bash-completion/bash_completion && __load_completion ombrix && complete -p ombrix | grep -q __start_ombrix'
check "bash completes ombrix ht to http" "${env_clean[@]}" bash -c '
    . /usr/share/bash-completion/bash_completion && __load_completion ombrix || exit 1
    COMP_WORDS=(ombrix ht); COMP_CWORD=1; COMP_LINE="ombrix ht"; COMP_POINT=${#COMP_LINE}
    COMPREPLY=(); __start_ombrix ombrix ht ombrix
    [ "${COMPREPLY[*]}" = http ]'
if command -v zsh >/dev/null; then
    check "zsh's default fpath finds _ombrix" "${env_clean[@]}" zsh -f -c \
        'autoload -Uz compinit && compinit -u -d "$HOME/.zcompdump" && [[ $_comps[ombrix] == _ombrix ]]'
else
    bad "zsh is not installed"
fi
if command -v fish >/dev/null; then
    check "fish completes ombrix ht to http" "${env_clean[@]}" fish -c \
        'test (complete -C "ombrix ht" | string split -f1 \t) = http'
else
    bad "fish is not installed"
fi

# --- removed ---------------------------------------------------------------------------------
dpkg -r ombrix
installed=0
check "dpkg no longer lists ombrix as installed" sh -c \
    '! dpkg-query -W -f="\${Status}" ombrix 2>/dev/null | grep -q "ok installed"'
while IFS= read -r p; do
    [ "$p" = / ] && continue
    if [ -e "$p" ]; then echo "$p"; fi
done <"$work/paths" >"$work/after"
check "dpkg -r left nothing behind" diff -u "$work/before" "$work/after"
check "/usr/bin/ombrix is gone" test ! -e /usr/bin/ombrix

echo "$PASS passed, $FAIL failed"
[ "$FAIL" -eq 0 ]
