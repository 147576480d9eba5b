#!/usr/bin/env bash
# The man page renders without a warning and names every command of the tool; the bash
# completion offers every command, and for each command every option its --help names, and
# the product codes after --edition.
#
# Usage: man_completion_test.sh CLI MAN_PAGE COMPLETION
set -uo pipefail

cli="$1" page="$2" completion="$3"
failed=0
fail() {
  echo "man_completion_test: $*" >&2
  failed=1
}

warnings="$(man --warnings -l "$page" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "the man page renders with warnings: $warnings"
rendered="$(MANWIDTH=200 man -l "$page" 2>/dev/null)"
[ -n "$rendered" ] || fail "the man page does not render"

# The commands as the tool lists them.
commands="$("$cli" --help | sed -n '/^Commands:/,/^$/p' | awk 'NF > 1 && $1 != "Commands:" {print $1}')"
[ -n "$commands" ] || fail "no commands in $cli --help"

# shellcheck source=/dev/null
source "$completion"
# The candidates offered for the words given, the last one being completed.
complete_words() {
  COMP_WORDS=("$cli" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _vevovurerera
  printf '%s\n' "${COMPREPLY[@]}"
}

offered="$(complete_words "")"
for command in $commands; do
  grep -qxF -- "$command" <<<"$offered" || fail "the completion does not offer the command $command"
  grep -qE "^ {7}$command( |$)" <<<"$rendered" || fail "the man page has no entry for $command"
done

# Where each command's options are offered: after the command, and for reg and backend after
# the words that come first.
contexts() {
  case "$1" in
    reg) printf '%s\n' "reg set HKCU k n v" "reg list HKCU k" "reg" ;;
    backend) printf '%s\n' "backend serve dir" "backend" ;;
    *) printf '%s\n' "$1" ;;
  esac
}
for command in $commands; do
  # Options of the tool itself ("vevovurerera --version") are not the command's.
  options="$("$cli" "$command" --help | grep -v -- "vevovurerera --" | grep -oE -- '--[a-z][a-z-]*' | sort -u)"
  candidates=""
  while read -r context; do
    # shellcheck disable=SC2086
    candidates+="$(complete_words $context --)"$'\n'
  done < <(contexts "$command")
  for option in $options; do
    grep -qxF -- "$option" <<<"$candidates" ||
      fail "the completion does not offer $option after '$command'"
  done
done

codes="$(complete_words status --edition "")"
grep -qx kestrel <<<"$codes" || fail "the completion offers no product codes after --edition: $codes"
[ "$(complete_words stu)" = stub ] || fail "'stu' does not complete to stub"
[ "$(complete_words reg oem-show kes)" = kestrel ] || fail "'reg oem-show kes' does not complete"

exit "$failed"
