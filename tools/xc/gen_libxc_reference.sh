#!/bin/sh
# Regenerates tests/cpp/qc/xc/data/libxc_reference.txt from Debian's libxc-dev (5.2.3 when
# the table was made). Only this script needs libxc; the tests read the committed table.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cc -O2 -o "$tmp/libxc_reference" "$here/libxc_reference.c" -lxc -lm
mkdir -p "$root/tests/cpp/qc/xc/data"
"$tmp/libxc_reference" > "$root/tests/cpp/qc/xc/data/libxc_reference.txt"
