#!/usr/bin/env bash
# The Windows service end to end under Wine: `kavrelcli.exe --once` indexes a folder whose
# folders and files are named in several scripts, then `kavrelcli.exe --search` finds each
# document by a word of its text and prints its name intact. The folder is configured as
# z:\..., files named Z:\... are the same files; and without --no-tray the start promises
# no tray that Windows does not have.
#   once_search_windows.sh KAVRELCLI_EXE WINE_RUN WITH_ENVIRONMENT_EXE
set -euo pipefail
cli=${1:?kavrelcli.exe}
wine_run=${2:?wine-run}
with_environment=${3:?with_environment.exe}
work=$(mktemp -d /tmp/kavrel-once-search-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Wine shows the Unix root as drive Z:.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
json_path() { local p; p=$(windows_path "$1"); printf '%s' "${p//\\/\\\\}"; }
# The same folder as a user may type it, with the drive letter in lower case.
lower_drive() { printf 'z%s' "${1#Z}"; }

docs="$work/docs"
declare -A documents=(
  ["résumé/Lebenslauf für Müller.txt"]="quarterly zebra figures"
  ["отчёт/годовой отчёт.csv"]="region,walrus,total"
  ["資料/会議メモ.json"]='{"topic": "narwhal migration"}'
  ["emoji 📁/notes 🦊.xml"]="<notes><item>okapi sighting</item></notes>"
)
for name in "${!documents[@]}"; do
  mkdir -p "$docs/$(dirname "$name")"
  printf '%s\n' "${documents[$name]}" >"$docs/$name"
done

mkdir -p "$work/appdata/kavrel" "$work/temp"
printf '{"use_gpu": false, "gpu_layers": 0, "gpu_detection_version": 4, "command_port": 0, "file_extensions": [".txt", ".csv", ".json", ".xml"], "watched_folders": ["%s"]}\n' \
  "$(lower_drive "$(json_path "$docs")")" >"$work/appdata/kavrel/config.json"
# Wine gives a program the prefix's profile variables, whatever the Unix environment says.
run() {
  "$wine_run" "$with_environment" APPDATA="$(windows_path "$work/appdata")" TEMP="$(windows_path "$work/temp")" \
    TMP="$(windows_path "$work/temp")" -- "$(windows_path "$cli")" "$@"
}

# Without --no-tray, as a user starts it: Windows has no tray, so the start says so once and
# promises none.
if ! run --once >"$work/once.log" 2>&1; then
  echo "--once failed:"; cat "$work/once.log"; exit 1
fi
if grep -qi "system tray\|tray icon" "$work/once.log" || [ "$(grep -c "Falling back to headless mode" "$work/once.log")" != 1 ]; then
  echo "--once without --no-tray should say once that it runs headless, and promise no tray:"
  cat "$work/once.log"; exit 1
fi
if ! grep -q "Files indexed: ${#documents[@]}" "$work/once.log"; then
  echo "--once did not index the ${#documents[@]} documents:"; cat "$work/once.log"; exit 1
fi

failed=0
check() {
  local word=$1 name=$2 out
  out=$(run --search "$word" 2>&1) || { echo "--search $word failed: $out"; failed=1; return; }
  # The printed path ends in the file's own name, as Windows spells it.
  local expected
  expected=$(windows_path "$docs/$name")
  if ! grep -qF -- "$expected" <<<"$out"; then
    printf 'searching %s: expected %s in:\n%s\n' "$word" "$expected" "$out"; failed=1
  fi
}
check zebra "résumé/Lebenslauf für Müller.txt"
check walrus "отчёт/годовой отчёт.csv"
check narwhal "資料/会議メモ.json"
check okapi "emoji 📁/notes 🦊.xml"
# The folder was configured as z:, the file is named as Z:: one file, one row, one result.
zebra_file=$(windows_path "$docs/résumé/Lebenslauf für Müller.txt")
if ! run --reindex-file "$zebra_file" >"$work/reindex.log" 2>&1; then
  echo "--reindex-file failed:"; cat "$work/reindex.log"; failed=1
fi
results=$(run --search zebra --json 2>&1 | grep -ciF "Lebenslauf" || true)
if [ "$results" != 1 ]; then
  echo "after --reindex-file $zebra_file, --search zebra found $results results, not 1:"
  run --search zebra 2>&1; failed=1
fi
# A word in no document finds nothing.
if run --search quokka 2>&1 | grep -qF "$(windows_path "$docs")"; then
  echo "searching quokka found a document"; failed=1
fi
exit "$failed"
