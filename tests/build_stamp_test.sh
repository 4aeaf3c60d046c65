#!/bin/sh
# Where the build's moment comes from (cmake/build_stamp.cmake): a set
# SOURCE_DATE_EPOCH, else the commit time of HEAD, else (a tarball without
# git) the newest source file; the header is rewritten only on a change.
# Usage: build_stamp_test.sh <cmake> <build_stamp.cmake>
set -eu
CMAKE=$1
SCRIPT=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GIT_CEILING_DIRECTORIES="$work"
unset SOURCE_DATE_EPOCH || true

fail() { echo "FAIL: $*" >&2; exit 1; }
stamp() {  # <tree> <header>: runs the script, prints the moment it wrote
  "$CMAKE" -DSOURCE_DIR="$1" -DOUTPUT="$2" -P "$SCRIPT" >/dev/null
  sed -n 's/^#define QV_BUILD_MOMENT \([0-9]*\)LL$/\1/p' "$2"
}

# A tree as a tarball leaves it: files with their times, no git.
tree="$work/tree"
mkdir -p "$tree/src/custody" "$tree/ui"
echo 'project(x)' > "$tree/CMakeLists.txt"
echo 'int x;' > "$tree/src/custody/a.cpp"
echo '<p>' > "$tree/ui/index.html"
touch -d @1500000000 "$tree/CMakeLists.txt" "$tree/ui/index.html"
touch -d @1600000000 "$tree/src/custody/a.cpp"
got=$(stamp "$tree" "$work/tarball.hpp")
[ "$got" = 1600000000 ] || fail "tarball: newest file 1600000000, got '$got'"
# The page's script is written in the files of ui/app/: a newer one counts.
mkdir -p "$tree/ui/app"
echo '"use strict";' > "$tree/ui/app/frame.js"
touch -d @1650000000 "$tree/ui/app/frame.js"
got=$(stamp "$tree" "$work/piece.hpp")
[ "$got" = 1650000000 ] || fail "tarball: newest file ui/app/frame.js 1650000000, got '$got'"

# SOURCE_DATE_EPOCH wins over everything.
got=$(SOURCE_DATE_EPOCH=1234567890 stamp "$tree" "$work/epoch.hpp")
[ "$got" = 1234567890 ] || fail "SOURCE_DATE_EPOCH 1234567890, got '$got'"
if SOURCE_DATE_EPOCH=yesterday "$CMAKE" -DSOURCE_DIR="$tree" -DOUTPUT="$work/bad.hpp" \
    -P "$SCRIPT" >/dev/null 2>&1; then
  fail "a SOURCE_DATE_EPOCH that is no number was taken"
fi

# A git checkout: the commit time of HEAD, not the files' times.
if command -v git >/dev/null 2>&1; then
  git -C "$tree" init -q
  git -C "$tree" add -A
  GIT_COMMITTER_DATE="@1700000000 +0000" GIT_AUTHOR_DATE="@1690000000 +0000" \
    git -C "$tree" -c user.name=t -c user.email=t@t -c commit.gpgsign=false commit -q -m one
  got=$(stamp "$tree" "$work/git.hpp")
  [ "$got" = 1700000000 ] || fail "git: commit time 1700000000, got '$got'"
fi

# The same moment again leaves the header untouched (nothing rebuilds).
touch -d @1000000000 "$work/epoch.hpp"
SOURCE_DATE_EPOCH=1234567890 stamp "$tree" "$work/epoch.hpp" >/dev/null
[ "$(stat -c %Y "$work/epoch.hpp")" = 1000000000 ] || fail "an unchanged moment rewrote the header"
echo "build stamp: ok"
