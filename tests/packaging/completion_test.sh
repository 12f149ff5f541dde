#!/usr/bin/env bash
# Completes partial ostrelio command lines with the generated completion and
# compares the candidates with the expected ones.
# Usage: completion_test.sh COMPLETION_FILE
set -uo pipefail
# shellcheck source=/dev/null
source "$1"

failures=0
# Each case: the words typed so far (the last one being completed) | the
# candidates expected, in compgen's order; "" for none (file names then).
cases=(
  "ostrelio se|send"
  "ostrelio |demo send recv frames tempname pipename volume created tls-keys"
  "ostrelio --v|--version --verbose"
  "ostrelio --log-dir /tmp/logs p|pipename"
  "ostrelio -v fr|frames"
  "ostrelio send --|--help --to --listen --capture --force --reply --chunk --progress --timeout --tls-cert --tls-key --tls-ca --tls-peer-name --tls-pin"
  "ostrelio demo --transport |fifo unix tcp tls shm"
  "ostrelio demo --transport u|unix"
  "ostrelio recv --from /tmp/f --m|--max-message"
  "ostrelio send --to |"
  "ostrelio --log-dir |"
  "ostrelio volume /mnt --j|--json"
  "ostrelio tempname |"
  "ostrelio nosuchcommand --|"
)
for entry in "${cases[@]}"; do
  line=${entry%%|*}
  expected=${entry#*|}
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _ostrelio
  got="${COMPREPLY[*]}"
  if [[ $got != "$expected" ]]; then
    echo "FAIL: '$line' completes to '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
done

# The hidden peer command of the demo is not offered.
COMP_WORDS=(ostrelio ec) COMP_CWORD=1
_ostrelio
[[ ${#COMPREPLY[@]} -eq 0 ]] || { echo "FAIL: the hidden command is offered: ${COMPREPLY[*]}"; failures=$((failures + 1)); }

complete -p ostrelio | grep -q -- '-F _ostrelio' || { echo "FAIL: not registered for ostrelio"; failures=$((failures + 1)); }
[[ $failures -eq 0 ]] && echo "all ${#cases[@]} cases complete as expected"
exit $((failures > 0))
