#!/usr/bin/env bash
# The layering check must pass a clean tree and name each include that
# breaks the rule in a bad one.
set -euo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree"/libs/{platform,crypto,core,tor} "$tree"/src/relay
touch "$tree"/libs/platform/random.hpp "$tree"/libs/crypto/aead.hpp \
      "$tree"/libs/core/channel.hpp "$tree"/libs/tor/control.hpp "$tree"/src/relay/client.hpp
printf '#include "platform/random.hpp"\n#include <vector>\n' > "$tree"/libs/crypto/aead.cpp
printf '#include "crypto/aead.hpp"\n#include "platform/random.hpp"\n' > "$tree"/libs/core/channel.cpp
printf '#include "core/channel.hpp"\n' > "$tree"/libs/tor/control.cpp
printf '#include "tor/control.hpp"\n#include "relay/client.hpp"\n' > "$tree"/src/relay/client.cpp

"$check" "$tree" >/dev/null || { echo "FAIL: a clean tree was refused"; exit 1; }

cases=(
  'libs/crypto/bad.cpp|#include "core/channel.hpp"'
  'libs/crypto/bad.hpp|  #  include "tor/control.hpp"'
  'libs/crypto/bad2.cpp|#include "relay/client.hpp"'
  'libs/core/bad.cpp|#include "tor/control.hpp"'
  'libs/core/bad2.cpp|#include "relay/client.hpp"'
  'libs/platform/bad.cpp|#include "crypto/aead.hpp"'
  'libs/tor/bad.cpp|#include "relay/client.hpp"'
)
for c in "${cases[@]}"; do
  file=${c%%|*}
  line=${c#*|}
  printf '#include <string>\n%s\n' "$line" > "$tree/$file"
  if out=$("$check" "$tree" 2>&1); then
    echo "FAIL: $file with '$line' passed"; exit 1
  fi
  grep -q "^$file:2: includes" <<<"$out" || { echo "FAIL: no report naming $file:2"; echo "$out"; exit 1; }
  rm "$tree/$file"
done
echo "layering check test passed"
