#!/usr/bin/env bash
# The desktop shell under a virtual display with a private session bus: the agent starts with
# the gtk backend; Activate on its status item shows and hides the popover (a click within
# 250 ms of a hide is ignored); a screenshot shows the popover's page rendered; the status
# item's menu opens the library window, whose menu bar's import entry opens #/import and which
# takes files dropped by a file manager (XDND); closing it hides it; an exit request without Quit keeps the agent running and posts the one-time notice
# (seen on a test notification server);
# quit_app ends the agent with status 0; the pages' styles are applied (a screenshot's colours and
# computed styles, the primary button in the accent colour); the desktop shell is a module only the desktop run loads. Skips when Xvfb, a
# session bus or the gtk backend is not there. Screenshots are kept in $FC_GTK_SHOTS when it is set.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin="${FC_BIN_DIR:-$top/build/bin}"

skip() { echo "40-gtk: skipped: $*"; exit 0; }
command -v Xvfb >/dev/null || skip "Xvfb is not installed"
command -v dbus-run-session >/dev/null || skip "dbus-run-session is not installed"
command -v gdbus >/dev/null || skip "gdbus is not installed"
command -v xwininfo >/dev/null || skip "xwininfo is not installed"
[ -x "$bin/fc-fake-notifyd" ] || skip "the agent was built without the gtk backend"

if [ "${FC_GTK_INNER:-}" != 1 ]; then
  work=$(mktemp -d /tmp/fc-gtk-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  # A free display number.
  for n in $(seq 90 140); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { disp=":$n"; break; }
  done
  [ -n "${disp:-}" ] || skip "no free display number"
  Xvfb "$disp" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 1 50); do xwininfo -display "$disp" -root >/dev/null 2>&1 && break; sleep 0.1; done
  if ! xwininfo -display "$disp" -root >/dev/null 2>&1; then
    kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
    skip "Xvfb did not start"
  fi
  DISPLAY="$disp" FC_GTK_INNER=1 FC_GTK_WORK="$work" timeout 150 dbus-run-session -- bash "$0"
  rc=$?
  sleep 0.5  # the pages' web processes end just after the agent
  kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
  if [ "$rc" -eq 77 ]; then skip "the session bus did not start"; fi
  [ "$rc" -eq 0 ] && echo "40-gtk: passed" || { echo "40-gtk: FAILED"; sed 's/^/  agent: /' "$work/agent.log" | tail -40; }
  exit "$rc"
fi

# ---- inside the private session bus ----
work="$FC_GTK_WORK"
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || exit 77
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/state"
export XDG_CACHE_HOME="$work/home/cache" XDG_CONFIG_HOME="$work/home/config"
export FC_SHELL=gtk FC_GTK_TEST_EVAL=1 NO_AT_BRIDGE=1 GTK_A11Y=none FC_VOLUMES_ROOT="$work/volumes"
mkdir -p "$HOME" "$FC_VOLUMES_ROOT"
notices="$work/notices.txt"
: >"$notices"
failures=0
fail() { echo "40-gtk: FAIL: $*"; failures=$((failures + 1)); }

"$bin/fc-fake-notifyd" "$notices" >"$work/notifyd.log" 2>&1 &
notifyd=$!
"$bin/fennel-crag" >"$work/agent.log" 2>&1 &
agent=$!
cleanup() {
  kill "$agent" "$notifyd" 2>/dev/null
  wait "$agent" "$notifyd" 2>/dev/null
}
trap cleanup EXIT

item="org.kde.StatusNotifierItem-$agent-1"
hook=(--session --dest co.fennelcrag.agent.Test --object-path /co/fennelcrag/agent/Test)
activate() { gdbus call --session --dest "$item" --object-path /StatusNotifierItem \
  --method org.kde.StatusNotifierItem.Activate 900 0 >/dev/null; }
page() { gdbus call "${hook[@]}" --method co.fennelcrag.agent.Test.Eval "$1" "$2" 2>&1; }
awaited() { gdbus call "${hook[@]}" --method co.fennelcrag.agent.Test.Await "$1" "$2" 2>&1; }
# Where the popover is: off screen while hidden.
popover_x() { xwininfo -name "Fennel Crag Desktop App" 2>/dev/null | awk '/Absolute upper-left X/ {print $4}'; }
library_state() { xwininfo -name "Fennel Crag" 2>/dev/null | awk '/Map State/ {print $3}'; }
wait_for() {  # wait_for <tries of 100 ms> <command...>
  local n=$1; shift
  for _ in $(seq 1 "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}
shown() { local x; x=$(popover_x); [ -n "$x" ] && [ "$x" -ge 0 ]; }
hidden() { local x; x=$(popover_x); [ -n "$x" ] && [ "$x" -lt 0 ]; }
page_ready() { awaited "$1" "window.fcShell.invoke('plugin:app|version')" | grep -q '1\.0\.37'; }

wait_for 150 gdbus call --session --dest "$item" --object-path /StatusNotifierItem \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Status >/dev/null 2>&1 \
  || { fail "the status item never appeared on the bus"; exit 1; }
wait_for 300 page_ready main || fail "the popover page never answered through the command channel"
# A signed-out popover shows itself once at start (after looking for the item's rectangle).
sleep 2
if shown; then activate; sleep 0.3; fi
hidden || fail "the popover could not be hidden"

# A click shows the popover under the status item; the page is drawn.
activate
wait_for 30 shown || fail "Activate did not show the popover"
sleep 1
if [ -x /usr/bin/convert ] && command -v xwd >/dev/null; then
xwd -root -silent >"$work/screen.xwd"
geom=$(xwininfo -name "Fennel Crag Desktop App" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width/ {w=$2} /Height/ {h=$2} END {print w"x"h"+"x"+"y}')
/usr/bin/convert "$work/screen.xwd" -crop "$geom" +repage "$work/popover.png" 2>/dev/null
spread=$(/usr/bin/convert "$work/popover.png" -colorspace Gray -format '%[fx:standard_deviation]' info: 2>/dev/null || echo 0)
awk -v s="$spread" 'BEGIN { exit !(s > 0.02) }' || fail "the popover's screenshot is blank (spread $spread)"
# The styles decide the colours: the popover is a dark card with light text, where a page
# without its stylesheet is black text on the web view's white.
mean=$(/usr/bin/convert "$work/popover.png" -colorspace Gray -format '%[fx:mean]' info: 2>/dev/null || echo 1)
awk -v m="$mean" 'BEGIN { exit !(m < 0.35) }' || fail "the popover's screenshot is not its dark card (mean brightness $mean): its styles were not applied"
[ -n "${FC_GTK_SHOTS:-}" ] && mkdir -p "$FC_GTK_SHOTS" && cp "$work/popover.png" "$FC_GTK_SHOTS/"
else
  echo "40-gtk: no xwd or ImageMagick; the screenshot check is left out"
fi

# Both stylesheets are taken: what they decide (the body's margin, the card's background) is
# not the browser's default.
styled() { page "$1" "getComputedStyle(document.body).marginTop + ' ' + document.styleSheets.length"; }
styled main | grep -Eq '"0px [1-9]' || fail "the popover's stylesheet was not applied: $(styled main)"

# The kit's primary button is drawn in the accent's fill (the shade of the system's accent, else
# the kit's blue, that white text reads on): a primary button and a swatch of --accent-fill put on
# the page compute to the same colour.
accented() { page "$1" "(() => { const b = document.createElement('button'); b.className = 'ui-btn ui-btn-primary'; const s = document.createElement('div'); s.style.background = 'var(--accent-fill)'; document.body.append(b, s); const out = [getComputedStyle(b).backgroundColor, getComputedStyle(s).backgroundColor]; b.remove(); s.remove(); return out.join(' = '); })()"; }
accent_ok() { accented "$1" | grep -Eq '"((rgb|color)\([^)]+\)) = \1"'; }
accent_ok main || fail "the popover's primary button is not the accent colour: $(accented main)"

# The session's facts: the focused window, the idle time from the X server, no accent colour
# without a desktop portal.
facts=$(awaited main "Promise.all(['focused_window', 'idle_seconds', 'system_accent_color', 'notification_permission', 'plugin:window|theme'].map((c) => window.fcShell.invoke(c)))")
echo "$facts" | grep -Eq '\["main",[0-9.]+,null,"granted","(light|dark)"\]' || fail "unexpected session facts: $facts"

# A second click hides it; a click within 250 ms of that hide is ignored; a later one shows it.
activate
hidden || fail "a second Activate did not hide the popover"
activate
hidden || fail "a click within 250 ms of the hide showed the popover"
sleep 0.3
activate
shown || fail "a click 300 ms after the hide did not show the popover"

# The hidden popover's page keeps running at full pace: it is the agent's background worker.
activate
hidden || fail "the popover did not hide"
page main "window.__ticks = 0; setInterval(() => window.__ticks++, 50); 'ok'" >/dev/null
sleep 2
ticks=$(page main "window.__ticks" | tr -dc '0-9')
[ "${ticks:-0}" -ge 20 ] || fail "the hidden popover's timers were throttled (${ticks:-0} ticks of 50 ms in 2 s)"
sleep 0.3

# The page drives the status item's icon and dot; the panel reads them as pixmaps.
icon() { gdbus call --session --dest "$item" --object-path /StatusNotifierItem \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconPixmap; }
before=$(icon)
echo "$before" | grep -q "(22, 19, " || fail "the status item has no 22 x 19 pixmap"
awaited main "window.fcShell.invoke('set_tray_dot', {style: 'wrong'})" >/dev/null
[ "$(icon)" != "$before" ] || fail "set_tray_dot did not change the status item's icon"
awaited main "window.fcShell.invoke('set_tray_dot', {style: null}).then(() => window.fcShell.invoke('set_tray_icon', {key: 'work-3'}))" >/dev/null
[ "$(icon)" != "$before" ] || fail "set_tray_icon did not change the status item's icon"

# Navigation away from the app's own pages is refused.
page main "location.href = 'ftp://example.invalid/'; 'ok'" >/dev/null
sleep 0.3
page main "location.href" | grep -q 'fc://app/index.html' || fail "the popover navigated away: $(page main location.href)"

# The status item's menu: "Report a Problem" opens the library window at /report.
gdbus call --session --dest "$item" --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' \
  | grep -q "Report a Problem" || fail "the status item's menu has no Report a Problem"
gdbus call --session --dest "$item" --object-path /MenuBar --method com.canonical.dbusmenu.Event \
  2 clicked '<"">' 0 >/dev/null
wait_for 50 bash -c '[ "$(xwininfo -name "Fennel Crag" 2>/dev/null | awk "/Map State/ {print \$3}")" = IsViewable ]' \
  || fail "Report a Problem did not show the library window"
wait_for 300 page_ready library || fail "the library page never answered"
page library "location.hash" | grep -q '#/report' || fail "the library window is not at /report: $(page library location.hash)"
styled library | grep -Eq '"0px [1-9]' || fail "the library's stylesheet was not applied: $(styled library)"
accent_ok library || fail "the library's primary button is not the accent colour: $(accented library)"
hidden || fail "the popover stayed up when the library window took the focus"

# Both pages share local storage and see each other's storage events.
page library "window.__seen = null; addEventListener('storage', (e) => { window.__seen = e.key + '=' + e.newValue; }); 'ok'" >/dev/null
page main "localStorage.setItem('fc.shared', 'yes'); 'ok'" >/dev/null
wait_for 30 bash -c "gdbus call ${hook[*]} --method co.fennelcrag.agent.Test.Eval library \"localStorage.getItem('fc.shared')\" | grep -q yes" \
  || fail "the library page does not see the popover's storage"
wait_for 20 bash -c "gdbus call ${hook[*]} --method co.fennelcrag.agent.Test.Eval library 'window.__seen' | grep -q 'fc.shared=yes'" \
  || fail "the library page saw no storage event"

# Closing the library window hides it; the agent keeps running.
gdbus call "${hook[@]}" --method co.fennelcrag.agent.Test.Close library >/dev/null
wait_for 30 bash -c '[ "$(xwininfo -name "Fennel Crag" 2>/dev/null | awk "/Map State/ {print \$3}")" = IsUnMapped ]' \
  || fail "closing the library window did not hide it"
kill -0 "$agent" 2>/dev/null || fail "closing the library window ended the agent"

# open_library shows it again at its default route.
awaited main "window.fcShell.invoke('open_library', {route: null})" >/dev/null
wait_for 30 bash -c '[ "$(xwininfo -name "Fennel Crag" 2>/dev/null | awk "/Map State/ {print \$3}")" = IsViewable ]' \
  || fail "open_library did not show the library window"

# The library window's menu bar carries the app menu's own entries; File's import entry opens
# the DiskCatalogMaker tab.
wait_for 300 page_ready library || fail "the library page never answered after open_library"
bar=$(gdbus call "${hook[@]}" --method co.fennelcrag.agent.Test.Menu library "" 2>&1)
echo "$bar" | grep -q "File > Import DiskCatalogMaker Catalog…" || fail "the library window's menu bar has no import entry: $bar"
echo "$bar" | grep -q "Help > Report a Problem" || fail "the library window's menu bar has no Report a Problem: $bar"
echo "$bar" | grep -q "Services" && fail "the menu bar shows a predefined entry: $bar"
gdbus call "${hook[@]}" --method co.fennelcrag.agent.Test.Menu library "Import DiskCatalogMaker Catalog…" >/dev/null
wait_for 50 bash -c "gdbus call ${hook[*]} --method co.fennelcrag.agent.Test.Eval library 'location.hash' | grep -q '#/import'" \
  || fail "the menu's import entry did not open #/import: $(page library location.hash)"

# Files dropped from a file manager (XDND) reach the library page as its window's drag events,
# with the local paths of the list's file URIs.
awaited library "Promise.all(['window://drag-over', 'window://drag-leave', 'window://drag-drop'].map((e) => window.fcShell.listen(e, (m) => (window.__drops = window.__drops || []).push([m.event, m.payload && m.payload.paths || null])))).then(() => 'ok')" >/dev/null
libwin=$(xwininfo -name "Fennel Crag" 2>/dev/null | awk '/Window id:/ {print $4}')
"$bin/fc-fake-xdnd" "$libwin" 300 300 $'http://example.com/a.csv\r\nfile:///media/me/A%20B/Shoot.dcmd/\r\nfile://localhost/tmp/b.csv\r\n' \
  || fail "the library window did not take a drop of files"
drops() { page library "(window.__drops || []).map((d) => d[0].slice(9) + ':' + (d[1] || []).join('|')).join(' ; ')"; }
wait_for 30 bash -c "gdbus call ${hook[*]} --method co.fennelcrag.agent.Test.Eval library 'String((window.__drops || []).length)' | grep -q '3'" \
  || fail "the library page heard no drop: $(drops)"
drops | grep -qF 'drag-over: ; drag-leave: ; drag-drop:/media/me/A B/Shoot.dcmd/|/tmp/b.csv' \
  || fail "the page's drag events are not over, leave, then the drop with its local paths: $(drops)"
"$bin/fc-fake-xdnd" "$libwin" 300 300 $'https://example.com/only.csv\r\n' && fail "a drop without a local file was taken"

# A rebuild for a stall ends the page's web process, destroys the window and brings a new one
# up where the old one was, on screen again.
page library "window.__old = true; 'ok'" >/dev/null
answer=$(awaited main "window.fcShell.invoke('recycle_library', {reason: 'stalled'})")
echo "$answer" | grep -q true || fail "recycle_library refused a stalled, visible library: $answer"
wait_for 300 bash -c "gdbus call ${hook[*]} --method co.fennelcrag.agent.Test.Eval library \"window.__old === undefined && window.fcShell ? 'new' : 'old'\" 2>/dev/null | grep -q new" \
  || fail "the library window was not rebuilt"
[ "$(library_state)" = IsViewable ] || fail "the rebuilt library window is not on screen"
grep -q "recycling (stalled)" "$work/agent.log" || fail "no recycle line in the log"

# An exit request without Quit hides the library and posts the notice once per installation.
awaited main "window.fcShell.invoke('plugin:process|exit', {code: 0})" >/dev/null
sleep 0.5
kill -0 "$agent" 2>/dev/null || fail "an exit request without Quit ended the agent"
[ "$(library_state)" = IsUnMapped ] || fail "an exit request did not hide the library window"
wait_for 30 grep -q "Fennel Crag is still running" "$notices" || fail "the still-running notice was not posted"
awaited main "window.fcShell.invoke('plugin:process|exit', {code: 0})" >/dev/null
sleep 0.5
[ "$(grep -c "still running" "$notices")" = 1 ] || fail "the notice was posted more than once: $(cat "$notices")"
[ -f "$XDG_DATA_HOME/co.fennelcrag.agent/cmdq-notice-shown" ] || fail "no notice marker"

# quit_app ends the process with status 0.
page main "window.fcShell.invoke('quit_app')" >/dev/null
for _ in $(seq 1 50); do kill -0 "$agent" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$agent" 2>/dev/null; then
  fail "quit_app did not end the agent"
else
  wait "$agent"
  code=$?
  [ "$code" -eq 0 ] || fail "quit_app ended the agent with status $code"
fi
[ "$failures" -eq 0 ]
