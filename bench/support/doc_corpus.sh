# Sourced by the benchmarks that index the texts of the packages installed here: the
# changelogs, licences, READMEs and NEWS files under /usr/share/doc, unpacked.
#
#   copy_doc_corpus DEST MAX_FILES [SUFFIX]
#
# Writes DEST/<package>/<name><SUFFIX> for the first MAX_FILES of them in name order (0: all)
# and prints "Corpus: N files, M MB".
copy_doc_corpus() {
  local dest=$1 max_files=$2 suffix=${3:-} count=0 file package name
  while read -r file; do
    if ((max_files > 0 && count >= max_files)); then break; fi
    package=$(basename "$(dirname "$file")")
    name=$(basename "$file" .gz)
    mkdir -p "$dest/$package"
    if [[ $file == *.gz ]]; then gzip -dc "$file" >"$dest/$package/$name$suffix" 2>/dev/null || true
    else cp "$file" "$dest/$package/$name$suffix"; fi
    count=$((count + 1))
  done < <(find /usr/share/doc -type f \( -name 'changelog*' -o -name copyright -o -name 'README*' -o -name 'NEWS*' \) | sort)
  echo "Corpus: $count files, $(du -sm "$dest" | cut -f1) MB"
}
