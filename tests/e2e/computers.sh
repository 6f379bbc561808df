# Sourced by run-journey and bench/media-figures: brings up "computers" on
# one machine and stops them again. Each computer has its own HOME, D-Bus
# session and unlocked gnome-keyring, its own Xvfb display with openbox,
# its own data directory and its own `corvane` app window; all of them use
# one corvane-signal on loopback with a private test CA. Every process
# started here is stopped by PID when the sourcing script exits, however it
# ends; on failure the logs are kept in $artifacts.
#
# Expects: root (the project), here (tests/e2e), who (name for messages),
# artifacts (where logs go on failure). Leaves: tmp (a private work
# directory), ca (the test CA's directory), port, and start_computer NAME,
# which writes "<display> <DevTools port>" to $tmp/NAME/endpoint and the
# PIDs of its app and Xvfb to $tmp/NAME/app.pid and xvfb.pid.

app=${CORVANE_BIN:-$root/build/src/shell/corvane}
signal=${CORVANE_SIGNAL_BIN:-$root/build/server/corvane-signal}
# The page reaches the signaling service at the endpoint fixed when the page
# was built (wss://localhost:8443/signal unless CORVANE_SIGNAL_ENDPOINT said
# otherwise), so the service must listen there.
port=${CORVANE_E2E_SIGNAL_PORT:-8443}

for tool in Xvfb openbox dbus-daemon gnome-keyring-daemon gdbus xdotool xev xprop xclip \
            xmessage xrandr openssl node cc chromium; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$who: $tool is missing (run scripts/install-deps)" >&2
    exit 2
  fi
done
for file in "$app" "$signal" "$here/node_modules/playwright-core/package.json"; do
  if [ ! -e "$file" ]; then
    echo "$who: $file is missing (run scripts/install-deps and scripts/build)" >&2
    exit 2
  fi
done
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "$who: something already listens on 127.0.0.1:$port (a development signaling" >&2
  echo "service?); stop it first, the app windows must reach the test's own service there." >&2
  exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvane-e2e.XXXXXX") || exit 2
chmod 700 "$tmp"
pids=()

stop_all() {
  local pid i
  # Newest first: the apps (and their browsers) before their keyrings,
  # buses, window managers and displays, the signaling service last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  pids=()
  # A service the journey started again after an outage.
  if [ -s "$tmp/signal-restarted.pid" ]; then
    pid=$(cat "$tmp/signal-restarted.pid")
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
  fi
}
finish() {
  local status=$?
  stop_all
  if ((status != 0)) && [ -d "$tmp" ]; then
    mkdir -p "$artifacts"
    for f in "$tmp"/signal.log "$tmp"/*/app.log "$tmp"/*/data/corvane/browser.log "$tmp"/*/xev.log; do
      [ -f "$f" ] || continue
      rel=${f#"$tmp"/}
      cp "$f" "$artifacts/${rel//\//-}" 2>/dev/null
    done
    echo "$who: logs and screenshots kept in $artifacts" >&2
  fi
  rm -rf -- "$tmp"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say() { echo "$who: $*" >&2; }

# --- the signaling service, with a test CA of its own -----------------------
ca="$tmp/ca"
mkdir -m 700 "$ca"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Corvane journey test CA" -keyout "$ca/ca.key" -out "$ca/ca.pem" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null || { say "cannot create the test CA"; exit 1; }
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$ca/server.key" -out "$ca/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$ca/server.ext"
openssl x509 -req -in "$ca/server.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial \
  -days 2 -extfile "$ca/server.ext" -out "$ca/server.pem" 2>/dev/null ||
  { say "cannot create the test certificate"; exit 1; }
cat /etc/ssl/certs/ca-certificates.crt "$ca/ca.pem" >"$ca/bundle.pem"

# One command for the first start and for a restart (run-journey --outage).
printf '#!/bin/sh\nexec %q --listen %q --tls-cert %q --tls-key %q --threads 2 >>%q 2>&1\n' \
  "$signal" "127.0.0.1:$port" "$ca/server.pem" "$ca/server.key" "$tmp/signal.log" >"$tmp/signal-command"
chmod 700 "$tmp/signal-command"
"$tmp/signal-command" &
pids+=($!)
signal_pid=$!
echo "$signal_pid" >"$tmp/signal.pid"
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$signal_pid" 2>/dev/null || { say "corvane-signal did not start"; cat "$tmp/signal.log" >&2; exit 1; }
  sleep 0.1
done

# The pointer watcher reads the host's cursor and the painter draws on its
# screen, each without a process per sample.
for tool in pointer_watch screen_painter; do
  cc -O2 -o "$tmp/$tool" "$here/$tool.c" -lX11 || { say "cannot build $tool"; exit 1; }
done

# --- one computer: display, window manager, D-Bus, keyring, app ----------
flags='--disable-background-networking --disable-component-update --disable-sync'
flags+=' --no-first-run --disable-gpu'
# The screen picker answers itself: a one-monitor screen is "Entire
# screen"; with several RandR monitors they are "Screen 1", "Screen 2"... in
# monitor order (start_computer then names "Screen 1", the later flag
# winning), so a test picks another monitor by reordering them.
flags+=' --auto-select-desktop-capture-source="Entire screen"'
# DevTools on loopback only; port 0 lets Chromium pick a free one, which it
# writes to DevToolsActivePort in its profile.
flags+=' --remote-debugging-address=127.0.0.1 --remote-debugging-port=0'
# Chromium refuses to run as root with its sandbox.
[ "$(id -u)" -eq 0 ] && flags="--no-sandbox $flags"

# start_computer NAME [SCREEN MONITOR...]: SCREEN as WIDTHxHEIGHT, each
# MONITOR as xrandr --setmonitor takes it ("LEFT 1920/508x1080/286+0+0"),
# the first one first in the picker.
start_computer() {
  local name=$1 dir="$tmp/$1" display bus screen=${2:-1920x1080} pick=""
  shift $(($# > 1 ? 2 : 1))
  mkdir -m 700 -p "$dir" "$dir/home" "$dir/run" "$dir/data"

  Xvfb -displayfd 3 -screen 0 "${screen}x24" -noreset -nolisten tcp \
    3>"$dir/display" 2>"$dir/xvfb.log" &
  pids+=($!)
  echo $! >"$dir/xvfb.pid"
  for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
  [ -s "$dir/display" ] || { say "Xvfb for $name did not start"; cat "$dir/xvfb.log" >&2; return 1; }
  display=":$(head -n1 "$dir/display")"
  local output=screen monitor
  for monitor in "$@"; do
    # shellcheck disable=SC2086 # name and geometry are two words
    DISPLAY=$display xrandr --setmonitor $monitor "$output" || { say "cannot set the monitors of $name"; return 1; }
    output=none
    pick=' --auto-select-desktop-capture-source="Screen 1"'
  done

  DISPLAY=$display openbox >"$dir/openbox.log" 2>&1 &
  pids+=($!)
  # openbox manages new windows once it has framed a probe window.
  DISPLAY=$display xmessage -name corvane-wm-probe -geometry 10x10+0+0 probe >/dev/null 2>&1 &
  local probe=$!
  for _ in $(seq 100); do
    DISPLAY=$display xprop -name corvane-wm-probe _NET_FRAME_EXTENTS 2>/dev/null | grep -q '=' && break
    sleep 0.1
  done
  kill "$probe" 2>/dev/null
  wait "$probe" 2>/dev/null

  dbus-daemon --session --nofork --print-address=3 3>"$dir/bus" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$dir/bus" ] && break; sleep 0.05; done
  bus=$(head -n1 "$dir/bus")
  [ -n "$bus" ] || { say "D-Bus for $name did not start"; return 1; }

  # The keyring's password only lives in a file the daemon reads at start.
  (umask 077 && head -c 24 /dev/urandom | base64 | tr -d '\n' >"$dir/password")
  env -i PATH="$PATH" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" DBUS_SESSION_BUS_ADDRESS="$bus" \
    gnome-keyring-daemon --foreground --unlock --components=secrets <"$dir/password" >/dev/null 2>&1 &
  pids+=($!)
  local keyring=$! ready=
  for _ in $(seq 200); do
    if DBUS_SESSION_BUS_ADDRESS="$bus" gdbus call --session --dest org.freedesktop.DBus \
         --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner \
         org.freedesktop.secrets 2>/dev/null | grep -q true; then
      ready=1
      break
    fi
    kill -0 "$keyring" 2>/dev/null || break
    sleep 0.05
  done
  rm -f "$dir/password"
  [ -n "$ready" ] || { say "the keyring for $name did not start"; return 1; }

  env -i PATH="$PATH" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_DATA_HOME="$dir/data" \
    DBUS_SESSION_BUS_ADDRESS="$bus" DISPLAY="$display" LANG=C.UTF-8 \
    COMPUTERNAME="Computer $name" SSL_CERT_FILE="$ca/bundle.pem" \
    CORVANE_CHROMIUM_FLAGS="$flags$pick" \
    "$app" >"$dir/app.log" 2>&1 &
  pids+=($!)
  local app_pid=$!
  echo "$app_pid" >"$dir/app.pid"
  local active="$dir/data/corvane/browser-profile/DevToolsActivePort"
  for _ in $(seq 300); do
    [ -s "$active" ] && break
    kill -0 "$app_pid" 2>/dev/null || { say "corvane on $name ended"; cat "$dir/app.log" >&2; return 1; }
    sleep 0.1
  done
  [ -s "$active" ] || { say "the app window on $name did not open its DevTools port"; return 1; }
  printf '%s %s\n' "$display" "$(head -n1 "$active")" >"$dir/endpoint"
}

