#!/bin/sh
# Checks README.md and docs/*.md against the tree and the built programs:
#  - every relative link names an existing file, and a "#anchor" a heading of
#    the Markdown file it points to;
#  - every "./dev.sh COMMAND" quoted names a command of dev.sh;
#  - every program of the suite quoted in a code block or a code span, with
#    the options after it, names a built program whose --help lists each of
#    those options;
#  - every manual page's header names the project and its version.
#   check_docs.sh SOURCE_DIR BIN_DIR VERSION PROGRAM...
set -u
src=${1:?usage: check_docs.sh SOURCE_DIR BIN_DIR VERSION PROGRAM...}
bin=${2:?}
version=${3:?}
shift 3
programs="$*"
status=0
fail() {
  echo "$*"
  status=1
}

# The GitHub anchors of the headings of a Markdown file, one per line.
anchors() {
  awk '/^```/ { code = !code; next }
       !code && /^#+ / {
         h = tolower($0); sub(/^#+ +/, "", h)
         gsub(/[^a-z0-9 _-]/, "", h); gsub(/ /, "-", h); print h }' "$1"
}

# What a Markdown file quotes, one item a line:
#   LINK target           a link's target
#   CMD word word ...     a code line or code span, as words
extract() {
  awk '
    function words(text) {
      sub(/^ *\$ /, "", text)
      gsub(/[|;&<>()]/, " ; ", text)
      print "CMD " text
    }
    /^```/ { code = !code; next }
    code { words($0); next }
    {
      line = $0
      while (match(line, /\]\([^)]+\)/)) {
        print "LINK " substr(line, RSTART + 2, RLENGTH - 3)
        line = substr(line, RSTART + RLENGTH)
      }
      line = $0
      while (match(line, /`[^`]+`/)) {
        words(substr(line, RSTART + 1, RLENGTH - 2))
        line = substr(line, RSTART + RLENGTH)
      }
    }' "$1"
}

dev_commands=$(sed -n 's/^  \([a-z][a-z-]*\))$/\1/p' "$src/dev.sh" | tr '\n' ' ')
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

is_program() {
  for p in $programs; do
    [ "$p" = "$1" ] && return 0
  done
  return 1
}

# check_option PROGRAM OPTION: the program's --help lists the option (or,
# for --no-NAME, --NAME).
check_option() {
  help_file=$scratch/$1.help
  [ -f "$help_file" ] || "$bin/$1" --help > "$help_file" 2>&1
  short=""
  case "$2" in --no-*) short=--${2#--no-} ;; --no*) short=--${2#--no} ;; esac
  for o in "$2" $short; do
    pattern=$(printf '%s' "$o" | sed 's/[.]/\\./g')
    grep -Eq -- "(^|[^A-Za-z0-9-])$pattern([^A-Za-z0-9_-]|\$)" "$help_file" && return 0
  done
  return 1
}

# check_command FILE WORDS...: a dev.sh command, or a program and its options
# up to the end of the command.  A program name right after an option is that
# option's argument ("--only xformex"), except after "sh -c".
check_command() {
  file=$1
  shift
  program=""
  expect_dev=0
  previous=";"
  for w in "$@"; do
    while :; do
      case "$w" in
        [\"\']*) w=${w#?} ;;
        *[\"\',]) w=${w%?} ;;
        *) break ;;
      esac
    done
    if [ "$expect_dev" = 1 ]; then
      expect_dev=0
      case " $dev_commands " in
        *" $w "*) ;;
        *) fail "$file: ./dev.sh has no command \"$w\"" ;;
      esac
      continue
    fi
    case "$w" in
      ./dev.sh | dev.sh) expect_dev=1; program=""; previous=$w; continue ;;
      ";") program=""; previous=$w; continue ;;
    esac
    base=${w##*/}
    case "$previous" in
      -c | [!-]* | "") is_program "$base" && program=$base ;;
    esac
    previous=$w
    if [ "$program" = "$base" ]; then
      [ -x "$bin/$program" ] || fail "$file: program $program is not built in $bin"
      continue
    fi
    case "$w" in
      -[A-Za-z0-9]* | --[A-Za-z0-9]*)
        [ -n "$program" ] || continue
        option=${w%%=*}
        check_option "$program" "$option" ||
          fail "$file: \"$program $option\": $program --help has no $option"
        ;;
    esac
  done
}

count=0
for doc in "$src/README.md" "$src"/docs/*.md; do
  [ -f "$doc" ] || continue
  count=$((count + 1))
  name=${doc#"$src"/}
  dir=$(dirname "$doc")
  extract "$doc" > "$scratch/items"
  while read -r kind rest; do
    case "$kind" in
      LINK)
        case "$rest" in
          http://* | https://* | mailto:*) continue ;;
        esac
        path=${rest%%#*}
        anchor=""
        case "$rest" in *"#"*) anchor=${rest#*#} ;; esac
        target=$doc
        if [ -n "$path" ]; then
          target=$dir/$path
          [ -e "$target" ] || { fail "$name: link to a missing file: $rest"; continue; }
        fi
        if [ -n "$anchor" ] && ! anchors "$target" | grep -qx -- "$anchor"; then
          fail "$name: link to a missing heading: $rest"
        fi
        ;;
      CMD)
        # The words are split on purpose.
        set -f
        # shellcheck disable=SC2086
        check_command "$name" $rest
        set +f
        ;;
    esac
  done < "$scratch/items"
done
[ "$count" -gt 1 ] || fail "no README.md and docs/*.md in $src"

for page in "$src"/man/*.[1-9]; do
  head -n 1 "$page" | grep -q "\"crcanary $version\" \"crcanary manual\"\$" ||
    fail "${page#"$src"/}: the header does not name \"crcanary $version\": $(head -n 1 "$page")"
done

[ "$status" -eq 0 ] && echo "$count documents and their links, commands and options checked"
exit "$status"
