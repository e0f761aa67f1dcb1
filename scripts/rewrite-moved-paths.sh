#!/usr/bin/env bash
# Rewrites, in each file given, the include paths, source paths, namespaces and
# library names of the folders that left src/providers/database/utils/ (and of
# the MongoDB command parser, now beside the rest of its command language), so
# that code written against the old layout builds against the new one.
# Usage: scripts/rewrite-moved-paths.sh [--only MOVE]... FILE...
#   MOVE: aws ssh connection_url driver pool query_tracker liveness_probe sql
#         targets (the two renamed libraries) mongodb_parser; default: all.
# Files are changed in place; a file with nothing to rewrite is left untouched.
# It moves no file (git mv does that) and knows nothing of C++ beyond the
# spellings below; check what is left over with
#   git grep -nE 'database/utils|utils::(sql|ssh|aws|url)|command/parser|korvanest_(driver_utils|url_builder)'
# and build.
set -euo pipefail

declare -A rules
# A qualified name of the old namespace in any spelling it could take inside
# our own namespaces (korvanest::providers::database::utils::sql,
# providers::database::utils::sql, database::utils::sql, utils::sql, with or
# without a leading ::), never a longer name that merely ends in it, becomes
# the new name, qualified enough to mean the same from anywhere in korvanest::.
ns_prefix='(?<![\w:])(::)?(?:korvanest::)?(?:providers::)?(?:database::)?utils::'
rules[aws]="s{providers/database/utils/aws\b}{aws}g; s{${ns_prefix}aws\b}{\$1korvanest::aws}g;"
rules[ssh]="s{providers/database/utils/ssh\b}{ssh}g; s{${ns_prefix}ssh\b}{\$1korvanest::ssh}g;"
rules[connection_url]="s{providers/database/utils/url\b}{providers/database/connection_url}g;
  s{(?<![\w:])(::)?(korvanest::)?(?:providers::)?(?:database::)?utils::url\b}{\$1\$2providers::database::connection_url}g;"
rules[driver]="s{providers/database/utils/driver\b}{providers/database/driver}g;
  s{(?<![\w/])utils/driver/}{driver/}g; s{(?<![\w/])utils/driver(?=[),])}{driver/}g;"
rules[pool]="s{providers/database/utils/pool\b}{providers/database/pool}g; s{(?<![\w/])utils/pool/}{pool/}g;"
rules[query_tracker]="s{providers/database/utils/query_tracker\b}{providers/database/query_tracker}g;
  s{(?<![\w/])utils/query_tracker/}{query_tracker/}g;"
rules[liveness_probe]="s{providers/database/utils/liveness_probe\b}{providers/database/liveness_probe}g;
  s{(?<![\w/])utils/liveness_probe/}{liveness_probe/}g;"
rules[sql]="s{providers/database/utils/sql\b}{sql}g; s{${ns_prefix}sql\b}{\$1korvanest::sql}g;
  s{^[ \t]*namespace[ \t]+\w+[ \t]*=[ \t]*(?:::)?(?:korvanest::)?(?:providers::)?database::utils[ \t]*;[ \t]*\n}{};"
# Library targets renamed to match their folders.
rules[targets]="s{\bkorvanest_url_builder\b}{korvanest_connection_url}g; s{\bkorvanest_driver_utils\b}{korvanest_driver}g;"
rules[mongodb_parser]="s{(?<!\w)parser/(?=(?:shell_grammar|shell_text|parse_mongo_command)\b)}{}g;"
order=(aws ssh connection_url driver pool query_tracker liveness_probe sql targets mongodb_parser)

chosen=()
while (($#)); do
  case "$1" in
    --only)
      [[ -n "${rules[${2:-}]:-}" ]] || { echo "rewrite-moved-paths: no move named '${2:-}'" >&2; exit 2; }
      chosen+=("$2")
      shift 2
      ;;
    --) shift; break ;;
    -*) echo "rewrite-moved-paths: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
((${#chosen[@]})) || chosen=("${order[@]}")
(($#)) || { echo "usage: $0 [--only MOVE]... FILE..." >&2; exit 2; }

program=""
for move in "${chosen[@]}"; do
  program+="${rules[$move]}"$'\n'
done

for file in "$@"; do
  [[ -f "$file" ]] || { echo "rewrite-moved-paths: no file $file" >&2; exit 1; }
  new="$(mktemp)"
  perl -pe "$program" "$file" >"$new"
  if cmp -s "$file" "$new"; then
    rm -f "$new"
  else
    # Keep the file's own mode and inode: write the new text over it.
    cat "$new" >"$file"
    rm -f "$new"
  fi
done
