#!/bin/sh
# Makes one man page from its scdoc source and lints it: groff -ww must stay
# silent and mandoc must find no error. Used by the build (man/CMakeLists.txt).
#   build-page.sh SCDOC SOURCE.scd OUTPUT
set -eu
scdoc=$1 source=$2 output=$3
"$scdoc" < "$source" > "$output.tmp"
warnings=$(groff -ww -z -man "$output.tmp" 2>&1) || true
if [ -n "$warnings" ]; then
  printf '%s: groff -ww:\n%s\n' "$source" "$warnings" >&2
  rm -f "$output.tmp"
  exit 1
fi
if command -v mandoc >/dev/null 2>&1 && ! mandoc -T lint -W error "$output.tmp" >&2; then
  rm -f "$output.tmp"
  exit 1
fi
mv "$output.tmp" "$output"
