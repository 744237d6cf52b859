#!/usr/bin/env bash
# Installs the Debian packages that the given make targets need and that this
# machine lacks; the lists are in tools/packages.txt.
#
#   bash tools/setup.sh TARGET...
#
# A machine that has everything gets one dpkg-query and nothing else: no
# apt-get, no output. Otherwise the missing packages are installed with
# apt-get when this runs as root, with sudo when sudo needs no password, and
# else it prints the one command that installs them and fails.
# apt-get update runs first when the machine has no package lists at all,
# and once more when an install fails for a package that apt cannot find
# (lists that are out of date).
#
# JWCOLOR_APT_LISTS names another directory of package lists (the tests).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
package_list=$here/packages.txt
apt_lists=${JWCOLOR_APT_LISTS:-/var/lib/apt/lists}

if [ $# -eq 0 ]; then
    echo "usage: bash tools/setup.sh TARGET..." >&2
    exit 2
fi

# --- The packages of the targets, each once, in the order of the list ------
declare -A line_of
while IFS= read -r text || [ -n "$text" ]; do
    text=${text%%#*}
    if [[ $text =~ ^[[:space:]]*([a-z][a-z0-9-]*):(.*)$ ]]; then
        line_of[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
    fi
done <"$package_list"

declare -A target_seen package_seen
wanted=()
add_target() {
    local target=$1 word
    if [[ ! -v line_of[$target] ]]; then
        echo "setup: $package_list has no line for the target '$target'" >&2
        exit 2
    fi
    [[ -v target_seen[$target] ]] && return
    target_seen[$target]=1
    for word in ${line_of[$target]}; do
        if [[ $word == @* ]]; then
            add_target "${word#@}"
        elif [[ ! -v package_seen[$word] ]]; then
            package_seen[$word]=1
            wanted+=("$word")
        fi
    done
}
for target in "$@"; do add_target "$target"; done

# --- What is missing: one dpkg-query for all of them ------------------------
if ! command -v dpkg-query >/dev/null; then
    echo "setup: no dpkg-query, so this is not a Debian system: the packages are not checked" \
         "(make $* needs the equivalents of: ${wanted[*]})" >&2
    exit 0
fi
missing_packages() {
    local -A installed=()
    local name status
    while read -r name status; do
        [ "$status" = "install ok installed" ] && installed[$name]=1
    done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
    missing=()
    for name in "${wanted[@]}"; do
        [[ -v installed[$name] ]] || missing+=("$name")
    done
}
missing_packages
[ ${#missing[@]} -eq 0 ] && exit 0

# --- Who installs them ------------------------------------------------------
if ! command -v apt-get >/dev/null; then
    apt=()
elif [ "$(id -u)" = 0 ]; then
    apt=(apt-get)
    export DEBIAN_FRONTEND=noninteractive
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    apt=(sudo -n apt-get)
else
    apt=()
fi
if [ ${#apt[@]} -eq 0 ]; then
    echo "setup: make $* needs Debian packages that are not installed; install them with" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
fi

# --- Install ----------------------------------------------------------------
update_lists() {
    echo "setup: ${apt[*]} update"
    "${apt[@]}" update -qq
}
# Standard output goes straight through; standard error is kept as well, to
# tell a package that apt cannot find from any other failure.
install_errors=
install_missing() {
    local status=0
    { install_errors=$("${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" 2>&1 1>&3 3>&-) ||
        status=$?; } 3>&1
    [ -z "$install_errors" ] || printf '%s\n' "$install_errors" >&2
    return $status
}

echo "setup: installing ${missing[*]} (for make $*)"
if ! compgen -G "$apt_lists/*_Packages*" >/dev/null; then
    update_lists
fi
if ! install_missing; then
    if [[ $install_errors == *"Unable to locate package"* || $install_errors == *"has no installation candidate"* ]]
    then
        update_lists
        install_missing || { echo "setup: could not install ${missing[*]}" >&2; exit 1; }
    else
        echo "setup: could not install ${missing[*]}" >&2
        exit 1
    fi
fi
missing_packages
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: still not installed: ${missing[*]}" >&2
    exit 1
fi
