#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Writes a bash completion file for a program from its --help (run at build
# time by ManPages.cmake, so that completion follows the options).
#   make-completion.sh OUT "SUB-COMMANDS" PROGRAM [EMULATOR]
# Options come from the help's "[-x, ]--name <value>  description" lines. A
# value named like a file, path or device completes file names; "<a|b|c>",
# or a description that lists the values ("none, even or odd", "...: en,
# zh, de", "... as table, csv or json"), completes those; any other value
# nothing. Each sub-command's options complete as its own help says (an
# option may take a file in one and a word in another). An argument of the
# help's "Arguments:" list whose description is a list of upper-case words
# ("FAMILY  X Y M S T C D TD CD ED FD") completes those words at its place.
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

# "--opt<TAB>-x<TAB>value<TAB>first line of the description" for each option
# of a help text ("-" for no short name, no value).
options_of() {
  sed -n -E 's/^ +(-([A-Za-z]), )?(--[A-Za-z0-9][A-Za-z0-9-]*)( <([^>]*)>)? *(.*)$/\3\t\2\t\5\t\6/p' |
    awk -F '\t' '{ print $1 "\t" ($2 == "" ? "-" : "-" $2) "\t" ($3 == "" ? "-" : $3) "\t" $4 }'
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

# The case arms for the value of each option of a help text, and (in
# value_opts) the options that take a value.
arms_of() {
  local help=$1 opt short value description values pattern
  local files=() devices=() choices=() plain=()
  value_opts=()
  while IFS=$'\t' read -r opt short value description; do
    [ -n "$opt" ] && [ "$value" != - ] || continue
    pattern=$opt
    [ "$short" != - ] && pattern="$short|$opt"
    value_opts+=("$pattern")
    values=
    case $value in
      *dev*|*DEV*) devices+=("$pattern"); continue ;;
      *file*|*FILE*|*path*|*PATH*|*dir*|*DIR*) files+=("$pattern"); continue ;;
      *'|'*) values=${value//|/ } ;;
      *) values=$(listed_values "$description") ;;
    esac
    if [ -n "$values" ]; then
      choices+=("$pattern) COMPREPLY=(\$(compgen -W '$values' -- \"\$cur\")); return ;;")
    else
      plain+=("$pattern")
    fi
  done < <(options_of <<<"$help")
  [ ${#devices[@]} -gt 0 ] &&
    echo "        $(join "${devices[@]}")) COMPREPLY=(\$(compgen -f -- \"\${cur:-/dev/}\")); return ;;"
  [ ${#files[@]} -gt 0 ] && echo "        $(join "${files[@]}")) COMPREPLY=(\$(compgen -f -- \"\$cur\")); return ;;"
  for c in "${choices[@]}"; do echo "        $c"; done
  [ ${#plain[@]} -gt 0 ] && echo "        $(join "${plain[@]}")) COMPREPLY=(); return ;;"
  return 0
}

# The value lists of a help's arguments, by place: "1 'X Y M'" lines for
# the arguments whose description is a list of upper-case words.
argument_lists() {
  sed -n '/^Arguments:/,/^$/p' <<<"$1" | sed -n -E 's/^  ([A-Z][A-Z0-9_.\[]*)  +(.*)$/\2/p' |
    awk '{ n++; if ($0 ~ /^[A-Z][A-Z0-9]*( [A-Z][A-Z0-9]*)+$/) print n " " $0 }'
}

join() { local IFS='|'; echo "$*"; }

main_help=$(run --help)
listed_subs=$(sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z0-9-]*\)  .*/\1/p' <<<"$main_help" | tr '\n' ' ')
[ -n "$listed_subs" ] && subcommands=$listed_subs

declare -A sub_help=()
valid_subs=()
for sub in $subcommands; do
  help=$(run "$sub" --help 2>/dev/null) || continue
  [ "$help" = "$main_help" ] && [ -z "$listed_subs" ] && [ ${#valid_subs[@]} -gt 0 ] && continue
  valid_subs+=("$sub")
  sub_help[$sub]=$help
done

# The words of one help: its arms for the value before the cursor, its
# arguments' value lists by place, then its options.
help_body() {
  local help=$1 words=$2 lists
  echo '      case $prev in'
  arms_of "$help"
  echo '      esac'
  lists=$(argument_lists "$help")
  if [ -n "$lists" ]; then
    # The place of the word being completed among the arguments: every word
    # after the sub-command that is no option nor an option's value.
    echo '      local place=0 skip=0'
    echo '      for ((i = first; i < COMP_CWORD; i++)); do'
    echo '        if [ $skip = 1 ]; then skip=0; continue; fi'
    echo '        case ${COMP_WORDS[i]} in'
    [ ${#value_opts[@]} -gt 0 ] && echo "          $(join "${value_opts[@]}")) skip=1 ;;"
    echo '          -*) ;;'
    echo '          *) place=$((place + 1)) ;;'
    echo '        esac'
    echo '      done'
    echo '      if [[ $cur != -* ]]; then'
    echo '        case $place in'
    while read -r n values; do
      echo "          $((n - 1))) COMPREPLY=(\$(compgen -W '$values' -- \"\$cur\")); return ;;"
    done <<<"$lists"
    echo '        esac'
    echo '      fi'
  fi
  echo "      words='$words'"
}

{
  echo "# bash completion for $name, made from its --help when it was built."
  echo "$func() {"
  echo '  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} sub= first=1 i words'
  if [ ${#valid_subs[@]} -gt 0 ]; then
    echo '  for ((i = 1; i < COMP_CWORD; i++)); do'
    echo "    case \${COMP_WORDS[i]} in $(join "${valid_subs[@]}")) sub=\${COMP_WORDS[i]}; first=\$((i + 1)); break ;; esac"
    echo '  done'
    echo '  case $sub in'
    for sub in "${valid_subs[@]}"; do
      echo "    $sub)"
      help_body "${sub_help[$sub]}" "$(option_names <<<"${sub_help[$sub]}")"
      echo '      ;;'
    done
    # Before a sub-command: the sub-commands and the default one's options.
    default=${valid_subs[0]}
    default_words=$(tr ' ' '\n' <<<"${valid_subs[*]} $(option_names <<<"${sub_help[$default]}") $(option_names <<<"$main_help")" |
                    awk 'NF && !seen[$0]++' | tr '\n' ' ' | sed 's/ $//')
    echo '    *)'
    help_body "${sub_help[$default]}"$'\n'"$main_help" "$default_words"
    echo '      ;;'
    echo '  esac'
  else
    echo '  case 1 in'
    echo '    *)'
    help_body "$main_help" "$(option_names <<<"$main_help")"
    echo '      ;;'
    echo '  esac'
  fi
  echo '  COMPREPLY=($(compgen -W "$words" -- "$cur"))'
  echo '}'
  echo "complete -o filenames -F $func $name"
} >"$out.tmp"
bash -n "$out.tmp"
mv "$out.tmp" "$out"
