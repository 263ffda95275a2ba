#!/usr/bin/env bash
# Writes a bash completion file for a program from its --help (run at build
# time by ManPages.cmake, so that completion follows the options).
#   make-completion.sh OUT "SUB-COMMANDS" PROGRAM [EMULATOR]
# Options come from the help's "--name <value>" lines; a value named like a
# file, path or device completes file names, "<a|b|c>" completes a, b or c.
# Each sub-command whose "PROGRAM SUB --help" differs from the plain --help
# gets its own option list; the first one is the default.
set -euo pipefail
out=$1 subcommands=$2 program=$3 emulator=${4:-}
name=$(basename "$program")
func=_$(tr -c 'A-Za-z0-9\n' _ <<<"$name")

run() {
  if [ -n "$emulator" ]; then "$emulator" "$program" "$@"; else "$program" "$@"; fi
}

# "--opt<TAB>value" for each option of a help text ("-" for no value).
options_of() {
  sed -n -E 's/^ +(-[A-Za-z], )?(--[A-Za-z0-9][A-Za-z0-9-]*)( <([^>]*)>)?.*/\2\t\4/p' |
    awk -F '\t' '{ print $1 "\t" ($2 == "" ? "-" : $2) }'
}

main_help=$(run --help)
declare -A sub_opts=()
all_opts=$(options_of <<<"$main_help")
valid_subs=()
for sub in $subcommands; do
  help=$(run "$sub" --help 2>/dev/null) || continue
  [ "$help" = "$main_help" ] && [ "$sub" != "${subcommands%% *}" ] && continue
  valid_subs+=("$sub")
  sub_opts[$sub]=$(options_of <<<"$help" | cut -f1 | tr '\n' ' ')
  all_opts+=$'\n'$(options_of <<<"$help")
done

# How the value of each option completes, one case arm per kind.
files=() devices=() choices=() plain=()
while IFS=$'\t' read -r opt value; do
  [ -n "$opt" ] || continue
  case $value in
    -) ;;
    *'|'*) choices+=("$opt) COMPREPLY=(\$(compgen -W '${value//|/ }' -- \"\$cur\")); return ;;") ;;
    *dev*|*DEV*) devices+=("$opt") ;;
    *file*|*FILE*|*path*|*PATH*|*dir*|*DIR*) files+=("$opt") ;;
    *) plain+=("$opt") ;;
  esac
done < <(sort -u <<<"$all_opts")

join() { local IFS='|'; echo "$*"; }
{
  echo "# bash completion for $name, made from its --help when it was built."
  echo "$func() {"
  echo '  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} sub= i'
  if [ ${#valid_subs[@]} -gt 0 ]; then
    echo '  for ((i = 1; i < COMP_CWORD; i++)); do'
    echo "    case \${COMP_WORDS[i]} in $(join "${valid_subs[@]}")) sub=\${COMP_WORDS[i]}; break ;; esac"
    echo '  done'
  fi
  echo '  case $prev in'
  [ ${#devices[@]} -gt 0 ] &&
    echo "    $(join "${devices[@]}")) COMPREPLY=(\$(compgen -f -- \"\${cur:-/dev/}\")); return ;;"
  [ ${#files[@]} -gt 0 ] && echo "    $(join "${files[@]}")) COMPREPLY=(\$(compgen -f -- \"\$cur\")); return ;;"
  for c in "${choices[@]}"; do echo "    $c"; done
  [ ${#plain[@]} -gt 0 ] && echo "    $(join "${plain[@]}")) COMPREPLY=(); return ;;"
  echo '  esac'
  echo '  local words'
  if [ ${#valid_subs[@]} -gt 0 ]; then
    echo '  case $sub in'
    for sub in "${valid_subs[@]}"; do
      echo "    $sub) words='${sub_opts[$sub]% }' ;;"
    done
    # Without a sub-command the first one (the default) is meant.
    echo "    *) words='${valid_subs[*]} ${sub_opts[${valid_subs[0]}]}$(options_of <<<"$main_help" | cut -f1 | tr '\n' ' ' | sed 's/ $//')' ;;"
    echo '  esac'
  else
    echo "  words='$(options_of <<<"$main_help" | cut -f1 | tr '\n' ' ' | sed 's/ $//')'"
  fi
  echo '  COMPREPLY=($(compgen -W "$words" -- "$cur"))'
  echo '}'
  echo "complete -o filenames -F $func $name"
} >"$out.tmp"
bash -n "$out.tmp"
mv "$out.tmp" "$out"
