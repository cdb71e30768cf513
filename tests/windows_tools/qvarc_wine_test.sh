#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qvarc.exe under wine answers as qvarc on Linux does: list and test give the same output and
# exit status, extract writes the same files with the same times, refront writes the same bytes;
# names beyond ASCII on the command line and in archives; paths longer than 260 characters.
#
# Usage: qvarc_wine_test.sh QVARC_EXE LINUX_QVARC LAUNCHER_DIR FIXTURES_DIR WORK_DIR
# (the environment gives WINEPREFIX; a missing FIXTURES_DIR fails the run)
set -uo pipefail
qvarc_exe=$1 linux_qvarc=$2 launchers=$3 fixtures=$4 work=$5
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d" LC_ALL=C.UTF-8

rm -rf "$work"
mkdir -p "$work/bin"
# The Windows program with its launchers beside it, as in the zip.
cp "$qvarc_exe" "$launchers"/qvlaunch-x86_64.exe "$launchers"/qvlaunch-i686.exe "$work/bin/"
win="$work/bin/qvarc.exe"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# wine_qvarc ARGS...: qvarc.exe under wine, its output and its exit status. Now and then, on a
# busy machine, wine ends without having started the program at all: nothing on standard output
# and not a word of qvarc's on standard error. Such a run is made again, up to three times; a
# run that qvarc.exe spoke in, or that timed out, stands.
wine_qvarc() {
  local out="$work/.wine-out" err="$work/.wine-err" status attempt
  for attempt in 1 2 3; do
    timeout -k 5 120 wine "$win" "$@" >"$out" 2>"$err"
    status=$?
    if [ "$status" = 0 ] || [ "$status" -ge 124 ] || [ -s "$out" ] || grep -q 'qvarc' "$err"; then
      break
    fi
    { echo "wine started nothing (exit $status) for: $*"; sed 's/^/    /' "$err"; } >>"$work/wine-again.log"
  done
  cat "$out"
  cat "$err" >&2
  return "$status"
}

# run_both NAME ARGS...: the same command by both programs; stdout (without the console's CRs)
# and exit status must agree.
run_both() {
  local name=$1
  shift
  wine_qvarc "$@" >"$work/$name.win" 2>"$work/$name.win.err"
  local win_status=$?
  "$linux_qvarc" "$@" >"$work/$name.linux" 2>"$work/$name.linux.err"
  local linux_status=$?
  sed -i 's/\r$//' "$work/$name.win" "$work/$name.win.err"
  if [ "$win_status" != "$linux_status" ]; then
    fail "$name: exit status $win_status under wine, $linux_status on Linux"
    sed 's/^/    /' "$work/$name.win.err" >&2
  elif ! cmp -s "$work/$name.win" "$work/$name.linux"; then
    fail "$name: output differs"
    diff "$work/$name.win" "$work/$name.linux" | head -20 >&2
  else
    echo "ok: $name (exit $win_status)"
  fi
}

# same_tree A B: the same files, bytes and modification times.
same_tree() {
  if ! diff -r "$1" "$2" >&2; then return 1; fi
  local a b
  a=$(cd "$1" && find . -type f -printf '%T@ %p\n' | sort)
  b=$(cd "$2" && find . -type f -printf '%T@ %p\n' | sort)
  [ "$a" = "$b" ] || { echo "times differ:" >&2; diff <(echo "$a") <(echo "$b") >&2; return 1; }
}

# check_archive NAME FILE: list, test, extract of one archive by both programs.
check_archive() {
  local name=$1 file=$2
  run_both "$name-list" list "$file"
  run_both "$name-test" test "$file"
  wine_qvarc extract -q -d "$work/out-win/$name" "$file" >/dev/null 2>&1
  local win_status=$?
  "$linux_qvarc" extract -q -d "$work/out-linux/$name" "$file" >/dev/null 2>&1
  local linux_status=$?
  if [ "$win_status" != "$linux_status" ]; then
    fail "$name-extract: exit status $win_status under wine, $linux_status on Linux"
  elif ! same_tree "$work/out-win/$name" "$work/out-linux/$name"; then
    fail "$name-extract: the files differ"
  else
    echo "ok: $name-extract"
  fi
}

# ---- an archive of our own: folders, stored and compressed members, names beyond ASCII -------
src="$work/src"
mkdir -p "$src/Docs/Ünïcödé" "$src/SETUP"
printf 'read me\r\n' >"$src/README.TXT"
head -c 70000 /dev/urandom >"$src/SETUP/DATA.BIN"
for i in $(seq 1 3000); do echo "line $i of the manual"; done >"$src/Docs/MANUAL.TXT"
printf 'Grüße aus Köln\n' >"$src/Docs/Ünïcödé/Grüße.txt"
touch -d '1995-06-07 08:09:10' "$src/README.TXT"
(cd "$src" && "$linux_qvarc" pack -q -o "$work/own.qva" README.TXT SETUP Docs) ||
  fail "pack on Linux"
check_archive own "$work/own.qva"

# The same files packed by the Windows program: the same archive.
(cd "$src" && wine_qvarc pack -q -o ../own-win.qva README.TXT SETUP Docs) ||
  fail "pack under wine"
if cmp -s "$work/own.qva" "$work/own-win.qva"; then echo "ok: pack gives the same bytes"; else
  fail "pack: the archives differ"
fi

# A name beyond ASCII given on the command line, for the archive and for the output folder.
cp "$work/own.qva" "$work/Архив ñ.qva"
run_both "non-ascii-path-list" list "$work/Архив ñ.qva"
wine_qvarc extract -q -d "$work/Ausgabe Ü" "$work/Архив ñ.qva" 'Docs\*' >/dev/null 2>&1 ||
  fail "extract with names beyond ASCII"
if cmp -s "$work/Ausgabe Ü/Docs/Ünïcödé/Grüße.txt" "$src/Docs/Ünïcödé/Grüße.txt"; then
  echo "ok: extract with names beyond ASCII"
else
  fail "extract with names beyond ASCII: Grüße.txt is not there or differs"
fi

# Names in other code pages, converted by the system's tables: the same stored bytes and the
# same listing as on Linux.
for cp in 866 932 1250; do
  case $cp in
    866) name="Привет.txt" ;;
    932) name="表示.txt" ;;
    1250) name="Žluťoučký.txt" ;;
  esac
  mkdir -p "$work/cp$cp"
  printf 'code page %s\n' "$cp" >"$work/cp$cp/$name"
  (cd "$work/cp$cp" && "$linux_qvarc" pack -q --codepage "$cp" -o ../cp$cp.qva "$name") ||
    fail "pack --codepage $cp on Linux"
  (cd "$work/cp$cp" && wine_qvarc pack -q --codepage "$cp" -o ../cp$cp-win.qva "$name") ||
    fail "pack --codepage $cp under wine"
  if cmp -s "$work/cp$cp.qva" "$work/cp$cp-win.qva"; then echo "ok: pack --codepage $cp gives the same bytes"; else
    fail "pack --codepage $cp: the archives differ"
  fi
  run_both "codepage-$cp-list" list --codepage "$cp" "$work/cp$cp.qva"
done

# Code pages beyond the first eight, by number and by name, through the system's tables.
for cp in 936 GBK 1253 cp737; do
  case $cp in
    936|GBK) name="说明.txt" ;;
    1253) name="Αρχείο.txt" ;;
    cp737) name="Αθήνα.txt" ;;
  esac
  mkdir -p "$work/cpn-$cp"
  printf 'code page %s\n' "$cp" >"$work/cpn-$cp/$name"
  (cd "$work/cpn-$cp" && "$linux_qvarc" pack -q --codepage "$cp" -o ../cpn-$cp.qva "$name") ||
    fail "pack --codepage $cp on Linux"
  run_both "codepage-$cp-json" list --json --codepage "$cp" "$work/cpn-$cp.qva"
done

# JSON for several FILEs (one not an archive), digests, manifests, program kinds and the
# archive searched for: the same documents and statuses as on Linux.
printf 'no archive\n' >"$work/notes.txt"
run_both "list-json-several" list --json --hash sha256 --hash md5 --hash crc32 \
  "$work/own.qva" "$work/notes.txt" "$work/cp866.qva"
run_both "info-json-lines" info --json-lines "$work/own.qva" "$work/notes.txt"
run_both "test-json-hash" test --json --hash sha1 "$work/own.qva"
"$linux_qvarc" list --json --hash sha256 "$work/own.qva" >"$work/own-manifest.json"
run_both "test-manifest" test --manifest "$work/own-manifest.json" "$work/own.qva"
{ head -c 777 /dev/zero; cat "$work/own.qva"; } >"$work/odd.bin"
run_both "offset-auto" list --offset auto "$work/odd.bin"
mkdir -p "$work/tree/sub"
cp "$work/own.qva" "$work/notes.txt" "$work/tree/"
cp "$work/odd.bin" "$work/cp866.qva" "$work/tree/sub/"
# (the paths in the listing take the system's separators: the counts must agree)
wine_qvarc scan -j 2 --offset auto "$work/tree" 2>/dev/null | tr -d '\r' | tail -1 >"$work/scan.win"
"$linux_qvarc" scan -j 2 --offset auto "$work/tree" | tail -1 >"$work/scan.linux"
if [ "$(cat "$work/scan.win")" = "3 archives in 4 files" ] && cmp -s "$work/scan.win" "$work/scan.linux"; then
  echo "ok: scan finds the same archives"
else
  fail "scan: '$(cat "$work/scan.win")' under wine, '$(cat "$work/scan.linux")' on Linux"
fi
if wine_qvarc scan --deep "$work/tree" >/dev/null 2>"$work/deep.err"; then
  fail "scan --deep under wine: it has no libarchive and should say so"
elif grep -q "libarchive" "$work/deep.err"; then
  echo "ok: scan --deep says that libarchive is missing"
else
  fail "scan --deep under wine: no word of libarchive"
fi

# A Windows path, with backslashes and a drive.
winpath=$(timeout 60 winepath -w "$work/own.qva" 2>/dev/null | tr -d '\r')
run_both "windows-path-test" test "$work/own.qva"
if [ -n "$winpath" ] && wine_qvarc test "$winpath" >/dev/null 2>&1; then
  echo "ok: test $winpath"
else
  fail "test by its Windows path $winpath"
fi

# A folder path of more than 260 characters.
deep="$work/long"
for i in 1 2 3 4 5; do deep="$deep/folder-with-a-long-name-number-$i-of-five-to-pass-the-old-limit"; done
wine_qvarc extract -q -d "$deep" "$work/own.qva" >/dev/null 2>&1 ||
  fail "extract below a path of ${#deep} characters"
if cmp -s "$deep/SETUP/DATA.BIN" "$src/SETUP/DATA.BIN"; then
  echo "ok: extract below a path of ${#deep} characters"
else
  fail "extract below a long path: SETUP/DATA.BIN is not there or differs"
fi

# Names that Windows cannot write (DOS device names, as files and as folders) are refused with
# their reason, and names that land on one are numbered: the same files and the same messages
# as on Linux. pack refuses such names before it reads a file, so the writer of the tests makes
# the archive.
qvwrite="$(dirname "$linux_qvarc")/qvwrite"
mkdir -p "$work/devices"
printf 'device\n' >"$work/devices/con.txt"
pushd "$work/devices" >/dev/null || fail "no folder $work/devices"
run_both "devices-pack-refused" pack -q -o ../devices-refused.qva con.txt
popd >/dev/null || true
if [ -e "$work/devices-refused.qva" ]; then fail "devices-pack-refused: an archive was written"; fi
# (Windows itself opens the console for "con.txt": only Linux can read such a file to pack.)
if ! grep -q "con.txt: refused: the name has a device name part" \
  "$work/devices-pack-refused.linux.err"; then
  fail "devices-pack-refused: not refused for the device name on Linux"
  cat "$work/devices-pack-refused.linux.err" >&2
fi
members=()
for name in 'con.txt' 'CONSOLE.TXT' 'sub\Nul' 'sub\A.TXT' 'sub\a.txt' 'aux\x.txt' 'COM10'; do
  members+=("$name=$work/devices/con.txt")
done
"$qvwrite" -o "$work/devices.qva" "${members[@]}" >/dev/null || fail "qvwrite of device names"
wine_qvarc extract -q -d "$work/out-win/devices" "$work/devices.qva" >/dev/null 2>"$work/devices.win.err"
win_status=$?
"$linux_qvarc" extract -q -d "$work/out-linux/devices" "$work/devices.qva" >/dev/null 2>"$work/devices.linux.err"
linux_status=$?
sed -i 's/\r$//' "$work/devices.win.err"
if [ "$win_status" != "$linux_status" ] || [ "$linux_status" != 2 ]; then
  fail "devices-extract: exit status $win_status under wine, $linux_status on Linux (2 expected)"
elif ! cmp -s "$work/devices.win.err" "$work/devices.linux.err"; then
  fail "devices-extract: the messages differ"
  diff "$work/devices.win.err" "$work/devices.linux.err" | head -20 >&2
elif ! grep -q '^qvarc: aux\\x.txt: refused: the name has a device name part' "$work/devices.win.err"; then
  fail "devices-extract: aux\\x.txt not refused for its device name"
  cat "$work/devices.win.err" >&2
elif ! same_tree "$work/out-win/devices" "$work/out-linux/devices"; then
  fail "devices-extract: the files differ"
else
  echo "ok: devices-extract"
fi

# A damaged archive: the same verdict.
head -c 30000 "$work/own.qva" >"$work/cut.qva"
run_both "cut-test" test "$work/cut.qva"

# ---- the fixtures of the independent writer --------------------------------------------------
# Two disks of a set with a shared name into one folder: kept off a terminal (status 1, named),
# written beside it with --collisions rename, replaced with -f, as on Linux; a missing disk is
# said to be missing; the progress line drawn off a console stays within 79 columns.
mkdir -p "$work/set/one" "$work/set/two"
printf one >"$work/set/one/README.TXT"
printf two >"$work/set/two/README.TXT"
printf b >"$work/set/two/B.DAT"
(cd "$work/set/one" && "$linux_qvarc" pack -q -o ../DISK1.EXE README.TXT >/dev/null) &&
  (cd "$work/set/two" && "$linux_qvarc" pack -q -o ../DISK2.EXE README.TXT B.DAT >/dev/null) ||
  fail "packing the disks of a set"
cd "$work/set" || exit 1
for policy in keep rename overwrite; do
  case $policy in
    keep) options=() ;;
    *) options=(--collisions "$policy") ;;
  esac
  wine_qvarc extract "${options[@]}" -d "out-win-$policy" DISK1.EXE DISK2.EXE \
    >"$work/set-$policy.win" 2>"$work/set-$policy.win.err"
  win_status=$?
  "$linux_qvarc" extract "${options[@]}" -d "out-linux-$policy" DISK1.EXE DISK2.EXE \
    >"$work/set-$policy.linux" 2>"$work/set-$policy.linux.err"
  linux_status=$?
  # The lines but the summaries, which name each run's own folder.
  sed -i 's/\r$//; /^extracted /d' "$work/set-$policy.win" "$work/set-$policy.linux"
  if [ "$win_status" != "$linux_status" ]; then
    fail "set-$policy: exit status $win_status under wine, $linux_status on Linux"
  elif ! cmp -s "$work/set-$policy.win" "$work/set-$policy.linux"; then
    fail "set-$policy: output differs"
    diff "$work/set-$policy.win" "$work/set-$policy.linux" | head -20 >&2
  elif ! same_tree "out-win-$policy" "out-linux-$policy"; then
    fail "set-$policy: the files differ"
  else
    echo "ok: set-$policy (exit $win_status)"
  fi
done
cd - >/dev/null || exit 1
grep -q "kept existing: README.TXT" "$work/set-keep.win" || fail "set-keep: no kept line"
[ "$(cat "$work/set/out-win-keep/README.TXT" 2>/dev/null)" = one ] ||
  fail "set-keep: README.TXT is not the first disk's"
[ "$(cat "$work/set/out-win-rename/README (2).TXT" 2>/dev/null)" = two ] ||
  fail "set-rename: README (2).TXT is not the second disk's"
[ "$(cat "$work/set/out-win-overwrite/README.TXT" 2>/dev/null)" = two ] ||
  fail "set-overwrite: README.TXT is not the second disk's"
(cd "$work/set" && wine_qvarc extract -d m DISK1.EXE DISK3.EXE >/dev/null 2>"$work/missing.err") &&
  fail "a missing disk ends with status 0"
grep -q "DISK3.EXE: no such file" "$work/missing.err" || fail "a missing disk is not said so"
(cd "$work/set" && wine_qvarc extract -f --progress always -d p DISK2.EXE >/dev/null \
  2>"$work/progress.err")
if tr '\r' '\n' <"$work/progress.err" | awk 'length($0) > 79 { bad = 1 } END { exit bad }' &&
  grep -q "100%" "$work/progress.err"; then
  echo "ok: progress line"
else
  fail "progress line: missing or longer than 79 columns"
fi

# A tree packed with -C, --exclude and SOURCE_DATE_EPOCH: the same bytes from both programs.
SOURCE_DATE_EPOCH=1700000000 wine_qvarc pack -q -o "$work/tree-win.qva" -C "$work/set" \
  --exclude 'out-*' --exclude '*.EXE' . >/dev/null 2>&1
SOURCE_DATE_EPOCH=1700000000 "$linux_qvarc" pack -q -o "$work/tree-linux.qva" -C "$work/set" \
  --exclude 'out-*' --exclude '*.EXE' . >/dev/null 2>&1
if [ -s "$work/tree-win.qva" ] && cmp -s "$work/tree-win.qva" "$work/tree-linux.qva"; then
  echo "ok: pack -C --exclude under SOURCE_DATE_EPOCH"
else
  fail "pack -C --exclude under SOURCE_DATE_EPOCH: the archives differ"
fi

# Dates outside the DOS range are held at its ends with a warning by both programs, and dates
# past 2038 are kept.
mkdir -p "$work/dates"
printf a >"$work/dates/OLD.TXT"
printf b >"$work/dates/FAR.TXT"
printf c >"$work/dates/MID.TXT"
touch -d '1975-06-01 12:00:00' "$work/dates/OLD.TXT"
touch -d '2150-01-01 00:00:00' "$work/dates/FAR.TXT"
touch -d '2050-05-05 05:05:06' "$work/dates/MID.TXT"
wine_qvarc pack -q -o "$work/dates-win.qva" -C "$work/dates" . >/dev/null 2>"$work/dates.win.err"
"$linux_qvarc" pack -q -o "$work/dates-linux.qva" -C "$work/dates" . >/dev/null 2>&1
if [ -s "$work/dates-win.qva" ] && cmp -s "$work/dates-win.qva" "$work/dates-linux.qva" &&
  grep -q "FAR.TXT: a date after 2107" "$work/dates.win.err" &&
  grep -q "OLD.TXT: a date before 1980" "$work/dates.win.err"; then
  echo "ok: pack holds dates at the ends of the DOS range"
else
  fail "pack: dates before 1980 or after 2107 differ from Linux or are not warned of"
  cat "$work/dates.win.err" >&2
fi
# A --date past 2038, which a 32-bit time_t cannot hold.
wine_qvarc pack -q --date '2050-01-01 00:00:00' -o "$work/date-win.qva" -C "$work/dates" . \
  >/dev/null 2>&1
"$linux_qvarc" pack -q --date '2050-01-01 00:00:00' -o "$work/date-linux.qva" -C "$work/dates" . \
  >/dev/null 2>&1
if [ -s "$work/date-win.qva" ] && cmp -s "$work/date-win.qva" "$work/date-linux.qva"; then
  echo "ok: pack --date after 2038"
else
  fail "pack --date after 2038: the archives differ"
fi

if [ -d "$fixtures" ]; then
  for f in "$fixtures"/*.exe "$fixtures"/*.bin; do
    [ -f "$f" ] || continue
    check_archive "$(basename "$f")" "$f"
  done
  # refront: the launcher beside qvarc.exe in front, the archive behind it byte for byte.
  for f in "$fixtures"/installer-*.exe; do
    n=$(basename "$f")
    wine_qvarc refront "$f" -o "$work/refront-win-$n" >/dev/null 2>&1
    "$linux_qvarc" refront --launcher "$launchers/qvlaunch-x86_64.exe" "$f" \
      -o "$work/refront-linux-$n" >/dev/null 2>&1
    if cmp -s "$work/refront-win-$n" "$work/refront-linux-$n"; then
      echo "ok: refront $n"
    else
      fail "refront $n: the installers differ"
    fi
  done
else
  fail "fixtures missing at $fixtures"
fi

if [ -s "$work/wine-again.log" ]; then
  echo "runs made again:"
  cat "$work/wine-again.log"
fi
if [ "$failures" != 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
