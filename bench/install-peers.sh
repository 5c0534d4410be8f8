#!/bin/sh
# Installs the benchmark's peers and tools from Debian's packages (tools/deps.sh) without
# letting the packages start their services: nginx and lighttpd would otherwise start on
# port 80 as system services. The suite runs its own copies on other loopback ports.
# The tools include strace and perf (linux-perf) for the report's system-call counts and
# its "Where the time goes" profile.
set -e
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
made_policy=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  # invoke-rc.d and deb-systemd-invoke ask this script; 101 means "do not start".
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  made_policy=yes
fi
# Only services this script brings in are touched afterwards; an nginx or lighttpd the
# machine already ran stays as it was (the suite's ports differ from theirs).
fresh=""
for unit in nginx lighttpd; do
  dpkg -s "$unit" 2>/dev/null | grep -q '^Status: install ok installed' || fresh="$fresh $unit"
done
status=0
tools/deps.sh "$@" || status=$?
if [ -n "$made_policy" ]; then
  $SUDO rm -f /usr/sbin/policy-rc.d
fi
# A system with systemd may have enabled the fresh services anyway: keep them off.
if [ -d /run/systemd/system ]; then
  for unit in $fresh; do
    if systemctl is-enabled --quiet "$unit" 2>/dev/null || systemctl is-active --quiet "$unit" 2>/dev/null; then
      echo "bench: stopping and disabling the $unit system service"
      $SUDO systemctl disable --now "$unit" >/dev/null 2>&1 || true
    fi
  done
fi
# perf installs fine in a container that will not let it sample; the suite then writes a
# note in place of the profile. Say so now rather than only in the report.
if [ $status -eq 0 ] && ! perf --version >/dev/null 2>&1; then
  echo "bench: perf is installed but does not run here; the report will carry a note instead of a profile"
fi
exit $status
