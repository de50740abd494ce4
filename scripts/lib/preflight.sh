# The set-up check that scripts/test, demo, bench and soak run before they
# build: sourced (from the top of the tree), not run.
#
#   if ixo_setup_needed [NEED...]; then scripts/setup; fi
#
# True when something scripts/setup provides is missing: the build tools
# (cmake, pkg-config), DPDK's development files, the 2 MiB hugepages it
# reserves and the hugetlbfs mount; and each NEED the script adds: "gtest",
# "benchmark" (their headers), a Debian python module ("scapy", "matplotlib",
# imported by /usr/bin/python3) or a command name (tshark, clang, ip, ...).

# What scripts/setup reserves by default (IXO_HUGEPAGES_2M there too).
IXO_MIN_HUGEPAGES_2M=${IXO_HUGEPAGES_2M:-512}

ixo_setup_needed() {
  local cmd need
  for cmd in cmake pkg-config; do
    command -v "$cmd" >/dev/null || return 0
  done
  pkg-config --exists libdpdk 2>/dev/null || return 0
  (( $(cat /proc/sys/vm/nr_hugepages) >= IXO_MIN_HUGEPAGES_2M )) || return 0
  grep -qs ' /dev/hugepages hugetlbfs ' /proc/mounts || return 0
  for need in "$@"; do
    case $need in
      gtest) [[ -f /usr/include/gtest/gtest.h ]] || return 0 ;;
      benchmark) [[ -f /usr/include/benchmark/benchmark.h ]] || return 0 ;;
      scapy|matplotlib) /usr/bin/python3 -c "import $need" 2>/dev/null || return 0 ;;
      *) command -v "$need" >/dev/null || return 0 ;;
    esac
  done
  return 1
}
