#!/bin/sh
# Stands in for the program registered to open .mde files: records how it was started in a
# file beside its own copy ("opened.<pid>": the argument count, then one argument per line)
# and, when the first argument is a readable file, that file's contents after a line "--".
dir=$(dirname "$0")
out="$dir/opened.$$"
{
  echo "$#"
  for a in "$@"; do printf '%s\n' "$a"; done
  if [ -r "$1" ]; then echo "--"; cat "$1"; fi
} > "$out.tmp"
mv "$out.tmp" "$out"
