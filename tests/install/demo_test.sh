#!/usr/bin/env bash
# scripts/demo runs to its end on the dev build and says what it showed in plain words: the
# slow pushes that arrived, the update that reached editor, and that newsbar was offered its
# unchanged entry after the restart rather than "no update" beside a push.
#
# Usage: demo_test.sh SOURCE_DIR OUTPUT_FILE
set -uo pipefail

source_dir="$1" output="$2"
"$source_dir/scripts/demo" --no-build >"$output" 2>&1
code=$?
[ "$code" -eq 0 ] || {
  tail -n 30 "$output" >&2
  echo "demo_test: scripts/demo exited $code" >&2
  exit 1
}
failed=0
for pattern in \
  '^slow configuration pushes that reached newsbar for kestrel_news:$' \
  '^  event [13] \((current|updated)\): \{"blocked_sources":' \
  '^editor received the new kestrel_skin, event 3 \(updated\): \{.*"accent":"#e8590c"' \
  '^newsbar (was offered its cached kestrel_news again \(event 1, current\), and got no update|got no update: kestrel_news did not change)$' \
  '^network library: loaded: ' \
  '^demo done$'; do
  grep -qE -- "$pattern" "$output" || {
    echo "demo_test: the demo's output has no line matching: $pattern" >&2
    failed=1
  }
done
if grep -q 'newsbar received no update' "$output"; then
  echo "demo_test: the demo still says 'newsbar received no update'" >&2
  failed=1
fi
exit "$failed"
