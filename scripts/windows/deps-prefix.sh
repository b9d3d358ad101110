# Sourced by the Windows scripts: where the dependency prefix of build-deps.sh lives.
# Outside the source tree, in the machine's cache, so that every clone (CI clones afresh
# each run) reuses one prefix. Raise the tag when a change to build-deps.sh must rebuild
# what an existing prefix holds: a new tag is a new, empty prefix.
kavrel_windows_deps_tag=1
kavrel_windows_deps="${KAVREL_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/kavrel/windows-deps-$kavrel_windows_deps_tag}"
