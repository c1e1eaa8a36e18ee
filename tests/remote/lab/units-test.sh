#!/bin/sh
# The lab's systemd units as the package ships them (ExecStart pointed at the
# program under test $1, sources in $2): `systemd-analyze verify` finds
# nothing, `systemd-analyze security` rates the lab unit MEDIUM or better,
# and the sample lab file is one the program serves. Skipped (77) without
# systemd-analyze.
set -eu
program=$1
source=$2
units=$source/remote/lab/systemd
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze: skipped"; exit 77; }
scratch=$(mktemp -d /tmp/varlo-units-XXXXXX)
pid=
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null; rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for unit in remotevarlo-lab.service remotevarlo@.service; do
  sed "s|/usr/bin/remotevarlo|$program|g" "$units/$unit" >"$scratch/$unit"
done
# An instance of the template, as systemctl start remotevarlo@rack1 loads it.
cp "$scratch/remotevarlo@.service" "$scratch/remotevarlo@rack1.service"
cd "$scratch"
# The manual page is checked once the package is installed; here it is not.
for unit in remotevarlo-lab.service remotevarlo@.service remotevarlo@rack1.service; do
  out=$(systemd-analyze verify --man=no "./$unit" 2>&1) || { echo "$out"; fail "systemd-analyze verify $unit"; }
  [ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify $unit has remarks"; }
done
for unit in remotevarlo-lab.service remotevarlo@rack1.service; do
  verdict=$(systemd-analyze security --offline=true "./$unit" 2>&1 | tail -n 1)
  echo "$verdict"
  echo "$verdict" | grep -Eq "exposure level for $unit: [0-9.]+ (PERFECT|SAFE|OK|MEDIUM)" ||
    fail "systemd-analyze security rates $unit worse than MEDIUM"
done

# The sample lab file, its directories moved into the scratch folder.
mkdir -m 700 logs run
sed -e "s|/var/log/remotevarlo|$scratch/logs|" -e "s|/run/remotevarlo|$scratch/run|" "$units/lab.yaml" >lab.yaml
"$program" --lab lab.yaml 2>lab.err &
pid=$!
tries=0
until grep -q "lab lab.yaml: 0 boards" lab.err; do
  kill -0 "$pid" 2>/dev/null || { cat lab.err; fail "remotevarlo --lab ended on the sample lab file"; }
  tries=$((tries + 1))
  [ "$tries" -lt 600 ] || { cat lab.err; fail "remotevarlo --lab did not start on the sample lab file"; }
  sleep 0.1
done
kill "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || { cat lab.err; fail "remotevarlo --lab ended with $status"; }
# The file of the lab unit's options sets the variable its ExecStart takes, to nothing.
grep -qx "LAB_OPTIONS=" "$units/lab.env" || fail "lab.env sets no LAB_OPTIONS"
grep -q '\$LAB_OPTIONS' "$units/remotevarlo-lab.service" || fail "the lab unit takes no LAB_OPTIONS"
echo "units ok"
