#!/bin/sh
# leaves_no_eal_files.sh NAME COMMAND...: runs COMMAND, a program that brings
# up its own EAL with the file prefix NAME_<pid>, and fails when it fails or
# when the prefix's runtime folder or hugepage files are still there after it.
set -u
name=$1
shift
"$@" >/dev/null &
pid=$!
wait "$pid" || { echo "$name: the program failed (status $?)"; exit 1; }
left=$(ls -d "/var/run/dpdk/${name}_$pid" /dev/hugepages/"${name}_$pid"map_* 2>/dev/null)
if [ -n "$left" ]; then
  echo "$name: left behind:" $left
  exit 1
fi
