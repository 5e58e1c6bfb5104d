# Shared by the fake reboot, blkid and fwup that scripts/sandbox puts first on PATH (and
# over the real programs) inside the agent's sandbox.
#
# Each call is appended to $TALVIK_FAKE_DIR/NAME.calls as one line: the wall-clock time
# (seconds.nanoseconds since the epoch), then each argument, every field preceded by a
# tab. What the fake prints and how it exits is read from files in the same folder, so a
# test scripts the answers by writing them.
#
# Without TALVIK_FAKE_DIR the fake refuses to do anything: it never falls through to the
# real program.

fake_dir=${TALVIK_FAKE_DIR:-}
if [ -z "$fake_dir" ] || [ ! -d "$fake_dir" ]; then
  echo "fake $fake_name: TALVIK_FAKE_DIR is not set to a folder; refusing to run" >&2
  exit 127
fi

# Appends this call to NAME.calls in one write, so concurrent calls do not interleave.
fake_record() {
  local line
  line=$(date +%s.%N)
  local arg
  for arg in "$@"; do line+=$'\t'"$arg"; done
  printf '%s\n' "$line" >>"$fake_dir/$fake_name.calls"
}

# The exit status scripted in NAME.status (default 0).
fake_status() {
  local status=0
  if [ -f "$fake_dir/$fake_name.status" ]; then status=$(head -n 1 "$fake_dir/$fake_name.status"); fi
  echo "${status:-0}"
}
