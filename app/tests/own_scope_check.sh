#!/bin/sh
# The deferred libraries look their symbols up in their own dependencies first (see
# app/entry/deferred/binder.cpp). That finds the definitions the usual order would find only
# while the program exports none of the symbols that those libraries and their dependencies
# define: such a symbol would stand in for the library's everywhere but inside them, and the
# process would run two versions of one function. Prints each such symbol and fails.
#   own_scope_check.sh SYMBOLS_DEF PROGRAM...
set -eu
definitions=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/own-scope.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Each deferred soname's file, and every library it brings in.
sed -n 's/^DEFERRED_LIBRARY([0-9]*, *"\([^"]*\)").*/\1/p' "$definitions" >"$work/sonames"
[ -s "$work/sonames" ] || { echo "no DEFERRED_LIBRARY in $definitions" >&2; exit 1; }
while read -r soname; do
  path=$(ldconfig -p | awk -v s="$soname" '$1 == s && /x86-64/ { print $NF; exit }')
  [ -n "$path" ] || { echo "$soname: not found by ldconfig" >&2; exit 1; }
  echo "$path"
  ldd "$path" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }'
done <"$work/sonames" | sort -u >"$work/libraries"
while read -r library; do nm -D --defined-only "$library" | awk '{ sub(/@.*/, "", $NF); print $NF }'; done \
  <"$work/libraries" | sort -u >"$work/defined"
status=0
for program in "$@"; do
  nm -D --defined-only "$program" | awk '{ sub(/@.*/, "", $NF); print $NF }' | sort -u >"$work/exported"
  comm -12 "$work/exported" "$work/defined" >"$work/both"
  if [ -s "$work/both" ]; then
    echo "$program exports symbols that its deferred libraries' dependencies define:"
    sed 's/^/  /' "$work/both"
    status=1
  fi
done
exit "$status"
