#!/bin/sh
# The compiler launcher of the syntax check: runs the compile command it is given with -fsyntax-only and
# leaves an empty file where the object would be, so that the build tool sees the file as checked.
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
"$@" -fsyntax-only || exit
[ -n "$out" ] && : >"$out"
