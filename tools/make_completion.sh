#!/usr/bin/env bash
# Makes jwcolor's bash completion from the program's own --help, so that an
# option added to the program completes with no change here.
#
#   bash tools/make_completion.sh PROGRAM TEMPLATE OUTPUT
#
# An option line of the help is indented by at most 8 blanks and reads
#   -X, --NAME ARG   text      (short and long, the argument required)
#       --NAME[=ARG] text      (long only, the argument optional)
# and the argument's name says what it completes: DIR a directory, FILE a
# file, a|b|c or {a,b,c} those words, anything else nothing.
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: bash tools/make_completion.sh PROGRAM TEMPLATE OUTPUT" >&2
    exit 2
fi
program=$1 template=$2 output=$3

help=$(env -u LANGUAGE LC_ALL=C LANG=C "$program" --help)

kind_of() {
    local name=$1
    case $name in
        DIR | DIRECTORY) echo directory ;;
        FILE) echo file ;;
        \{*,*\}) name=${name#\{}; name=${name%\}}; echo "words:${name//,/ }" ;;
        *\|*) echo "words:${name//|/ }" ;;
        *) echo text ;;
    esac
}

options=()
arguments=
long_option='^ {1,8}(-([[:alnum:]]),[[:space:]]+)?--([[:alnum:]][[:alnum:]-]*)(\[=([^]]+)\]([[:space:]]|$)|[[:space:]]([^[:space:]]+)([[:space:]]{2,}|$)|[[:space:]]{2,}|$)'
short_option='^ {1,8}-([[:alnum:]])([[:space:]]([^[:space:]-][^[:space:]]*))?([[:space:]]{2,}|$)'
while IFS= read -r line; do
    short= long= argument= need=
    if [[ $line =~ $long_option ]]; then
        short=${BASH_REMATCH[2]} long=${BASH_REMATCH[3]}
        if [ -n "${BASH_REMATCH[5]}" ]; then
            argument=${BASH_REMATCH[5]} need=optional
        elif [ -n "${BASH_REMATCH[7]}" ]; then
            argument=${BASH_REMATCH[7]} need=required
        fi
    elif [[ $line =~ $short_option ]]; then
        short=${BASH_REMATCH[1]} argument=${BASH_REMATCH[3]}
        [ -n "$argument" ] && need=required
    else
        continue
    fi
    names=()
    [ -n "$short" ] && names+=("-$short") && options+=("-$short")
    if [ -n "$long" ]; then
        names+=("--$long")
        options+=("--$long")
        [ "$need" = optional ] && options+=("--$long=")
    fi
    if [ -n "$need" ]; then
        pattern=$(IFS='|'; echo "${names[*]}")
        arguments+="        $pattern) echo '$need:$(kind_of "$argument")' ;;"$'\n'
    fi
done <<<"$help"

if [ ${#options[@]} -eq 0 ]; then
    echo "make_completion: no options found in the output of $program --help" >&2
    exit 1
fi

# The template with the two lists put in; written under a temporary name and
# renamed, so that a failed run leaves no half-made completion.
{
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in
            *@OPTIONS@*) printf '%s%s%s\n' "${line%%@OPTIONS@*}" "${options[*]}" "${line#*@OPTIONS@}" ;;
            *@ARGUMENTS@*) printf '%s' "$arguments" ;;
            *) printf '%s\n' "$line" ;;
        esac
    done <"$template"
} >"$output.tmp"
mv "$output.tmp" "$output"
