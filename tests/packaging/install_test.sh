#!/bin/bash
# Installs the build tree into scratch directories and checks every file:
# the layout for the prefixes /usr and /usr/local; for a prefix full of
# characters that need quoting, the unit (systemd-analyze verify, which also
# finds the program and the man page, on the unit alone), the autostart entry
# (desktop-file-validate, and GLib's reading of its Exec line) and the
# installed program; the man page (groff warnings); the example settings file
# as the agent reads it.
source "$(dirname "$0")/common.sh"
need cmake systemd-analyze desktop-file-validate groff /usr/bin/python3

for prefix in /usr /usr/local; do
  stage=$scratch/stage${prefix//\//-}
  install_into "$stage" "$prefix"
  if ! layout=$(diff <(expected_files "$prefix") <(files_under "$stage")); then
    fail "files installed with prefix $prefix (< expected, > installed):"$'\n'"$layout"
  fi
  # The unit and the autostart entry name the program under this prefix.
  grep -qx "ExecStart=$prefix/bin/vardel-agent" "$stage$prefix/lib/systemd/user/vardel-agent.service" ||
    fail "unit for prefix $prefix: ExecStart is $(grep ^ExecStart= "$stage$prefix/lib/systemd/user/vardel-agent.service")"
  desktop=$(find "$stage" -name vardel-agent.desktop)
  grep -qx "Exec=$prefix/bin/vardel-agent" "$desktop" ||
    fail "autostart entry for prefix $prefix: $(grep ^Exec= "$desktop")"
done

# A real installation (no DESTDIR) under a prefix with blanks, "$", "`" and
# "%": the files must still name the program so that systemd and the desktop
# find it.
odd="$scratch/odd dir\$x\`y%1"
install_into "" "$odd"
program=$odd/bin/vardel-agent
unit=$odd/lib/systemd/user/vardel-agent.service
desktop=$odd/etc/xdg/autostart/vardel-agent.desktop

# systemd-analyze verify loads the units that the agent's unit names and
# all that they pull in, and refuses when two of them claim one bus name:
# Debian's packages of mako and swaync both enable their unit for every user
# (under /etc/systemd/user) in graphical-session.target, and both claim
# org.freedesktop.Notifications. The search path here holds only the units
# of systemd itself that the agent's unit depends on, so the check sees the
# agent's unit alone, whatever else the machine has installed or enabled.
mkdir -m 700 "$scratch/runtime"
mkdir "$scratch/units"
systemd_units=$(pkg-config --variable=systemduserunitdir systemd 2>/dev/null) || systemd_units=/usr/lib/systemd/user
for dep in basic.target sockets.target timers.target paths.target shutdown.target exit.target \
  graphical-session.target app.slice; do
  [[ -e $systemd_units/$dep ]] || fail "systemd's user unit $dep is not in $systemd_units"
  ln -s "$systemd_units/$dep" "$scratch/units/$dep"
done
if ! out=$(cd "$scratch" && XDG_RUNTIME_DIR=$scratch/runtime MANPATH=$odd/share/man SYSTEMD_UNIT_PATH=$scratch/units \
  systemd-analyze --user verify "$unit" 2>&1) || [[ -n $out ]]; then
  fail "systemd-analyze --user verify $unit:"$'\n'"$out"$'\n'"$(grep ^ExecStart= "$unit")"
fi

if ! out=$(desktop-file-validate "$desktop" 2>&1) || [[ -n $out ]]; then
  fail "desktop-file-validate: $out"
fi
# GLib reads Exec= as desktops do: unescape the value, expand "%%", split
# like a shell.
argv=$(/usr/bin/python3 - "$desktop" <<'PY'
import sys
from gi.repository import GLib
keyfile = GLib.KeyFile()
keyfile.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)
group = GLib.KEY_FILE_DESKTOP_GROUP
assert keyfile.get_boolean(group, "X-systemd-skip"), "X-systemd-skip is not true"
ok, argv = GLib.shell_parse_argv(keyfile.get_string(group, "Exec").replace("%%", "%"))
print("\n".join(argv))
PY
) || fail "reading the autostart entry with GLib"
[[ $argv == "$program" ]] || fail "autostart entry runs [$argv], want [$program]"

first=$("$program" --version | head -n 1)
[[ $first == "vardel-agent version vardel-agent $version" ]] || fail "installed program's version: $first"

if ! out=$(zcat "$odd/share/man/man1/vardel-agent.1.gz" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -rCHECKSTYLE=3 -z 2>&1) ||
  [[ -n $out ]]; then
  fail "groff warns about the man page:"$'\n'"$out"
fi

# The example settings file, copied into place as its comments say, gives
# the agent both settings: without a session bus it then stops at the bus,
# not at a missing setting. An empty settings directory shows the difference.
run_agent() {  # XDG_CONFIG_HOME; prints stderr, succeeds on exit status 1
  local rc=0
  env -i HOME="$scratch" XDG_CONFIG_HOME="$1" PATH=/usr/bin:/bin "$program" 2>&1 >/dev/null || rc=$?
  ((rc == 1)) || echo "exit status $rc"
}
mkdir -p "$scratch/config/vardel" "$scratch/empty"
install -m 600 "$odd/share/doc/vardel-agent/examples/agent.env" "$scratch/config/vardel/agent.env"
without=$(run_agent "$scratch/empty")
[[ $without == *"--server/VARDEL_SERVER is required"* ]] || fail "agent without settings: $without"
with=$(run_agent "$scratch/config")
[[ $with != *"is required"* && $with != *"reading settings"* && $with != *"exit status"* ]] ||
  fail "agent with the example settings: $with"

finish
