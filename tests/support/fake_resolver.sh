#!/bin/sh
# Stands in for the page resolver in tests. The page address, its one
# argument, chooses what it does:
#
#   http://resolver.test/<action>?<absolute file path>   (the path is optional)
#
#   print    prints the file, exits 0
#   fail     prints the file when one is given, exits 1
#   slow     sleeps 0.3 s, prints the file, exits 0
#   hang     sleeps 600 s in a child process (which keeps the output open)
#   garbage  prints a few bytes that are not JSON, exits 0
#   args     prints the number of arguments, then each on a line, exits 0
#   noisy    writes 1 MiB to standard error, prints {}, exits 0
#   other    exits 2
#
# When STRANDWAY_RESOLVER_LOG names a file, a line "start <address>" is added
# to it first and "end <address>" last; "hang" adds "pids <shell> <sleep>"
# once its sleep runs.

address=$1
rest=${address#http://resolver.test/}
action=${rest%%\?*}
file=
case $rest in *\?*) file=${rest#*\?} ;; esac

note() {
  if [ -n "$STRANDWAY_RESOLVER_LOG" ]; then
    printf '%s\n' "$*" >>"$STRANDWAY_RESOLVER_LOG"
  fi
}

finish() {
  note end "$address"
  exit "$1"
}

note start "$address"
case $action in
  print) cat "$file"; finish 0 ;;
  fail) if [ -n "$file" ]; then cat "$file"; fi; finish 1 ;;
  slow) sleep 0.3; cat "$file"; finish 0 ;;
  hang) sleep 600 & note pids $$ $!; wait; finish 0 ;;
  garbage) printf 'not json {'; finish 0 ;;
  args)
    printf '%s\n' "$#"
    for argument in "$@"; do printf '%s\n' "$argument"; done
    finish 0 ;;
  noisy) dd if=/dev/zero bs=1024 count=1024 >&2 2>/dev/null; printf '{}'; finish 0 ;;
  *) finish 2 ;;
esac
