# Sourced by the stand-ins: appends one line per call to $STANDIN_DIR/calls,
# the program and its arguments separated by tabs, and one line per ORVEX_*
# variable the caller put in our environment.
record() {
  line=$(basename "$0")
  for arg in "$@"; do line="$line	$arg"; done
  printf '%s\n' "$line" >>"$STANDIN_DIR/calls"
  env | grep '^ORVEX_' | sort | sed "s/^/env	$(basename "$0")	/" >>"$STANDIN_DIR/calls" || true
}
system_path=/usr/sbin:/usr/bin:/sbin:/bin
