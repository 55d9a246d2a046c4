#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root and runs the
# packaged program against the packaged simulated unit.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || {
  cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/out/*.deb)
dpkg-deb -x "$deb" "$scratch/root"
bin=$scratch/root/usr/bin
for page in 807qmk 807qmk-report decade-sim; do
  test -s "$scratch/root/usr/share/man/man1/$page.1"
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$scratch/root/usr/share/man/man1/$page.1" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$page.1: $warnings"; exit 1; }
  fi
done
# The pages the manual sends a reader to for plans, records, remote units
# and the live page.
for doc in plan-mode.md records.md remote-units.md live-page.md junit.xsd plans/acceptance.toml plans/bench.toml; do
  test -s "$scratch/root/usr/share/doc/807qmk/$doc" || { echo "the package lacks /usr/share/doc/807qmk/$doc"; exit 1; }
done

# One cycle with redirected input: setpoint 42, then a space ends the run.
out=$(printf '42\r ' | timeout 20 "$bin/decade-sim" --run "$bin/807qmk" --log "$scratch/run.jsonl")
printf '%s' "$out" | grep -a -q $'\x9a''bertragung richtig abgeschlossen' || { echo "no acknowledgement: $out"; exit 1; }
printf '%s' "$out" | grep -a -q 'Dekadenstand = : 0000[0-9][0-9] ' || { echo "no reading: $out"; exit 1; }
# The run's log, turned into its page by the packaged report program.
"$bin/807qmk-report" "$scratch/run.jsonl" -o "$scratch/run.html"
grep -q 'id="cycles">1<' "$scratch/run.html" || { echo "no page of the run's log"; exit 1; }
echo "package $(basename "$deb"): installed files run the cycle and report it"
