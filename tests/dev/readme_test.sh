#!/usr/bin/env bash
# The README stays a short start, and every page of the manual it links is there.
set -euo pipefail
src=$1
readme=$src/README.md
fail=0
lines=$(wc -l <"$readme")
if [ "$lines" -ge 150 ]; then echo "FAIL: README.md has $lines lines (fewer than 150 wanted)"; fail=1; fi
links=$(grep -o '](\([^)#]*\))' "$readme" | sed -e 's/^](//' -e 's/)$//' | grep -v '^[a-z]*://' || true)
[ -n "$links" ] || { echo "FAIL: README.md links no manual page"; fail=1; }
for l in $links; do
  [ -e "$src/$l" ] || { echo "FAIL: README.md links $l, which is missing"; fail=1; }
done
# Each manual page's own relative links resolve too.
for page in "$src"/share/doc/*.md "$src"/bench/README.md; do
  dir=$(dirname "$page")
  for l in $(grep -o '](\([^)#]*\))' "$page" | sed -e 's/^](//' -e 's/)$//' | grep -v '^[a-z]*://' || true); do
    [ -e "$dir/$l" ] || { echo "FAIL: ${page#$src/} links $l, which is missing"; fail=1; }
  done
done
[ $fail = 0 ] && echo "README: $lines lines, every linked page present"
exit $fail
