#!/usr/bin/env bash
# Whole-process time of the command line's read-only commands against recoll's
# recollq on the same texts: the changelogs, licences, READMEs and NEWS files
# of the packages installed here, unpacked into one folder and indexed by both.
#
#   bench/search/cli_bench.sh BUILD_DIR [RUNS] [MAX_FILES]
#
# RUNS (default 40) runs per command; MAX_FILES (default: all) keeps the
# corpus small for a quick check. Installs recollcmd (the reference) when it
# is missing. Prints, per command, p50 and p95 of the wall time and of the CPU
# time (user + system, from the kernel's accounting of the finished process)
# and the ratios of the p50 wall and CPU times to recollq's for the same task:
#   kavrelcli --search Q   against   recollq -n 50 Q  (and -A, with abstracts, for reference)
#   kavrelcli --stats      against   recollq -P       (reads the whole index for its date span)
#   kavrelcli --version    against   recollq -h       (prints its usage: the cost of starting)
# with the load average before and after, and the known-item figures of our
# index of that folder. The service is not running: --stats reads the index.
set -euo pipefail

build=$(cd "${1:?build directory}" && pwd)
runs=${2:-40}
max_files=${3:-0}
work=$(mktemp -d /tmp/kavrel-cli-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

if ! command -v recollq >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends recollcmd >/dev/null
fi

# The texts, unpacked: docs/<package>/<name>.
source "$(dirname "${BASH_SOURCE[0]}")/../support/doc_corpus.sh"
copy_doc_corpus "$work/docs" "$max_files"

export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_CONFIG_HOME/kavrel" "$XDG_DATA_HOME/kavrel" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# As a machine without a usable GPU leaves it after the service's first start;
# no channel, so that --stats reads the index as it does with no service running.
printf '{"use_gpu": false, "gpu_layers": 0, "gpu_detection_version": 4, "command_port": 0}\n' \
  >"$XDG_CONFIG_HOME/kavrel/config.json"

known_item=$build/bench/known_item_bench
[[ -x $known_item ]] || known_item=$build/bench/search/known_item_bench
echo "== Known-item queries (index kept for the timings)"
"$known_item" 200 "$work/docs" "$XDG_DATA_HOME/kavrel/file_index.db"

mkdir -p "$work/recoll"
printf 'topdirs = %s\nindexstemminglanguages = english\n' "$work/docs" >"$work/recoll/recoll.conf"
start=$(date +%s.%N)
recollindex -c "$work/recoll" >/dev/null 2>&1
echo "recollindex: $(echo "$(date +%s.%N) - $start" | bc) s"

# Every command of the table, one per line: label <TAB> reference label <TAB> argv (NUL-free, shell words).
cli=$build/src/kavrelcli
rq=(recollq -c "$work/recoll")
commands=$work/commands
: >"$commands"
add() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$commands"; }
for query in a de the license copyright "free software" "gnu general public"; do
  add "kavrelcli --search '$query'" "recollq -n 50 '$query'" "$(printf '%q ' "$cli" --search "$query")"
  add "recollq -n 50 '$query'" "" "$(printf '%q ' "${rq[@]}" -n 50 "$query")"
  add "recollq -n 50 -A '$query'" "" "$(printf '%q ' "${rq[@]}" -n 50 -A "$query")"
done
add "kavrelcli --stats" "recollq -P" "$(printf '%q ' "$cli" --stats)"
add "recollq -P" "" "$(printf '%q ' "${rq[@]}" -P)"
add "kavrelcli --version" "recollq -h" "$(printf '%q ' "$cli" --version)"
add "recollq -h" "" "$(printf '%q ' "${rq[@]}" -h)"

echo
echo "== Whole process over $runs runs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$commands" "$runs" <<'EOF'
import os, shlex, subprocess, sys, time

path, runs = sys.argv[1], int(sys.argv[2])
rows = [line.rstrip("\n").split("\t") for line in open(path)]

def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]

def measure(argv):
    walls, cpus = [], []
    with open(os.devnull, "wb") as null:
        for _ in range(runs):
            start = time.perf_counter()
            child = subprocess.Popen(argv, stdout=null, stderr=null, stdin=subprocess.DEVNULL)
            _, _, usage = os.wait4(child.pid, 0)
            walls.append((time.perf_counter() - start) * 1000)
            cpus.append((usage.ru_utime + usage.ru_stime) * 1000)
    return walls, cpus

results = {}
for label, _, command in rows:
    results[label] = measure(shlex.split(command))

print(f"{'command':44} {'wall p50/p95 ms':>17} {'CPU p50/p95 ms':>17} {'ratio wall/CPU':>15}")
for label, reference, _ in rows:
    walls, cpus = results[label]
    ratio = ""
    if reference:
        wall_ratio = pct(walls, 0.5) / pct(results[reference][0], 0.5)
        cpu_ratio = pct(cpus, 0.5) / pct(results[reference][1], 0.5)
        ratio = f"{wall_ratio:.2f}x/{cpu_ratio:.2f}x"
    print(f"{label[:44]:44} {pct(walls, 0.5):8.1f}/{pct(walls, 0.95):7.1f} {pct(cpus, 0.5):8.1f}/{pct(cpus, 0.95):7.1f} {ratio:>15}")
EOF
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "libraries kavrelcli loads: $(ldd "$cli" | wc -l)"
