# Sourced by the scripts that build. `procurat_configure DIR ARGS...` configures the tree DIR
# of the source tree $root with Ninja and the compiler cache; a tree that another generator
# made is configured anew (its objects are rebuilt, from the cache when they are in it).
# Paths inside the tree hash as relative, so a fresh clone elsewhere reuses the compiler cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1

procurat_configure() {
  local dir=$1
  shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -G Ninja -S "$root" -B "$dir" "$@" >/dev/null
}

# The libFuzzer tree DIR: clang, only the libraries the targets need; more cmake arguments may
# follow.
procurat_configure_fuzz() {
  local dir=$1
  shift
  CC=clang CXX=clang++ procurat_configure "$dir" -DCMAKE_BUILD_TYPE=Debug -DPROCURAT_FUZZ=ON "$@"
}
