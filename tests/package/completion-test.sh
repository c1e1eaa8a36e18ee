#!/bin/bash
# The bash completions of murbeck and remotevarlo (sources in $2), with the
# programs of the build tree $1: driven as bash drives them (COMP_WORDS,
# COMP_CWORD, COMP_LINE, COMP_POINT set, COMPREPLY read back) for a table of
# command lines, and typed with Tab into an interactive bash on a
# pseudo-terminal, where the shell quotes the names it inserts.
set -u
build=$1
source=$2
scratch=$(mktemp -d /tmp/varlo-completion-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A floppy image with a long name holding a space, a directory, and inside it
# a directory whose name holds a space.
export MTOOLS_SKIP_CHECK=1
cd "$scratch" || exit 1
mkfs.fat -C test.img 1440 >/dev/null
echo notes >"My Notes.txt"
echo readme >README.TXT
echo letter >LETTER.TXT
echo deep >"Deep file.txt"
echo glob >"[ab].txt"
mcopy -i test.img "My Notes.txt" README.TXT "[ab].txt" ::/
mmd -i test.img ::DOCS "::DOCS/Sub Dir"
mcopy -i test.img LETTER.TXT ::DOCS/
mcopy -i test.img "Deep file.txt" "::DOCS/Sub Dir/"
rm "My Notes.txt" README.TXT LETTER.TXT "Deep file.txt" "[ab].txt"
touch cert.pem other.ima a.txt

# A stand-in for remotevarlo --list-ports with one adapter that has a stable
# name and one built-in port that has not.
mkdir stub
cat >stub/remotevarlo <<'STUB'
#!/bin/sh
printf '%s\n' "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10-if00-port0  /dev/ttyUSB0  FTDI FT232R USB UART" \
  "/dev/ttyS0  /dev/ttyS0  16550A"
STUB
chmod +x stub/remotevarlo

export PATH=$build:$PATH
# shellcheck disable=SC1091
. /usr/share/bash-completion/bash_completion
. "$source/packaging/bash-completion/murbeck"
. "$source/packaging/bash-completion/remotevarlo"

# complete WORD... : runs the completion of the first word for the command
# line WORD... (the last word is the one being completed) and prints
# COMPREPLY sorted, one a line.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  local function
  function=$(complete -p "$(basename "$1")" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
  "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>"$scratch/stderr"
  [ -s "$scratch/stderr" ] && cat "$scratch/stderr" >&2
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect 'EXPECTED LINES' WORD... : COMPREPLY is exactly the expected lines.
expect() {
  local want=$1
  shift
  local got
  got=$(complete_line "$@")
  [ "$got" = "$(printf '%s\n' "$want" | sort)" ] || fail "$* -> $(echo "$got" | tr '\n' '|') (want $(echo "$want" | tr '\n' '|'))"
}

# contains 'LINES' WORD... : COMPREPLY holds each of the lines.
contains() {
  local want=$1
  shift
  local got line
  got=$(complete_line "$@")
  while IFS= read -r line; do
    grep -qxF -- "$line" <<<"$got" || fail "$* -> $(echo "$got" | tr '\n' '|') (lacks $line)"
  done <<<"$want"
}

# Subcommands and options.
contains $'info\nls\nadd\nget\nrm\nmkdir\nrmdir\nmv\nformat\ncat\nattrib\nlabel\ncheck\nparts\ntest.img\nother.ima' murbeck ''
expect $'rm\nrmdir' murbeck r
expect $'--help\n--version' murbeck --
expect $'-o\n-n\n-s\n-r\n-p' murbeck add -
expect '--raw' murbeck info --r
expect $'12\n16\n32' murbeck format -o --fat ''
expect '1440' murbeck format --fat 12 new.img 14
expect $'+r\n+h\n+s\n+a' murbeck attrib test.img +
# Image files for IMAGE arguments.
expect $'test.img\nother.ima\nstub' murbeck get -o ''

# Paths inside the image: long names where there are any, directories with a
# slash, any case; quoted words are read as the shell reads them.
expect $'My Notes.txt\nREADME.TXT\n[ab].txt\nDOCS/' murbeck get test.img ''
# A name with the brackets of a glob pattern (a.txt beside it) stays itself.
expect '[ab].txt' murbeck rm test.img '[a'
expect 'My Notes.txt' murbeck get test.img my
expect 'My Notes.txt' murbeck rm test.img '"My N'
expect 'My Notes.txt' murbeck rm test.img "'My N"
expect 'My Notes.txt' murbeck cat test.img 'My\ N'
expect $'DOCS/LETTER.TXT\nDOCS/Sub Dir/' murbeck get test.img DOCS/
expect 'DOCS/Sub Dir/Deep file.txt' murbeck get -r test.img 'DOCS/Sub Dir/'
expect 'DOCS/Sub Dir/Deep file.txt' murbeck get test.img 'DOCS/Sub\ Dir/d'
expect '/DOCS/' murbeck ls -l test.img /d
expect 'DOCS/' murbeck rmdir test.img ''
expect 'DOCS/' murbeck mv test.img README.TXT ''
expect $'docs/LETTER.TXT\ndocs/Sub Dir/' murbeck mv test.img docs/
expect 'DOCS/' murbeck add -r test.img ''
expect '' murbeck rm test.img NOWHERE/
expect '' murbeck rm missing.img ''
expect '' murbeck info test.img ''

# remotevarlo: options, the devices of --list-ports, the network forms.
expect $'--port' remotevarlo --po
expect $'COM1\nCOM2\n/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10-if00-port0\n/dev/ttyUSB0\n/dev/ttyS0\ntcp://\nrfc2217://\ntls://\nrfc2217+tls://\nunix:\ngensio:' \
  "$scratch/stub/remotevarlo" --port ''
expect $'rfc2217://\nrfc2217+tls://' remotevarlo --headless --port rf
expect $'test.img\nother.ima\nstub' remotevarlo --floppy ''
expect 'cert.pem' remotevarlo --web-tls ce
expect 'cert.pem' remotevarlo --web-tls cert.pem ce
expect '--web-images' remotevarlo --web 8080 --web-i
# The control socket's clients: commands, key names after modifiers, images.
expect $'ctl' remotevarlo ct
expect $'status\nscreen' remotevarlo ctl board.sock s
expect $'ctrl+F1\nctrl+F10\nctrl+F11\nctrl+F12' remotevarlo ctl board.sock key ctrl+F1
expect $'ctrl+alt+Delete' remotevarlo ctl board.sock key ctrl+alt+De
expect $'PageUp\nPageDown' remotevarlo ctl board.sock key Pa
expect $'test.img\nother.ima\nstub\noff' remotevarlo ctl board.sock floppy ''
expect $'--gone' remotevarlo ctl board.sock wait --g
expect $'--raw' remotevarlo attach board.sock --r
# Every device the real program lists is offered.
while IFS= read -r line; do
  contains "${line%%  *}" remotevarlo --port ''
done < <(remotevarlo --list-ports)

# Typed with Tab: the shell inserts the names quoted, also inside an open quote.
python3 "$source/tests/package/complete-in-pty.py" "$source/packaging/bash-completion/murbeck" ||
  fail "completion in an interactive bash"

[ "$failures" = 0 ] || exit 1
echo "completion ok"
