#!/bin/bash
# Runs demo/run on its own headless desktop, with the stand-in client unless
# VARDEL_AGENT_BIN names an agent: the sequence reaches dunst, the two answers
# chosen through dunst's context menu reach the server, a screenshot is left,
# and Ctrl-C stops every process that demo/run started.
set -u
repo=$(cd "$(dirname "$0")/../.." && pwd)
for tool in Xvfb dbus-daemon dunst dunstctl import convert identify; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
agent=${VARDEL_AGENT_BIN:-$repo/demo/standin_client.py}
if [[ $agent == */standin_client.py ]] && ! /usr/bin/python3 -c 'import dbus, gi' 2>/dev/null; then
  echo "SKIP: python3-dbus or python3-gi is missing"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

alive() { [[ -e /proc/$1 ]] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# wait_end SECONDS NAME: waits for demo/run ($pid, leader of its process
# group) to end and returns its status; kills its group when it takes longer.
wait_end() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then
    fail "$2: demo/run still runs after $1 s"
    kill -KILL -- "-$pid"
  fi
  wait "$pid"
}

# check_clean OUT NAME: nothing runs any more with VARDEL_DEMO_OUT=OUT in its
# environment (every process demo/run starts inherits it), and demo/run's
# temporary directory is gone.
check_clean() {
  local left
  mapfile -t left < <(grep -lszxF -- "VARDEL_DEMO_OUT=$1" /proc/[0-9]*/environ | cut -d/ -f3)
  if ((${#left[@]})); then
    fail "$2: still running: ${left[*]}"
    ps -o pid,args -p "${left[*]}"
    kill -KILL "${left[@]}"
  fi
  compgen -G "$work/vardel-demo.*" >/dev/null && fail "$2: temporary directory left behind"
}

# check_screenshot LOG NAME: the screenshot named in LOG exists and is not blank.
check_screenshot() {
  local shot
  shot=$(sed -n 's/^demo   | screenshot: //p' "$1")
  [[ -f $shot ]] || { fail "$2: no screenshot in the output"; return; }
  read -r w h sd < <(identify -format '%w %h %[fx:standard_deviation]\n' "$shot")
  echo "$2: screenshot $shot ${w}x$h, deviation $sd"
  ((w > 200 && h > 60)) || fail "$2: screenshot of ${w}x$h is too small"
  [[ $sd != 0 ]] || fail "$2: blank screenshot"
}

# run OUT ARGS...: replaces the calling (sub)shell with demo/run in a session
# of its own, as a terminal would start it.
run() {
  local out=$1
  shift
  exec setsid env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY TMPDIR="$work" VARDEL_DEMO_OUT="$out" \
    VARDEL_AGENT_BIN="$agent" "$repo/demo/run" --headless --interval 0.3 "$@"
}

# 1. --once: the whole sequence, two answers, then a clean stop.
(run "$work/once" --once >"$work/once.txt" 2>&1) &
pid=$!
wait_end 150 once
rc=$?
cat "$work/once.txt"
((rc == 0)) || fail "once: demo/run exited with $rc"
grep -q '^server | sequence done: all 8 deliveries acknowledged' "$work/once.txt" || fail "once: sequence not done"
for answer in acknowledge snooze; do
  [[ $(grep -c "^server | answer   $answer event" "$work/once.txt") == 1 ]] || fail "once: no $answer answer"
done
# Seven events were shown (one twice); one was closed by an acked frame and
# two by the answers.
grep -q '^demo   | dunst shows 4 notifications$' "$work/once.txt" || fail "once: dunst does not show 4 notifications"
check_screenshot "$work/once.txt" once
check_clean "$work/once" once

# 2. Ctrl-C in the middle of the sequence.
run "$work/int" >"$work/int.txt" 2>&1 &
pid=$!
for ((i = 0; i < 600; i++)); do
  acks=$(grep -c '^ack ' "$work/int/server.log" 2>/dev/null)
  ((${acks:-0} >= 3)) && break
  alive "$pid" || break
  sleep 0.1
done
kill -INT -- "-$pid" # what Ctrl-C on a terminal does: SIGINT to the foreground process group
wait_end 30 ctrl-c
rc=$?
cat "$work/int.txt"
((rc == 0)) || fail "ctrl-c: demo/run exited with $rc"
grep -q '^server | ack ' "$work/int.txt" || fail "ctrl-c: nothing was acknowledged before the interrupt"
check_screenshot "$work/int.txt" ctrl-c
check_clean "$work/int" ctrl-c

((failed == 0)) && echo PASS
exit "$failed"
