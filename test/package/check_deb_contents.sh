#!/usr/bin/env bash
# Builds the Debian package from a build directory into a scratch directory and checks what
# it holds and what it says about itself, without installing it (check_package.sh, run by
# hand, installs and removes it):
#
#     test/package/check_deb_contents.sh BUILD_DIR OMBRIX_BINARY
#
# The scratch directory (cpack -B) keeps the build directory's own package untouched.
set -euo pipefail

build=${1:?usage: check_deb_contents.sh BUILD_DIR OMBRIX_BINARY}
binary=${2:?usage: check_deb_contents.sh BUILD_DIR OMBRIX_BINARY}
FAIL=0
bad() { echo "FAILED: $*" >&2; FAIL=$((FAIL + 1)); }
check() { # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else bad "$what"; fi
}

# cpack runs dpkg-shlibdeps (dpkg-dev) to fill in Depends, on the files that `file` calls
# executables.
for tool in cpack dpkg-deb dpkg-shlibdeps file gzip; do
    command -v "$tool" >/dev/null || { echo "FAILED: $tool is not installed (dpkg-dev, cmake, file, gzip)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAILED: cpack could not build the package" >&2
    exit 1
fi
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
deb="$work/out/ombrix_${version}_${arch}.deb"
[ -f "$deb" ] || { ls -l "$work/out" >&2; echo "FAILED: no package named $(basename "$deb")" >&2; exit 1; }

# --- metadata ----------------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is ombrix" test "$(field Package)" = ombrix
check "Version is the project's ($version)" test "$(field Version)" = "$version"
check "Architecture is this machine's ($arch)" test "$(field Architecture)" = "$arch"
check "Maintainer is a name and an address" grep -qE '^[^<>]+ <[^<>@ ]+@[^<> ]+>$' <<<"$(field Maintainer)"
depends=$(field Depends)
check "Depends names libc6 with a least version ($depends)" grep -qE '(^|, )libc6 \(>= [0-9]' <<<"$depends"
check "Section is net" test "$(field Section)" = net
check "Installed-Size is a number of KiB" grep -qE '^[1-9][0-9]*$' <<<"$(field Installed-Size)"
description=$(field Description)
check "Description has a synopsis line" grep -qx 'share one directory over HTTP' <<<"$(head -n1 <<<"$description")"
check "Description has an extended text" test "$(wc -l <<<"$description")" -ge 3
check "dpkg-deb -I lists the control file" sh -c 'dpkg-deb -I "$1" | grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +control"' _ "$deb"

# --- contents ----------------------------------------------------------------------------------
# Every regular file with its mode and owner; directories are listed apart.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $1, $2, $6}' | sort -k3 >"$work/files"
expected="-rwxr-xr-x root/root /usr/bin/ombrix
-rw-r--r-- root/root /usr/share/bash-completion/completions/ombrix
-rw-r--r-- root/root /usr/share/fish/vendor_completions.d/ombrix.fish
-rw-r--r-- root/root /usr/share/man/man1/ombrix.1.gz
-rw-r--r-- root/root /usr/share/zsh/site-functions/_ombrix
-rw-r--r-- root/root /usr/share/zsh/vendor-completions/_ombrix"
check "the package holds exactly the binary, the manual page and the completion files" \
    test "$(cat "$work/files")" = "$expected"
[ "$(cat "$work/files")" = "$expected" ] || diff -u <(echo "$expected") "$work/files" >&2 || true
check "every directory is rwxr-xr-x root/root" \
    sh -c 'dpkg-deb -c "$1" | awk "\$1 ~ /^d/ && (\$1 != \"drwxr-xr-x\" || \$2 != \"root/root\")" | grep -q . && exit 1 || exit 0' _ "$deb"

dpkg-deb -x "$deb" "$work/tree"
tree=$work/tree/usr
check "the packaged binary is the built one" cmp -s "$tree/bin/ombrix" "$binary"
for shell in bash zsh fish; do
    case $shell in
        bash) files=("$tree/share/bash-completion/completions/ombrix") ;;
        zsh) files=("$tree/share/zsh/site-functions/_ombrix" "$tree/share/zsh/vendor-completions/_ombrix") ;;
        fish) files=("$tree/share/fish/vendor_completions.d/ombrix.fish") ;;
    esac
    "$binary" completion "$shell" >"$work/$shell.want"
    for f in "${files[@]}"; do
        check "${f#"$work/tree"} is the $shell script the binary writes" cmp -s "$f" "$work/$shell.want"
    done
done
check "the manual page is valid gzip" gzip -t "$tree/share/man/man1/ombrix.1.gz"
check "the manual page names version $version in its title line" sh -c \
    'gzip -dc "$1" | grep -qE "^\.TH .*\"ombrix $2\""' _ "$tree/share/man/man1/ombrix.1.gz" "$version"

[ "$FAIL" -eq 0 ] || { echo "$FAIL checks failed" >&2; exit 1; }
echo "all checks passed"
