#!/bin/bash
# Builds the .deb from the already-built tree with the build tree's CPack
# configuration and checks it with dpkg-deb: its name, its control fields
# (the shared-library Depends come from dpkg-shlibdeps), its conffiles, and
# that it unpacks to exactly the files of an installation with the prefix
# /usr, whose program runs.
#
# cpack would first build the "preinstall" target, which stamps a new build
# time into the program and relinks it while other tests run; installing
# through the install script instead packages the tree as it is.
source "$(dirname "$0")/common.sh"
need cpack dpkg dpkg-deb dpkg-shlibdeps

out=$scratch/out
if ! log=$(cd "$scratch" && cpack --config "$build_dir/CPackConfig.cmake" -B "$out" \
  -D CPACK_INSTALL_CMAKE_PROJECTS= \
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
[[ $(field Maintainer) == *"<"*@*">" ]] || fail "Maintainer: $(field Maintainer)"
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

finish
