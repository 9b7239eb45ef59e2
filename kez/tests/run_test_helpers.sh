# run_test_helpers.sh: sourced by the tests of scripts/run: the processes
# that runs started on the test's machine root ($root), and the clean-up
# that ends them and removes the root (needs build).
# The nthost processes of this machine.
nthosts() {
  local dir comm
  for dir in /proc/[0-9]*; do
    { read -r comm <"$dir/comm"; } 2>/dev/null || continue
    [ "$comm" = nthost ] && echo "${dir#/proc/}"
  done
  return 0
}
# The nthost processes started on this root (by --root, or by the environment).
hosts() {
  local pid
  for pid in $(nthosts); do
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" | grep -qx -- "$root" && echo "$pid"
  done
  return 0
}
host_by_env() {
  local pid
  for pid in $(nthosts); do
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qx -- "KORVALUNE_ROOT=$root" && echo "$pid"
  done
  return 0
}
# The tray programs started on this root (by the environment).
tray_programs() {
  local dir comm
  for dir in /proc/[0-9]*; do
    { read -r comm <"$dir/comm"; } 2>/dev/null || continue
    [ "$comm" = korvalune.exe ] || continue
    tr '\0' '\n' 2>/dev/null <"$dir/environ" | grep -qx -- "KORVALUNE_ROOT=$root" && echo "${dir#/proc/}"
  done
  return 0
}
# Ends what the runs started on the root and removes it.
cleanup() {
  local pid
  "$build/bin/svcctl" stop KorvaluneS 10 >/dev/null 2>&1 || true
  for pid in $(hosts) $(host_by_env); do kill -KILL "$pid" 2>/dev/null || true; done
  # The tray programs the runs started on this root.
  for pid in $(cat "$root/korvalune.pid" 2>/dev/null) $(tray_programs); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
