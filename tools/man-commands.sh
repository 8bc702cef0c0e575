#!/bin/sh
# man-commands.sh ZUMETER OUT: writes a help2man include file with the --help of each command, so
# that the man page of zumeter holds every option, not only the global ones.
set -eu
zumeter=$1
out=$2
{
  echo "[COMMAND OPTIONS]"
  for command in find ports read set memory autotest watch log doctor serve scpi; do
    echo ".SS $command"
    echo ".nf"
    # The global options are in the page already; man needs a leading dot or backslash escaped.
    "$zumeter" "$command" --help | sed -n '/^Global options:/,/^$/!p' | sed -e 's/\\/\\e/g' -e "s/^[.']/\\\\\\&&/"
    echo ".fi"
  done
} >"$out.tmp"
mv "$out.tmp" "$out"
