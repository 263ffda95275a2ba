#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Writes a program's manual page from its --help with help2man (run at build
# time by ManPages.cmake, so that the page follows the options).
#   make-man-page.sh OUT VERSION "NAME LINE" "SUB-COMMANDS" "SEE ALSO" "DOCS" EXTRAS PROGRAM [EMULATOR]
# SEE ALSO is roff text, its lines separated by "|". DOCS maps the documents'
# source paths to their installed ones ("docs/a.md=/usr/share/doc/p/a.md.gz|..."):
# a help that names a document by its source path names it installed on the page.
# EXTRAS is a help2man include file of sections of the program's own (the
# project file and write formats), or "" for none; a line "@run ARGS@" in it
# is replaced by the output of "PROGRAM ARGS" (set verbatim).
# Each sub-command (those of the help's "Commands:" list, else those of
# SUB-COMMANDS) whose "PROGRAM SUB --help" differs from the plain --help gets
# a section of its own. While the program has no --version, VERSION stands
# in for it.
set -euo pipefail
out=$1 version=$2 name_line=$3 subcommands=$4 see_also=$5 docs=$6 extras=$7 program=$8 emulator=${9:-}
name=$(basename "$program")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The source paths of DOCS, each as a sed substitution (on a path's own
# boundaries: not inside a longer one).
: >"$work/docs.sed"
IFS='|' read -r -a doc_pairs <<<"$docs"
for pair in "${doc_pairs[@]}"; do
  [ -n "$pair" ] || continue
  from=${pair%%=*} to=${pair#*=}
  from_re=$(sed 's/[][\\.*^$#]/\\&/g' <<<"$from")
  to_text=$(sed 's/[\\&#]/\\&/g' <<<"$to")
  printf 's#\\(^\\|[^[:alnum:]_./-]\\)%s\\($\\|[^[:alnum:]_/-]\\)#\\1%s\\2#g\n' "$from_re" "$to_text" >>"$work/docs.sed"
done

# help2man runs the program by its plain name, so that the usage lines say
# "brannoc-host" and not the path it was built at; its output goes through
# the substitutions above.
{
  echo '#!/usr/bin/env bash'
  echo 'set -o pipefail'
  if [ -n "$emulator" ]; then
    printf '%q -0 %q %q "$@" | sed -f %q\n' "$emulator" "$name" "$program" "$work/docs.sed"
  else
    printf '(exec -a %q %q "$@") | sed -f %q\n' "$name" "$program" "$work/docs.sed"
  fi
} >"$work/$name"
chmod +x "$work/$name"
run() { "$work/$name" "$@"; }

# roff: backslashes, minus signs and control characters at a line start.
roff_text() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^[.']/\\\\\\&&/"; }

include=$work/include.h2m
main_help=$(run --help)
# A help with a "Commands:" list names the sub-commands itself.
listed_subs=$(sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z0-9-]*\)  .*/\1/p' <<<"$main_help" | tr '\n' ' ')
[ -n "$listed_subs" ] && subcommands=${listed_subs% }
{
  if [ -n "$subcommands" ]; then
    echo '[SUB-COMMANDS]'
    for sub in $subcommands; do
      help=$(run "$sub" --help 2>/dev/null) || continue
      if [ "$help" = "$main_help" ]; then
        # The default sub-command is described above; any other that shows
        # the plain help is not one (yet).
        [ "$sub" = "${subcommands%% *}" ] || continue
        echo ".SS \"$name $sub\""
        echo "The default sub-command: its options are those under OPTIONS."
        continue
      fi
      echo ".SS \"$name $sub\""
      echo '.nf'
      printf '%s\n' "$help" | roff_text
      echo '.fi'
    done
  fi
  if [ -n "$extras" ]; then
    # A line "@run ARGS@" stands for what "PROGRAM ARGS" prints, verbatim:
    # a table the program makes from its own facts is not written twice.
    while IFS= read -r line || [ -n "$line" ]; do
      if [[ $line =~ ^@run\ (.*)@$ ]]; then
        read -r -a run_args <<<"${BASH_REMATCH[1]}"
        echo '.nf'
        run "${run_args[@]}" | roff_text
        echo '.fi'
      else
        printf '%s\n' "$line"
      fi
    done <"$extras"
  fi
  if [ -n "$see_also" ]; then
    echo '[SEE ALSO]'
    tr '|' '\n' <<<"$see_also"
  fi
} >"$include"

args=(--no-info --section=1 --name="$name_line" --include="$include" --output="$out.tmp")
if ! run --version >/dev/null 2>&1; then
  args+=(--version-string="$version")
fi
help2man "${args[@]}" "$work/$name"
mv "$out.tmp" "$out"
