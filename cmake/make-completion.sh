#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Writes a bash completion file for a program from its --help (run at build
# time by ManPages.cmake, so that completion follows the options).
#   make-completion.sh OUT "SUB-COMMANDS" PROGRAM [EMULATOR]
# Options come from the help's "--name <value>  description" lines. A value
# named like a file, path or device completes file names; "<a|b|c>", or a
# description that lists the values ("none, even or odd", "...: en, zh, de",
# "... as table, csv or json"), completes those; any other value nothing.
# The sub-commands are those of the help's "Commands:" list, else those of
# SUB-COMMANDS whose "PROGRAM SUB --help" differs from the plain --help; the
# first is the default, whose options are offered before a sub-command.
set -euo pipefail
out=$1 subcommands=$2 program=$3 emulator=${4:-}
name=$(basename "$program")
func=_$(tr -c 'A-Za-z0-9\n' _ <<<"$name")

run() {
  if [ -n "$emulator" ]; then "$emulator" "$program" "$@"; else "$program" "$@"; fi
}

# "--opt<TAB>value<TAB>first line of the description" for each option of a
# help text ("-" for no value).
options_of() {
  sed -n -E 's/^ +(-[A-Za-z], )?(--[A-Za-z0-9][A-Za-z0-9-]*)( <([^>]*)>)? *(.*)$/\2\t\4\t\5/p' |
    awk -F '\t' '{ print $1 "\t" ($2 == "" ? "-" : $2) "\t" $3 }'
}
option_names() { options_of | cut -f1 | tr '\n' ' ' | sed 's/ $//'; }

# The values a description lists, or nothing.
listed_values() {
  local word='[A-Za-z0-9]+'
  local list="$word((, $word)+(,? or $word)?|,? or $word)"
  local re="(^|: | as )($list)([.,;) ]|\$)"
  if [[ $1 =~ $re ]]; then
    sed -E 's/,? or /, /g; s/, / /g' <<<"${BASH_REMATCH[2]}"
  fi
}

main_help=$(run --help)
listed_subs=$(sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z0-9-]*\)  .*/\1/p' <<<"$main_help" | tr '\n' ' ')
[ -n "$listed_subs" ] && subcommands=$listed_subs

declare -A sub_opts=()
all_opts=$(options_of <<<"$main_help")
valid_subs=()
for sub in $subcommands; do
  help=$(run "$sub" --help 2>/dev/null) || continue
  [ "$help" = "$main_help" ] && [ -z "$listed_subs" ] && [ ${#valid_subs[@]} -gt 0 ] && continue
  valid_subs+=("$sub")
  sub_opts[$sub]=$(option_names <<<"$help")
  all_opts+=$'\n'$(options_of <<<"$help")
done

# How the value of each option completes, one case arm per kind; the first
# line seen for an option decides.
files=() devices=() choices=() plain=()
declare -A seen=()
while IFS=$'\t' read -r opt value description; do
  [ -n "$opt" ] && [ -z "${seen[$opt]:-}" ] || continue
  seen[$opt]=1
  values=
  case $value in
    -) continue ;;
    *dev*|*DEV*) devices+=("$opt"); continue ;;
    *file*|*FILE*|*path*|*PATH*|*dir*|*DIR*) files+=("$opt"); continue ;;
    *'|'*) values=${value//|/ } ;;
    *) values=$(listed_values "$description") ;;
  esac
  if [ -n "$values" ]; then
    choices+=("$opt) COMPREPLY=(\$(compgen -W '$values' -- \"\$cur\")); return ;;")
  else
    plain+=("$opt")
  fi
done <<<"$all_opts"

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
  main_words=$(option_names <<<"$main_help")
  if [ ${#valid_subs[@]} -gt 0 ]; then
    echo '  case $sub in'
    for sub in "${valid_subs[@]}"; do
      echo "    $sub) words='${sub_opts[$sub]}' ;;"
    done
    # Before a sub-command: the sub-commands and the default one's options.
    default_words=$(tr ' ' '\n' <<<"${valid_subs[*]} ${sub_opts[${valid_subs[0]}]} $main_words" |
                    awk 'NF && !seen[$0]++' | tr '\n' ' ' | sed 's/ $//')
    echo "    *) words='$default_words' ;;"
    echo '  esac'
  else
    echo "  words='$main_words'"
  fi
  echo '  COMPREPLY=($(compgen -W "$words" -- "$cur"))'
  echo '}'
  echo "complete -o filenames -F $func $name"
} >"$out.tmp"
bash -n "$out.tmp"
mv "$out.tmp" "$out"
