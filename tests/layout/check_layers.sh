#!/usr/bin/env bash
# Each layer includes only what lies below it: the rules of the README's
# "Layout" section, read off the #include lines.
set -uo pipefail
top=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$top"
status=0

# includes DIR lists "file: included path" for every project include under DIR.
includes() { grep -rHoE '^#include "[^"]+"' "$1" --include='*.hpp' --include='*.cpp' 2>/dev/null | sed -E 's/:#include "(.*)"/: \1/'; }

# forbid DIR REGEX WHY: no include under DIR may match REGEX.
forbid() {
  local hits
  hits=$(includes "$1" | grep -E ": ($2)" || true)
  if [ -n "$hits" ]; then
    echo "$1 $3:"
    echo "$hits" | sed 's/^/  /'
    status=1
  fi
}

# The layers from the bottom up; a file includes only its own layer and those before it.
layers=(core platform client/transport client/net client/config client/stats client/session client/tunnel
        client/routing client/dns_proxy client/proxy client/shell)
for i in "${!layers[@]}"; do
  later=("${layers[@]:i+1}")
  [ ${#later[@]} -gt 0 ] || continue
  forbid "src/${layers[i]}" "$(printf '%s/|' "${later[@]}" | sed 's/|$//')" "includes only the layers below it"
done
forbid tools/test_server 'client/(config|stats|session|tunnel|routing|dns_proxy|proxy|shell)/' \
  'includes only the core, the platform and the transport'

# Keys and bundles are read once, by the run modes in the shell.
loads=$(grep -rnE 'load_identity_key_file|X3DHPublicBundle::from_json|parse_prekey_bundle' src/client \
          --include='*.cpp' | grep -v '^src/client/shell/' || true)
if [ -n "$loads" ]; then
  echo "only the shell loads keys and bundles:"
  echo "$loads" | sed 's/^/  /'
  status=1
fi

# src/client holds main.cpp and folders.
for f in src/client/*; do
  [ -d "$f" ] || [ "$f" = src/client/main.cpp ] || [ "$f" = src/client/CMakeLists.txt ] || {
    echo "src/client holds main.cpp and folders only: $f"
    status=1
  }
done
exit $status
