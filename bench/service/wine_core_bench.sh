#!/usr/bin/env bash
# What Wine costs the Windows core: the same folder indexed by `kavrelcli --once` of the Linux
# build and of the Windows build under Wine, then the same `--search` queries against each
# index, from fresh processes.
#
#   bench/service/wine_core_bench.sh LINUX_BUILD WINDOWS_BUILD [MAX_FILES] [RUNS]
#
# The corpus is the changelogs, licences, READMEs and NEWS files of the packages installed here
# (as bench/search/cli_bench.sh), MAX_FILES of them (default 2000). RUNS (default 10) runs per
# query. No model is installed, so --once reads and indexes every file and leaves them waiting
# for the text model, on both systems alike. Prints wall and CPU time and the Windows/Linux
# ratios, with the load average before and after. Under Wine a program's children and the
# wineserver daemon are not children the shell waits for, so no process's own accounting holds
# all of it: the CPU time is the machine's (user + nice + system over all cores, /proc/stat)
# during the run. Run it on an otherwise idle machine.
set -euo pipefail

linux_build=$(cd "${1:?Linux build directory}" && pwd)
windows_build=$(cd "${2:?Windows build directory}" && pwd)
max_files=${3:-2000}
runs=${4:-10}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
wine_run="$here/scripts/windows/wine-run"
linux_cli="$linux_build/src/kavrelcli"
windows_cli="$windows_build/src/kavrelcli.exe"
with_environment="$windows_build/with_environment.exe"
[[ -x $linux_cli ]] || { echo "no $linux_cli" >&2; exit 1; }
[[ -f $windows_cli && -f $with_environment ]] || { echo "no $windows_cli or $with_environment" >&2; exit 1; }
work=$(mktemp -d /tmp/kavrel-wine-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

# As .txt files, which both configurations index (changelog.Debian, copyright, README...).
source "$here/bench/support/doc_corpus.sh"
copy_doc_corpus "$work/docs" "$max_files" .txt
echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# Both configurations: no GPU, no channel (--search then reads the index alone), the corpus watched.
settings='"use_gpu": false, "gpu_layers": 0, "gpu_detection_version": 4, "command_port": 0'
mkdir -p "$work/linux/config/kavrel" "$work/linux/data" "$work/linux/run"
chmod 700 "$work/linux/run"
printf '{%s, "watched_folders": ["%s"]}\n' "$settings" "$work/docs" >"$work/linux/config/kavrel/config.json"
# Wine shows the Unix root as drive Z:.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
json_path() { local p; p=$(windows_path "$1"); printf '%s' "${p//\\/\\\\}"; }
mkdir -p "$work/windows/appdata/kavrel" "$work/windows/temp"
printf '{%s, "watched_folders": ["%s"]}\n' "$settings" "$(json_path "$work/docs")" \
  >"$work/windows/appdata/kavrel/config.json"

linux_env=(env XDG_CONFIG_HOME="$work/linux/config" XDG_DATA_HOME="$work/linux/data"
           XDG_RUNTIME_DIR="$work/linux/run")
# Under Wine the profile's variables come from the prefix: with_environment sets them.
windows_env=("$wine_run" "$with_environment" APPDATA="$(windows_path "$work/windows/appdata")"
             TEMP="$(windows_path "$work/windows/temp")" TMP="$(windows_path "$work/windows/temp")" --)

# Wine's server stays up between programs, so that each measurement holds the program, not the
# server's start.
"$wine_run" cmd /c exit >/dev/null 2>&1 || true
ticks_per_second=$(getconf CLK_TCK)
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4; exit }' /proc/stat; }

# One run: "wall cpu" in seconds; the program's output is kept in $work/last.log.
measure() {
  local before start
  before=$(machine_ticks)
  start=$(date +%s.%N)
  "$@" >"$work/last.log" 2>&1 || {
    # Without Wine's process and thread lists, a crash report keeps its exception and backtrace.
    echo "failed: $*" >&2; grep -Ev '^[[:space:]]*[0-9a-f]{8} ' "$work/last.log" | tail -60 >&2; exit 1; }
  echo "$(echo "$(date +%s.%N) - $start" | bc) $(echo "scale=3; ($(machine_ticks) - $before) / $ticks_per_second" | bc)"
}

echo "== Index: kavrelcli --once"
read -r linux_wall linux_cpu < <(measure "${linux_env[@]}" "$linux_cli" --once --no-tray)
linux_indexed=$(grep -o 'Files indexed: [0-9]*' "$work/last.log" | tail -1)
read -r windows_wall windows_cpu < <(measure "${windows_env[@]}" "$(windows_path "$windows_cli")" --once --no-tray)
windows_indexed=$(grep -o 'Files indexed: [0-9]*' "$work/last.log" | tail -1)
printf '%-8s %10s %10s  %s\n' "" "wall s" "CPU s" "result"
printf '%-8s %10.2f %10.2f  %s\n' Linux "$linux_wall" "$linux_cpu" "$linux_indexed"
printf '%-8s %10.2f %10.2f  %s\n' Windows "$windows_wall" "$windows_cpu" "$windows_indexed"
printf 'Windows/Linux: wall %.2fx, CPU %.2fx\n' "$(echo "$windows_wall / $linux_wall" | bc -l)" \
  "$(echo "$windows_cpu / $linux_cpu" | bc -l)"

# p50 of RUNS runs, wall and CPU each on its own: "wall cpu".
median_of() {
  local out=$1; shift
  : >"$out"
  for ((i = 0; i < runs; i++)); do measure "$@" >>"$out"; done
  local middle=$(((runs + 1) / 2))
  echo "$(cut -d' ' -f1 "$out" | sort -n | sed -n "${middle}p") $(cut -d' ' -f2 "$out" | sort -n | sed -n "${middle}p")"
}

echo "== kavrelcli --search, p50 of $runs fresh processes"
printf '%-22s %18s %18s %18s\n' query "Linux wall/CPU ms" "Windows wall/CPU ms" "ratio wall/CPU"
for query in license 'copyright holders' 'free software foundation' debian the; do
  read -r lw lc < <(median_of "$work/linux.times" "${linux_env[@]}" "$linux_cli" --search "$query")
  linux_hits=$(grep -c '^/' "$work/last.log" || true)
  read -r ww wc < <(median_of "$work/windows.times" "${windows_env[@]}" "$(windows_path "$windows_cli")" --search "$query")
  windows_hits=$(grep -c '^Z:' "$work/last.log" || true)
  printf '%-22s %8.0f / %-7.0f %8.0f / %-7.0f %7.2fx / %-6.2fx %s\n' "$query" \
    "$(echo "$lw * 1000" | bc)" "$(echo "$lc * 1000" | bc)" "$(echo "$ww * 1000" | bc)" "$(echo "$wc * 1000" | bc)" \
    "$(echo "$ww / $lw" | bc -l)" "$(echo "$wc / $lc" | bc -l)" \
    "$([[ $linux_hits == "$windows_hits" ]] && echo "($linux_hits results on each)" || echo "(results differ: $linux_hits, $windows_hits)")"
done
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
