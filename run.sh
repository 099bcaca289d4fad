#!/usr/bin/env bash
# Runs the module's main job, the parallel line mapper (ProcessPool/script/ppmap),
# with the arguments given; builds the module first, but only when a source
# changed since the last build.  Paths in the arguments are taken relative
# to the caller's directory: this script never changes directory.
set -euo pipefail

dist="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)/ProcessPool"
# Touched after every build made here; blib/ is the build's own output,
# so "make clean" removes the stamp with it.
stamp="$dist/blib/.run-stamp"

build() {
    if [ ! -f "$dist/Makefile" ] || [ "$dist/Makefile.PL" -nt "$dist/Makefile" ]; then
        (cd "$dist" && perl Makefile.PL >/dev/null)
    fi
    make -C "$dist" >/dev/null
    touch "$stamp"
}

if [ ! -f "$stamp" ] || [ ! -f "$dist/Makefile" ] ||
   [ -n "$(find "$dist/Makefile.PL" "$dist/ProcessPool.xs" "$dist/src" "$dist/lib" \
               -newer "$stamp" -print -quit 2>/dev/null)" ]; then
    build
fi

# With no arguments, the built-in workload, whatever standard input is
# (ppmap itself runs it only from a terminal, and is a filter otherwise).
[ "$#" -gt 0 ] || set -- --demo
if [ -f "$dist/script/ppmap" ]; then
    exec perl -I"$dist/blib/lib" -I"$dist/blib/arch" "$dist/script/ppmap" "$@"
fi
exec perl -I"$dist/blib/lib" -I"$dist/blib/arch" -MBrindlecove::ProcessPool \
    -e 'print "Brindlecove::ProcessPool $Brindlecove::ProcessPool::VERSION\n"'
