# Sourced by the stand-ins: appends one line per call to $STANDIN_DIR/calls,
# the program and its arguments separated by tabs, and one line per ORVEX_*
# variable the caller put in our environment.
#
# Every stand-in process also appends its process id to $STANDIN_DIR/pids,
# so that a test can tell that none outlived the driver's calls.
#
# With $STANDIN_EVENTS set, it also appends to that file a "start" line now
# and an "end" line when the stand-in exits, each with the time in
# nanoseconds and the stand-in's process id (the start line adds the caller's
# id and the call), so that a benchmark can tell which calls overlapped.
record() {
  printf '%s\n' "$$" >>"$STANDIN_DIR/pids"
  line=$(basename "$0")
  for arg in "$@"; do line="$line	$arg"; done
  printf '%s\n' "$line" >>"$STANDIN_DIR/calls"
  env | grep '^ORVEX_' | sort | sed "s/^/env	$(basename "$0")	/" >>"$STANDIN_DIR/calls" || true
  if [ -n "${STANDIN_EVENTS:-}" ]; then
    printf 'start\t%s\t%s\t%s\t%s\n' "$(date +%s%N)" "$$" "$PPID" "$line" >>"$STANDIN_EVENTS"
    trap 'printf "end\t%s\t%s\n" "$(date +%s%N)" "$$" >>"$STANDIN_EVENTS"' EXIT
  fi
}
system_path=/usr/sbin:/usr/bin:/sbin:/bin

# Never returns, as a host command stuck on a D-Bus that does not answer: a
# child of ours waits for good and we wait for it, so that only a kill of the
# whole process group ends both. The child's id goes to $STANDIN_DIR/pids
# before the "stuck" line, which tells a test that the call is stuck.
never_exit() {
  PATH=$system_path sleep infinity &
  printf '%s\n' "$!" >>"$STANDIN_DIR/pids"
  printf '%s\n' "$(basename "$0")" >>"$STANDIN_DIR/stuck"
  wait
}
