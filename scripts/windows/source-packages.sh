# What the Windows dependency scripts share (sourced, not run): the compiler cache, Debian's
# source packages, and building each package once with its time and size recorded.
# The sourcing script sets prefix, work (where sources unpack), stamps and niceness.

launcher=()
cc_wrap=""
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cc_wrap="ccache "
fi
run() { nice -n "$niceness" "$@"; }

source_version() { apt-cache showsrc "$1" | sed -n 's/^Version: //p' | head -1; }

# Unpacks Debian's source package $1 (with its patches applied) under $work; prints its folder.
debian_source() {
  local name="$1" version dir
  version="$(source_version "$name")"
  [ -n "$version" ] || { echo "No source package $name: run scripts/setup.sh --windows" >&2; exit 1; }
  version="${version#*:}"  # the epoch (1:2.1.5-2) is not in the folder's name
  version="${version%-*}"
  dir="$(find "$work" -maxdepth 1 -type d -name "${name}-${version}" | head -1)"
  if [ -z "$dir" ]; then
    (cd "$work" && run apt-get source -qq "$name" >/dev/null 2>&1)
    dir="$(find "$work" -maxdepth 1 -type d -name "${name}-${version}" | head -1)"
  fi
  [ -n "$dir" ] || { echo "apt-get source $name did not give ${name}-${version}" >&2; exit 1; }
  echo "$dir"
}

configured_only=0
# With KAVREL_DEPS_MISSING=1, build_once builds nothing and prints the packages it would build.
missing_only="${KAVREL_DEPS_MISSING:-0}"
# Runs step function $2 for package $1 unless its stamp says it is built; records time and size.
build_once() {
  local package="$1" step="$2" version="$3"
  local stamp="$stamps/$package-$version"
  if [ -e "$stamp" ]; then
    ((missing_only)) || echo "$package $version: already built"
    return
  fi
  if ((missing_only)); then
    echo "$package"
    return
  fi
  echo "$package $version: building"
  local before size spent TIMEFORMAT="%R s wall, %U s user + %S s system CPU"
  before="$(du -sk "$prefix" --exclude=.work | cut -f1)"
  # CPU time as well as wall time: on a shared machine the wall time says little.
  { time "$step" 2>&3; } 3>&2 2>"$stamps/.time"
  spent="$(cat "$stamps/.time")"
  size=$(($(du -sk "$prefix" --exclude=.work | cut -f1) - before))
  if ((configured_only)); then
    printf '%s %s: configured only, %s (load %s)\n' "$package" "$version" "$spent" \
      "$(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$prefix/build-times.txt"
    configured_only=0
    return
  fi
  printf '%s %s: %s, %d KiB installed (load %s)\n' "$package" "$version" "$spent" "$size" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$prefix/build-times.txt"
  touch "$stamp"
}
