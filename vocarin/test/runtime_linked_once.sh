#!/usr/bin/env bash
# The model runtime is in libvocarin only: every function the runtime archive defines is
# exported by libvocarin, and no consumer of libvocarin (the add-on, the example host) holds a
# copy of any of them, exported or not.
#   runtime_linked_once.sh NM RUNTIME_ARCHIVE LIBVOCARIN CONSUMER...
set -euo pipefail
nm=$1 archive=$2 library=$3
shift 3
functions=$(mktemp)
trap 'rm -f "$functions"' EXIT
"$nm" -g --defined-only "$archive" 2>/dev/null | awk 'NF == 3 && $2 == "T" { print $3 }' |
  sort -u >"$functions"
count=$(wc -l <"$functions")
if ((count == 0)); then
  echo "no functions found in $archive" >&2
  exit 1
fi
status=0
missing=$("$nm" -D --defined-only "$library" | awk '{ print $3 }' | sort -u |
  comm -13 - "$functions" | wc -l)
if ((missing)); then
  echo "$library does not export $missing of the runtime's $count functions" >&2
  status=1
fi
for consumer in "$@"; do
  copies=$("$nm" --defined-only "$consumer" | awk '{ print $3 }' | sort -u |
    comm -12 - "$functions" | wc -l)
  if ((copies)); then
    echo "$consumer holds its own copy of $copies of the runtime's $count functions" >&2
    status=1
  fi
done
((status)) || echo "the runtime's $count functions are in $(basename "$library") only"
exit $status
