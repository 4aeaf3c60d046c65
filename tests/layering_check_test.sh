#!/usr/bin/env bash
# The layering check must pass a clean tree and name each include that
# breaks the rule in a bad one, and refuse a folder it has no floor for.
set -euo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree"/libs/{platform,crypto,core,tor} \
         "$tree"/src/{app,custody,relay,chat,groups,main,shell}
touch "$tree"/libs/platform/random.hpp "$tree"/libs/crypto/aead.hpp \
      "$tree"/libs/core/channel.hpp "$tree"/libs/tor/control.hpp \
      "$tree"/src/app/state.hpp "$tree"/src/custody/wipe.hpp "$tree"/src/relay/client.hpp \
      "$tree"/src/chat/send.hpp "$tree"/src/groups/found.hpp "$tree"/src/main/start.hpp \
      "$tree"/src/shell/page.hpp
printf '#include "platform/random.hpp"\n#include <vector>\n' > "$tree"/libs/crypto/aead.cpp
printf '#include "crypto/aead.hpp"\n#include "platform/random.hpp"\n' > "$tree"/libs/core/channel.cpp
printf '#include "core/channel.hpp"\n' > "$tree"/libs/tor/control.cpp
printf '#include "tor/control.hpp"\n#include "app/state.hpp"\n' > "$tree"/src/app/state.cpp
printf '#include "app/state.hpp"\n#include "custody/wipe.hpp"\n' > "$tree"/src/relay/client.cpp
printf '#include "relay/client.hpp"\n#include "custody/wipe.hpp"\n' > "$tree"/src/chat/send.cpp
printf '#include "chat/send.hpp"\n#include "app/state.hpp"\n' > "$tree"/src/groups/found.cpp
printf '#include "groups/found.hpp"\n#include "chat/send.hpp"\n' > "$tree"/src/main/start.cpp
printf '#include "main/start.hpp"\n#include "build_stamp.hpp"\n' > "$tree"/src/shell/page.cpp

"$check" "$tree" >/dev/null || { echo "FAIL: a clean tree was refused"; "$check" "$tree"; exit 1; }

cases=(
  'libs/crypto/bad.cpp|#include "core/channel.hpp"'
  'libs/crypto/bad.hpp|  #  include "tor/control.hpp"'
  'libs/crypto/bad2.cpp|#include "relay/client.hpp"'
  'libs/core/bad.cpp|#include "tor/control.hpp"'
  'libs/core/bad2.cpp|#include "relay/client.hpp"'
  'libs/platform/bad.cpp|#include "crypto/aead.hpp"'
  'libs/tor/bad.cpp|#include "app/state.hpp"'
  'src/app/bad.cpp|#include "custody/wipe.hpp"'
  'src/app/bad_test.cpp|#include "main/start.hpp"'
  'src/custody/bad.hpp|#include "relay/client.hpp"'
  'src/relay/bad.cpp|#include "chat/send.hpp"'
  'src/chat/bad.cpp|#include "groups/found.hpp"'
  'src/chat/bad_test.cpp|#include "main/start.hpp"'
  'src/groups/bad.cpp|#include "main/start.hpp"'
  'src/main/bad.cpp|#include "shell/page.hpp"'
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

# A new folder must be given its floor before it is used.
mkdir "$tree"/src/extra
printf '#include "app/state.hpp"\n' > "$tree"/src/extra/x.cpp
if out=$("$check" "$tree" 2>&1); then
  echo "FAIL: a folder on no floor passed"; exit 1
fi
grep -q "^src/extra: folder on no floor" <<<"$out" || { echo "FAIL: the new folder was not named"; echo "$out"; exit 1; }
echo "layering check test passed"
