#!/usr/bin/env bash
# Fails when a file of one of the driver's layers includes a header of a layer above it.
# The layers, from the bottom up, are the folders below; a layer may include its own headers and
# those of the layers under it; a layer's tests may include the test fixtures of its own layer and
# of the layers under it. KNOWN lists the upward includes that remain until their calls
# become callbacks handed down by the upper layer; an entry that no longer occurs must be removed.
set -euo pipefail
cd "$(dirname "$0")"

LAYERS=(core blockio space txn maps pool engine front)
KNOWN=(
)

declare -A rank
for i in "${!LAYERS[@]}"; do rank[${LAYERS[$i]}]=$i; done
declare -A known
for k in "${KNOWN[@]}"; do known[$k]=1; done
declare -A seen

status=0
for layer in "${LAYERS[@]}"; do
  for file in "$layer"/*.h "$layer"/*.cpp "$layer"/tests/*.h "$layer"/tests/*.cpp; do
    [[ -f $file ]] || continue
    while read -r header; do
      target=${header%%/*}
      [[ -n ${rank[$target]+x} ]] || continue
      (( rank[$target] > rank[$layer] )) || continue
      if [[ -n ${known["$file $header"]+x} ]]; then
        seen["$file $header"]=1
      else
        echo "$file includes $header, a header of the layer above ($target over $layer)"
        status=1
      fi
    done < <(sed -n 's|^#include "snapshot_disk/\([a-z]*/\(tests/\)\{0,1\}[a-z_]*\.h\)".*|\1|p' "$file")
  done
done
for k in "${KNOWN[@]}"; do
  if [[ -z ${seen[$k]+x} ]]; then
    echo "no longer included, remove it from KNOWN: $k"
    status=1
  fi
done
exit $status
