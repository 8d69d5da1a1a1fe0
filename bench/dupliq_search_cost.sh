#!/bin/sh
# Processor time and bytes of "dupliq --search" against optipng -o2, side by
# side in one run, on two sets:
#   small  38 real PNG files under 64 KB from Debian packages: icons, emotes,
#          palette sprite sheets, logos, documentation figures, a wallpaper
#          that compresses to 47 KB;
#   large  the generated set of bench/dupliq_images.cpp (21 files, 6 MB) and
#          17 larger real files (wallpapers, boot splashes, documentation
#          screenshots, 5 MB).
# The real files come from these packages of Debian 12 (bookworm), fetched
# with "apt-get download" and unpacked with "dpkg -x" into BUILD/bench-real
# (nothing is installed; a package already there is not fetched again):
PACKAGES="tango-icon-theme=0.8.90-11 pidgin-data=2.14.12-1 libjs-jquery-ui=1.13.2+dfsg-1
desktop-base=12.0.6+nmu1~deb12u1 gnome-user-docs=43.0-2"
#
# Every file is run ROUNDS times by each tool (default 3); a file's figure is
# the median of its rounds, CPU time being user + system of the process and
# all its threads (bench/cpu_us.cpp).  Every output of dupliq is read back
# through libpng and compared with its input (bench/png_same_pixels.cpp),
# and dupliq is run again with the settings its results line printed, which
# must give the same bytes.  Printed: a line per file, then per set the
# bytes and CPU time of each tool and dupliq's ratios to optipng.
#
#   sh bench/dupliq_search_cost.sh [BUILD_DIR] [ROUNDS] [DUPLIQ_OPTIONS]
# BUILD_DIR defaults to build; DUPLIQ_OPTIONS to "--search".
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ROUNDS=${2:-3}
OPTIONS=${3:---search}
DUPLIQ=$BUILD/bin/dupliq
for tool in optipng apt-get dpkg; do
  if ! command -v $tool >/dev/null 2>&1; then
    echo "dupliq_search_cost: $tool not found (./dev.sh bench installs optipng)" >&2
    exit 1
  fi
done
if [ ! -x "$DUPLIQ" ]; then
  echo "dupliq_search_cost: $DUPLIQ not found; run ./dev.sh build first" >&2
  exit 1
fi
cmake --build "$BUILD" --target cpu_us dupliq_images png_same_pixels >/dev/null

CACHE=$BUILD/bench-real
mkdir -p "$CACHE/debs" "$CACHE/root"
for p in $PACKAGES; do
  name=${p%%=*} version=${p#*=}
  deb=$CACHE/debs/${name}_${version}_all.deb
  if [ ! -f "$deb" ]; then
    (cd "$CACHE/debs" && apt-get download -q "$p" >/dev/null)
    dpkg -x "$deb" "$CACHE/root"
  elif [ ! -f "$CACHE/root/.$name" ]; then
    dpkg -x "$deb" "$CACHE/root"
  fi
  : >"$CACHE/root/.$name"
done

SMALL="icons/Tango/16x16/emblems/emblem-symbolic-link.png
icons/Tango/16x16/status/dialog-warning.png
icons/Tango/24x24/actions/format-justify-fill.png
icons/Tango/22x22/emblems/emblem-symbolic-link.png
icons/Tango/24x24/mimetypes/x-office-document.png
icons/Tango/16x16/emotes/face-kiss.png
icons/Tango/24x24/actions/format-indent-more.png
icons/Tango/22x22/categories/applications-games.png
icons/Tango/24x24/apps/preferences-desktop-screensaver.png
icons/Tango/22x22/actions/mail-mark-not-junk.png
icons/Tango/32x32/actions/go-last.png
icons/Tango/24x24/categories/applications-office.png
icons/Tango/22x22/status/weather-showers-scattered.png
icons/Tango/32x32/categories/applications-development.png
pixmaps/pidgin/animations/16/process-working7.png
pixmaps/pidgin/toolbar/16/message-new.png
pixmaps/pidgin/emblems/16/external.png
pixmaps/pidgin/emotes/small/bored.png
pixmaps/pidgin/tray/hicolor/32x32/status/pidgin-tray-connect.png
pixmaps/pidgin/emotes/default/bulgy-eyes.png
pixmaps/pidgin/emotes/default/desire.png
pixmaps/pidgin/tray/hicolor/48x48/status/pidgin-tray-connect.png
javascript/jquery-ui/themes/base/images/ui-icons_777620_256x240.png
javascript/jquery-ui/themes/base/images/ui-icons_777777_256x240.png
help/C/gnome-help/figures/input-keyboard-symbolic.png
help/C/gnome-help/figures/shell-window-list-classic.png
help/C/gnome-help/figures/color-average.png
help/C/gnome-help/figures/shell-activities-dash.png
help/C/gnome-help/figures/shell-top-bar.png
help/C/gnome-help/figures/color-space.png
help/C/gnome-help/figures/shell-exit-classic.png
help/C/gnome-help/figures/shell-appmenu-classic.png
desktop-base/debian-logos/logo-64.png
desktop-base/debian-logos/logo-text-version-256.png
desktop-base/moonlight-theme/grub/grub-16x9.png
plymouth/themes/moonlight/star.png
plymouth/themes/spacefun/lock.png
plymouth/themes/spacefun/rocket2.png"
LARGE="help/C/gnome-help/figures/shell-exit-classic-expanded.png
desktop-base/spacefun-theme/grub/grub-16x9.png
help/C/gnome-help/figures/shell-workspaces.png
desktop-base/joy-theme/grub/grub-16x9.png
help/C/gnome-help/figures/color-printer.png
plymouth/themes/spacefun/background.png
plymouth/themes/homeworld/plymouth_background_homeworld.png
help/C/gnome-help/figures/color-camera.png
plymouth/themes/joy/background.png
desktop-base/softwaves-theme/grub/grub-4x3.png
plymouth/themes/spacefun/swirlaxy.png
help/C/gnome-help/figures/screenshot-tool.png
desktop-base/emerald-theme/grub/grub-16x9.png
plymouth/themes/softwaves/plymouth_background_waves.png
desktop-base/softwaves-theme/grub/grub-16x9.png
plymouth/themes/emerald/glow.png
plymouth/themes/emerald/logo+emerald.png"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/dupliq-cost.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
mkdir -p "$WORK/small" "$WORK/large" "$WORK/out"
copy_set() { # set list: files named NN-<last two path components>
  i=0
  echo "$2" | while IFS= read -r f; do
    i=$((i + 1))
    name=$(echo "$f" | awk -F/ '{ print $(NF - 1) "-" $NF }')
    cp "$CACHE/root/usr/share/$f" "$WORK/$1/$(printf '%02d' $i)-$name"
  done
}
copy_set small "$SMALL"
copy_set large "$LARGE"
"$BUILD/bin/dupliq_images" "$WORK/large" >/dev/null

# tool round set file: prints the CPU microseconds; the output goes to
# $WORK/out/TOOL.png (a new file each time)
run() {
  out=$WORK/out/$1.png
  rm -f "$out"
  # shellcheck disable=SC2086
  case $1 in
  dupliq) "$BUILD/bin/cpu_us" "$DUPLIQ" $OPTIONS --quiet "$2" "$out" ;;
  optipng) "$BUILD/bin/cpu_us" optipng -o2 -quiet -out "$out" "$2" ;;
  esac
}

echo "optipng: $(optipng -v 2>/dev/null | head -n 1); dupliq $OPTIONS; $ROUNDS rounds, medians"
: >"$WORK/results"
for set in small large; do
  for f in "$WORK/$set"/*.png; do
    name=$(basename "$f" .png)
    for tool in dupliq optipng; do
      times=""
      r=0
      while [ $r -lt "$ROUNDS" ]; do
        times="$times $(run $tool "$f")"
        r=$((r + 1))
      done
      bytes=$(wc -c <"$WORK/out/$tool.png" | tr -d ' ')
      if [ $tool = dupliq ]; then
        check=$("$BUILD/bin/png_same_pixels" "$f" "$WORK/out/dupliq.png" || true)
        case $check in same*) ;; *) echo "dupliq_search_cost: $name: NOT lossless: $check" >&2 ;; esac
        # the results line's settings give the same file
        # shellcheck disable=SC2086
        settings=$("$DUPLIQ" $OPTIONS --quiet "$f" "$WORK/out/again.png" | sed -n "s/.* with '\(.*\)'.*/\1/p")
        # shellcheck disable=SC2086
        "$DUPLIQ" $settings --quiet "$f" "$WORK/out/again.png" >/dev/null
        if ! cmp -s "$WORK/out/dupliq.png" "$WORK/out/again.png" && [ "$(wc -c <"$f")" -ne "$bytes" ]; then
          echo "dupliq_search_cost: $name: '$settings' does not reproduce the output" >&2
        fi
      fi
      echo "$set $name $tool $bytes $times" >>"$WORK/results"
    done
  done
done

awk '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { n = NF - 4; for (i = 1; i <= n; i++) v[i] = $(i + 4); ms = median(v, n) / 1000
    key = $1 " " $2; bytes[key, $3] = $4; cpu[key, $3] = ms
    if ($3 == "dupliq") { order[++files] = key }
    tb[$1, $3] += $4; tc[$1, $3] += ms; count[$1] += ($3 == "dupliq") }
  END {
    printf "%-6s %-44s %9s %9s %8s %8s %6s %6s\n", "set", "file", "dupliq", "optipng", "dq-ms", "op-ms", "bytes", "cpu"
    for (i = 1; i <= files; i++) {
      k = order[i]; split(k, p, " ")
      printf "%-6s %-44s %9d %9d %8.1f %8.1f %6.3f %6.2f\n", p[1], p[2], bytes[k, "dupliq"], bytes[k, "optipng"],
        cpu[k, "dupliq"], cpu[k, "optipng"], bytes[k, "dupliq"] / bytes[k, "optipng"], cpu[k, "dupliq"] / cpu[k, "optipng"]
    }
    printf "\n%-6s %5s %11s %11s %10s %10s %7s %6s\n", "set", "files", "dupliq B", "optipng B", "dupliq ms", "optipng ms", "bytes", "cpu"
    split("small large", sets, " ")
    for (s = 1; s <= 2; s++) {
      t = sets[s]
      printf "%-6s %5d %11d %11d %10.0f %10.0f %7.4f %6.3f\n", t, count[t], tb[t, "dupliq"], tb[t, "optipng"],
        tc[t, "dupliq"], tc[t, "optipng"], tb[t, "dupliq"] / tb[t, "optipng"], tc[t, "dupliq"] / tc[t, "optipng"]
    }
  }' "$WORK/results"
