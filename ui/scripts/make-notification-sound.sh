#!/usr/bin/env bash
# Writes the notification sound, a short two-note chime as MP3, to the path
# given as the only argument (its directory is created when missing).
# Synthesised at build time with sox and encoded with lame, so the tree holds
# no audio file. The same tools give the same bytes on every run.
set -euo pipefail

if [ "$#" -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 OUTPUT.mp3" >&2
  exit 2
fi
out="$1"

for tool in sox lame; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$0: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# B5 then E6: a rising fourth, short enough not to intrude. Each note has a
# soft start so it does not click, and the second one rings out.
rate=44100
sox -R -D -n -r "$rate" -c 1 -b 16 "$work/first.wav" \
  synth 0.13 sine 987.77 fade q 0.005 0.13 0.06 gain -9
sox -R -D -n -r "$rate" -c 1 -b 16 "$work/second.wav" \
  synth 0.38 sine 1318.51 fade h 0.005 0.38 0.32 gain -9
sox -R -D "$work/first.wav" "$work/second.wav" "$work/chime.wav" pad 0 0.04

lame --quiet --noreplaygain -m m -b 96 "$work/chime.wav" "$work/chime.mp3"

mkdir -p "$(dirname "$out")"
# Written beside the target, then renamed, so a reader never sees half a file.
cp "$work/chime.mp3" "$out.tmp.$$"
mv -f "$out.tmp.$$" "$out"
