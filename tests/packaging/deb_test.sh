#!/bin/bash
# Builds the .deb from the already-built tree with the build tree's CPack
# configuration and checks it with dpkg-deb: its name, its control fields
# (the shared-library Depends come from dpkg-shlibdeps), its conffiles, and
# that it unpacks to exactly the files of an installation with the prefix
# /usr, whose program runs; its changelog, whose latest entry must be this
# version; its copyright file; and lintian, which must find no error and no
# warning.
#
# cpack would first build the "preinstall" target, which stamps a new build
# time into the program and relinks it while other tests run; installing
# through the install script instead packages the tree as it is. The
# install script strips the program when CMAKE_INSTALL_DO_STRIP is set, as
# `make deb` has it done (CPACK_STRIP_FILES).
source "$(dirname "$0")/common.sh"
need cpack dpkg dpkg-deb dpkg-shlibdeps dpkg-parsechangelog lintian /usr/bin/python3

out=$scratch/out
if ! log=$(cd "$scratch" && cpack --config "$build_dir/CPackConfig.cmake" -B "$out" \
  -D CPACK_INSTALL_CMAKE_PROJECTS= -D CMAKE_INSTALL_DO_STRIP=1 \
  -D "CPACK_INSTALL_SCRIPTS=$build_dir/packaging/cmake_install.cmake" 2>&1); then
  echo "$log" >&2
  exit 1
fi
deb=$out/vardel-agent_${version}_$(dpkg --print-architecture).deb
if [[ ! -f $deb ]]; then
  fail "no $(basename "$deb"); cpack made: $(cd "$out" && ls -- *.deb 2>/dev/null)"
  finish
fi

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == vardel-agent ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Section) == net ]] || fail "Section: $(field Section)"
# The Maintainer is the one the build was configured with.
maintainer=$(sed -n 's/^VARDEL_PACKAGE_MAINTAINER:STRING=//p' "$build_dir/CMakeCache.txt")
[[ $maintainer == *"<"*@*">" && $(field Maintainer) == "$maintainer" ]] ||
  fail "Maintainer: $(field Maintainer), configured: $maintainer"
[[ $(field Recommends) == xdg-utils ]] || fail "Recommends: $(field Recommends)"
[[ -n $(field Description) ]] || fail "no Description"
# The program links libcurl, libsystemd and the C runtime (the C++ runtime
# is linked in).
depends=" $(field Depends | sed 's/ *([^)]*)//g; s/,/ /g') "
for lib in libc6 libcurl4 libsystemd0; do
  [[ $depends == *" $lib "* ]] || fail "Depends lacks $lib: $(field Depends)"
done
conffiles=$(dpkg-deb --info "$deb" conffiles 2>&1) || true
[[ $conffiles == /etc/xdg/autostart/vardel-agent.desktop ]] || fail "conffiles: $conffiles"

root=$scratch/root
dpkg-deb --extract "$deb" "$root" || fail "dpkg-deb --extract"
if ! layout=$(diff <(expected_files /usr) <(files_under "$root")); then
  fail "files in the package (< expected, > packaged):"$'\n'"$layout"
fi
grep -qx "ExecStart=/usr/bin/vardel-agent" "$root/usr/lib/systemd/user/vardel-agent.service" ||
  fail "packaged unit: $(grep ^ExecStart= "$root/usr/lib/systemd/user/vardel-agent.service")"
grep -qx "Exec=/usr/bin/vardel-agent" "$root/etc/xdg/autostart/vardel-agent.desktop" ||
  fail "packaged autostart entry: $(grep ^Exec= "$root/etc/xdg/autostart/vardel-agent.desktop")"
first=$("$root/usr/bin/vardel-agent" --version | head -n 1)
[[ $first == "vardel-agent version vardel-agent $version" ]] || fail "packaged program's version: $first"

# A release needs its changelog entry.
zcat "$root/usr/share/doc/vardel-agent/changelog.gz" >"$scratch/changelog" || fail "reading changelog.gz"
changelog_version=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version 2>&1) || true
[[ $changelog_version == "$version" ]] || fail "latest changelog entry: $changelog_version, package: $version"

# The copyright file in Debian's machine-readable format, read with Debian's
# parser: every file is under the licence that LICENSE holds (Apache-2.0),
# with its text where Debian systems keep it.
cmp -s "$here/../../LICENSE" /usr/share/common-licenses/Apache-2.0 ||
  fail "LICENSE is not the text of the Apache License 2.0 that the copyright file names"
if ! problems=$(/usr/bin/python3 - "$root/usr/share/doc/vardel-agent/copyright" 2>&1 <<'PY'
import sys
from debian import copyright
with open(sys.argv[1]) as f:
    parsed = copyright.Copyright(f, strict=True)
texts = {p.license.synopsis: p.license.text for p in parsed.all_license_paragraphs()}
problems = []
files = list(parsed.all_files_paragraphs())
if not files or files[0].files != ("*",):
    problems.append("the first Files paragraph is not Files: *")
for p in files:
    where = " ".join(p.files)
    if not p.copyright:
        problems.append(where + ": no Copyright")
    if p.license is None or p.license.synopsis != "Apache-2.0":
        problems.append(where + ": License is not Apache-2.0")
    elif "/usr/share/common-licenses/Apache-2.0" not in (p.license.text or texts.get("Apache-2.0", "")):
        problems.append(where + ": the licence text does not point to /usr/share/common-licenses/Apache-2.0")
print("\n".join(problems))
sys.exit(1 if problems else 0)
PY
); then
  fail "copyright file:"$'\n'"$problems"
fi

# lintian warns about running as root on stderr; the tags go to stdout.
if ! tags=$(lintian --fail-on error,warning "$deb" 2>/dev/null); then
  fail "lintian:"$'\n'"$tags"
fi

finish
