# Shared by the packaging tests: arguments, a scratch directory, failure
# counting, and installing the build tree's files somewhere.
# Usage: <test>.sh BUILD_DIR VERSION
set -euo pipefail

build_dir=$(cd "$1" && pwd)
version=$2
here=$(cd "$(dirname "$0")" && pwd)
if [[ ! -x $build_dir/vardel-agent ]]; then
  echo "no vardel-agent in $build_dir; build it first" >&2
  exit 1
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
need() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
  done
}

# install_into DESTDIR PREFIX: runs the install rules as `cmake --install`
# would. All of them live in packaging/; running that directory's script
# leaves the build tree's install_manifest.txt alone (tests run in parallel,
# and a real installation's manifest must survive them).
install_into() {
  DESTDIR=$1 cmake -DCMAKE_INSTALL_PREFIX="$2" -P "$build_dir/packaging/cmake_install.cmake" >/dev/null
}

# files_under DIR: "mode path" of every file below DIR, sorted.
files_under() {
  (cd "$1" && find . -type f -printf '%m %P\n' | LC_ALL=C sort)
}

# expected_files PREFIX: what an installation with that prefix holds, in the
# form of files_under (paths relative to the root).
expected_files() {
  local prefix=${1#/} etc zsh=site-functions
  if [[ $prefix == usr ]]; then etc=etc; else etc=$prefix/etc; fi
  if [[ $prefix == usr && -e /etc/debian_version ]]; then zsh=vendor-completions; fi
  printf '%s\n' \
    "755 $prefix/bin/vardel-agent" \
    "644 $prefix/share/man/man1/vardel-agent.1.gz" \
    "644 $prefix/share/doc/vardel-agent/changelog.gz" \
    "644 $prefix/share/doc/vardel-agent/copyright" \
    "644 $prefix/share/doc/vardel-agent/examples/agent.env" \
    "644 $prefix/share/bash-completion/completions/vardel-agent" \
    "644 $prefix/share/fish/vendor_completions.d/vardel-agent.fish" \
    "644 $prefix/share/zsh/$zsh/_vardel-agent" \
    "644 $prefix/lib/systemd/user/vardel-agent.service" \
    "644 $etc/xdg/autostart/vardel-agent.desktop" |
    LC_ALL=C sort
}
