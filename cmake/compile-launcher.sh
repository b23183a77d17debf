#!/bin/sh
# The compiler launcher when ccache is installed: compile-launcher.sh <source root> <ccache>
# <compiler> <arguments...>.
#
# GCC's precompiled headers differ byte for byte between two builds of the same header (they
# hold pointers of the compiler's address space), so every compilation using one would miss the
# cache in another checkout. Beside each precompiled header this writes a checksum of what it
# was made from (its preprocessed text and the compiler's arguments, relative to the source
# root), and ccache hashes that checksum instead of the header itself.
set -eu
root=$1
ccache=$2
shift 2

export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR="$root"
export CCACHE_PCH_EXTSUM=true

out=
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out=$arg; fi
  prev=$arg
done

case "$out" in
  *.gch) ;;
  *) exec "$ccache" "$@" ;;
esac

# A stale checksum must never stand beside a new header.
rm -f "$out.sum"
"$ccache" "$@"

compiler=$1
shift
# The same arguments without the output and the compile step, to preprocess the header.
n=$#
skip=0
for arg in "$@"; do
  if [ $skip -eq 1 ]; then
    skip=0
  elif [ "$arg" = "-o" ]; then
    skip=1
  elif [ "$arg" != "-c" ]; then
    set -- "$@" "$arg"
  fi
done
shift "$n"
{
  "$compiler" --version
  printf '%s\n' "$@" | sed "s|$root|.|g"
  "$compiler" "$@" -E -P -o -
} | sha256sum | cut -d' ' -f1 > "$out.sum.tmp"
mv "$out.sum.tmp" "$out.sum"
