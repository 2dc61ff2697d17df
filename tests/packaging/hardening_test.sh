#!/bin/bash
# The program is built hardened as Debian builds its packages: checked on the
# program with hardening-check, and where hardening-check cannot tell, on the
# objects and the compile commands of the build tree.
#
# hardening-check looks for two things that this platform cannot show:
# - control-flow protection as the IBT and SHSTK properties of the whole
#   program, which the linker sets only when every object it links has them,
#   and the C library's start files on Debian 12 do not (no program built
#   here has them, /bin/ls neither). So each object of the program's own is
#   checked for them instead.
# - _FORTIFY_SOURCE as calls of the checked functions (__read_chk, ...),
#   which the compiler emits only where it cannot prove a call safe; every
#   call of the program's own it can prove, so none remains. So the compile
#   commands are checked instead: every source of the program is compiled
#   with _FORTIFY_SOURCE=2 and optimisation.
source "$(dirname "$0")/common.sh"
need hardening-check readelf /usr/bin/python3

# PIE, stack protector, RELRO, immediate binding (and stack clash protection
# when a function needs probes).
if ! out=$(hardening-check --nofortify --nocfprotection "$build_dir/vardel-agent" 2>&1); then
  fail "hardening-check:"$'\n'"$out"
fi

mapfile -t libraries < <(find "$build_dir/internal" "$build_dir/cmd" -name 'libvardel_*.a' | LC_ALL=C sort)
((${#libraries[@]} >= 5)) || fail "the program's libraries are not in $build_dir: ${libraries[*]}"
if [[ $(uname -m) == x86_64 ]]; then
  # readelf -n prints "File: lib.a(member.o)" and then that member's notes.
  unmarked=$(readelf -n "${libraries[@]}" "$build_dir"/cmd/vardel-agent/CMakeFiles/vardel-agent.dir/main.cpp.o |
    awk '/^File: / { if (file != "" && !marked) print file; file = $2; marked = 0 }
         /Properties: x86 feature: IBT, SHSTK/ { marked = 1 }
         END { if (file != "" && !marked) print file }')
  [[ -z $unmarked ]] || fail "objects without control-flow protection (IBT, SHSTK):"$'\n'"$unmarked"
fi

# The flags in effect for each of the program's sources: the last
# _FORTIFY_SOURCE and -O options win.
if ! out=$(/usr/bin/python3 - "$build_dir/compile_commands.json" <<'PY'
import json, os, re, shlex, sys
bad = []
sources = 0
for entry in json.load(open(sys.argv[1])):
    path = entry["file"]
    if not re.search(r"/(cmd|internal)/[^/]+/[^/]+\.cpp$", path):
        continue
    sources += 1
    args = entry.get("arguments") or shlex.split(entry["command"])
    fortify = [a for a in args if a.startswith(("-D_FORTIFY_SOURCE", "-U_FORTIFY_SOURCE"))]
    optimise = [a for a in args if re.fullmatch(r"-O.*", a)]
    missing = [f for f in ("-fstack-protector-strong", "-fstack-clash-protection", "-fcf-protection") if f not in args]
    if not fortify or fortify[-1] != "-D_FORTIFY_SOURCE=2":
        missing.append("-D_FORTIFY_SOURCE=2 (last: %s)" % (fortify[-1] if fortify else "none"))
    if not optimise or optimise[-1] == "-O0":
        missing.append("optimisation (last: %s)" % (optimise[-1] if optimise else "none"))
    if missing:
        bad.append("%s: %s" % (os.path.basename(path), ", ".join(missing)))
if sources < 10:
    bad.append("only %d of the program's sources in the compile commands" % sources)
print("\n".join(bad))
sys.exit(1 if bad else 0)
PY
); then
  fail "compile commands without the hardening flags:"$'\n'"$out"
fi

finish
