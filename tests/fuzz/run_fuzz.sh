#!/bin/sh
# run_fuzz.sh TARGET SEED_DIR [libFuzzer options...]: a short run over the committed seeds;
# inputs it finds go to a scratch folder, never into the source tree.
set -eu
target=$1
seeds=$2
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/corpus"
cd "$work"
"$target" "$@" -artifact_prefix="$work/" "$work/corpus" "$seeds"
