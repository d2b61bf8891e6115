# Sourced by scripts/bootstrap and scripts/main-job: long steps run with their output in a log
# file, the person waiting sees what is being done and how far it got, and a failure shows what
# the failing command printed instead of a bare exit status.

# step LABEL LOG COMMAND...
# Runs COMMAND with standard output and error appended to LOG. Ninja's "[n/N]" status lines
# become "LABEL: n/N (p%, s seconds)" on standard error: on a terminal one line rewritten at most once a
# second, otherwise a line at each tenth of the way. When COMMAND fails, the output of the step
# that failed (ninja's "FAILED:" block, else the log's last lines) goes to standard error and
# COMMAND's status is returned.
step() {
  local label=$1 log=$2
  shift 2
  local tty=false shown=-10 start=$SECONDS last=$SECONDS line n total percent status
  [ -t 2 ] && tty=true
  printf '%s\n' "$label ..." >&2
  mkdir -p "$(dirname "$log")"
  {
    set +e
    "$@" 2>&1
    echo "$?" >"$log.status"
  } | {
    while IFS= read -r line; do
      printf '%s\n' "$line" >&3
      [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
      n=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
      (( n > 0 )) || continue
      percent=$(( n * 100 / total ))
      if $tty; then
        if (( SECONDS != last || n == total )); then
          printf '\r\033[K%s: %d/%d (%d%%, %d s)' "$label" "$n" "$total" "$percent" $(( SECONDS - start )) >&2
          last=$SECONDS shown=$percent
        fi
      elif (( percent / 10 != shown / 10 )); then
        printf '%s: %d/%d (%d%%, %d s)\n' "$label" "$n" "$total" "$percent" $(( SECONDS - start )) >&2
        shown=$percent
      fi
    done
    if $tty && (( shown > -10 )); then printf '\n' >&2; fi
  } 3>>"$log"
  status=$(cat "$log.status" 2>/dev/null || echo 1)
  rm -f "$log.status"
  [ "$status" -eq 0 ] && return 0
  printf '%s failed (status %s). What it printed:\n' "$label" "$status" >&2
  if grep -q '^FAILED: ' "$log"; then
    # The failing commands and their output up to ninja's closing line, without the status lines
    # of the jobs that ended meanwhile.
    sed -n '/^FAILED: /,/^ninja: build stopped/p' "$log" | grep -v '^\[[0-9]*/[0-9]*\] ' | head -n 80 >&2
  else
    tail -n 40 "$log" >&2
  fi
  printf 'The whole output is in %s\n' "$log" >&2
  return "$status"
}
