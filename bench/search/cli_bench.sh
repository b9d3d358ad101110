#!/usr/bin/env bash
# Whole-process time of a command-line search, against recoll's recollq on the
# same texts: the changelogs, licences, READMEs and NEWS files of the packages
# installed here, unpacked into one folder and indexed by both.
#
#   bench/search/cli_bench.sh BUILD_DIR [RUNS]     (default 40 runs per query)
#
# Installs recollcmd (the reference) when it is missing. Prints p50 and p95 of
# the wall time of each program per query, the load average beside them, and
# the known-item figures of our index of that folder.
set -euo pipefail

build=$(cd "${1:?build directory}" && pwd)
runs=${2:-40}
work=$(mktemp -d /tmp/kavrel-cli-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

if ! command -v recollq >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends recollcmd >/dev/null
fi

# The texts, unpacked: docs/<package>/<name>.
find /usr/share/doc -type f \( -name 'changelog*' -o -name copyright -o -name 'README*' -o -name 'NEWS*' \) |
  while read -r file; do
    package=$(basename "$(dirname "$file")")
    name=$(basename "$file" .gz)
    mkdir -p "$work/docs/$package"
    if [[ $file == *.gz ]]; then gzip -dc "$file" >"$work/docs/$package/$name" 2>/dev/null || true
    else cp "$file" "$work/docs/$package/$name"; fi
  done

export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_CONFIG_HOME/kavrel" "$XDG_DATA_HOME/kavrel" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
echo "== Known-item queries (index kept for the timings)"
"$build/bench/search/known_item_bench" 200 "$work/docs" "$XDG_DATA_HOME/kavrel/file_index.db"

mkdir -p "$work/recoll"
printf 'topdirs = %s\nindexstemminglanguages = english\n' "$work/docs" >"$work/recoll/recoll.conf"
start=$(date +%s.%N)
recollindex -c "$work/recoll" >/dev/null 2>&1
echo "recollindex: $(echo "$(date +%s.%N) - $start" | bc) s"

# p50 and p95 in milliseconds of RUNS runs of a command.
timed() {
  local samples=()
  for ((i = 0; i < runs; i++)); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    samples+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${samples[@]}" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%6.1f / %6.1f", v[int(NR * 0.5) + 1] / 1000, v[int(NR * 0.95) + 1] / 1000 }'
}

echo
echo "== Whole process, p50 / p95 ms over $runs runs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %-22s %-22s %-22s\n' query "kavrelcli --search" "kavrel-search" recollq
for query in a de the license copyright "free software" "gnu general public"; do
  printf '%-10s %-22s %-22s %-22s\n' "${query:0:10}" \
    "$(timed "$build/src/kavrelcli" --search "$query")" \
    "$( [[ -x $build/src/kavrel-search ]] && timed "$build/src/kavrel-search" --search "$query" || echo -)" \
    "$(timed recollq -c "$work/recoll" -n 50 "$query")"
done
echo "kavrelcli --version: $(timed "$build/src/kavrelcli" --version)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
