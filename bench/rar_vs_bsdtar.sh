#!/usr/bin/env bash
# Unpacking speed of the archive library against `bsdtar -xf` (libarchive's own tool, which reads the rar
# the library reads through) on the same stored rar package, RAR5 and RAR 1.5-4.x, in the same run, each
# judged by its median round. Stored data is where checking every byte's CRC-32 shows: nothing else costs
# much. Given a second build folder (an older build, say), its unpack takes its turns as well.
# Usage: bench/rar_vs_bsdtar.sh [build folder] [size in MiB] [reference build folder]
set -euo pipefail
build=${1:-build}
mib=${2:-300}
reference=${3:-}
. "$(dirname "$0")/report.sh"
writers=$(cd "$(dirname "$0")/../archive/tests" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/src"
# An installer-like mix: a large file that does not compress, a large text, many small files.
head -c "$((mib * 1024 * 1024 / 2))" /dev/urandom > "$dir/src/payload.bin"
{ base64 "$dir/src/payload.bin" || true; } | head -c "$((mib * 1024 * 1024 / 2))" > "$dir/src/resources.txt"
members=("payload.bin=$dir/src/payload.bin" "resources.txt=$dir/src/resources.txt")
for i in $(seq 1 500); do
  echo "file $i $(date +%N)" > "$dir/src/small-$i.txt"
  members+=("data/small-$i.txt=$dir/src/small-$i.txt")
done

seconds() { local s=$(date +%s.%N); "$@" > /dev/null; echo "$(date +%s.%N) - $s" | bc; }
unpack() {
  case $1 in
    bsdtar) mkdir "$3" && bsdtar -xf "$2" -C "$3" ;;
    ours) "$build/bench/unpack_package" "$2" "$3" ;;
    reference) "$reference/bench/unpack_package" "$2" "$3" ;;
  esac
}
median() { sort -n "$1" | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'; }

contenders=(bsdtar ours)
[ -n "$reference" ] && contenders+=(reference)
rounds=${QEL_BENCH_ROUNDS:-5}
for version in 5 4; do
  package="$dir/package$version.rar"
  python3 "$writers/make_rar$version.py" "$package" "${members[@]}"
  for round in $(seq "$rounds"); do
    for c in $(turns "$round" "${contenders[@]}"); do
      rm -rf "$dir/by-$c"
      seconds unpack "$c" "$package" "$dir/by-$c" >> "$dir/$c-$version.times"
    done
    if [ "$round" = 1 ]; then
      for c in "${contenders[@]}"; do
        diff -r "$dir/by-bsdtar" "$dir/by-$c" > /dev/null ||
          { echo "the trees unpacked by bsdtar and $c differ"; exit 1; }
      done
    fi
  done
  rm -f "$package"
  name=$([ "$version" = 5 ] && echo RAR5 || echo "RAR 1.5-4.x")
  ref=$(median "$dir/bsdtar-$version.times")
  ours=$(median "$dir/ours-$version.times")
  echo "$name, bsdtar -xf: ${ref}s for a ${mib} MiB stored package" \
    "(median of $rounds rounds: $(tr '\n' ' ' < "$dir/bsdtar-$version.times"))"
  echo "$name, QelCompress: ${ours}s (rounds: $(tr '\n' ' ' < "$dir/ours-$version.times"))"
  if [ -n "$reference" ]; then
    older=$(median "$dir/reference-$version.times")
    echo "$name, $reference: ${older}s (rounds: $(tr '\n' ' ' < "$dir/reference-$version.times"))"
    echo "$name, speed against it (its time / ours): $(ratio "$older" "$ours")"
  fi
  r=$(ratio "$ref" "$ours")
  echo "$name, speed ratio (bsdtar time / ours, target >= 1.0): $r"
  row "Unpacking a ${mib} MiB stored $name package (median of $rounds)" "$(fixed "$ours") s" \
    "bsdtar -xf: $(fixed "$ref") s" "$r" ">= 1.0" "$(meets "$r" ">=" 1.0)"
done
