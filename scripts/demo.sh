#!/usr/bin/env bash
# The main job: installs what is needed, builds what the demo runs (the CLI
# and the virtual key first; the windows and the QR helper when there is a
# display to show them), plugs in a virtual key and talks to it with the
# vireo CLI; with a display, opens the companion window against it
# (VIREO_DEMO_PROGRAM=tool opens Vireo_FIDO_Tool instead). The key keeps its
# state in ~/.local/state/vireo/demo-key.state. Each step prints how long it
# took. The tests are built by scripts/test.sh.
#
# VIREO_DEMO_TRANSPORT=hidraw shows the key as hidraw nodes served through
# FUSE instead of vhid sockets (needs /dev/fuse): the programs then reach it
# through the kernel, as they reach a real key, by VIREO_HIDRAW_SYSFS and
# VIREO_HIDRAW_DEV; the control socket stays in $VIREO_VHID_DIR.
#
# From a second terminal, while the demo runs:
#   build/virtualkey/vireo-virtual-key ctl --dir "$VIREO_VHID_DIR" unplug
#   build/virtualkey/vireo-virtual-key ctl --dir "$VIREO_VHID_DIR" plug
#   build/virtualkey/vireo-virtual-key ctl --dir "$VIREO_VHID_DIR" touch
set -euo pipefail
cd "$(dirname "$0")/.."

demo_start=$EPOCHREALTIME
step_start=$EPOCHREALTIME
# Prints the time since the last step ended, and since the demo began.
step_done() {
  local now=$EPOCHREALTIME
  awk -v name="$1" -v step="$step_start" -v total="$demo_start" -v now="$now" \
    'BEGIN { printf "[demo] %s: %.1f s (%.1f s since the start)\n", name, now - step, now - total }' >&2
  step_start=$now
}

bash scripts/install-deps.sh --demo
step_done "packages"

# The tests and benchmarks stay out of this build (scripts/test.sh turns
# them on again in the same tree).
cmake -S . -B build -G Ninja -DVIREO_BUILD_TESTS=OFF -DVIREO_BUILD_BENCH=OFF >/dev/null
step_done "configure"
cmake --build build -j"$(nproc)" --target vireo vireo-virtual-key
step_done "build vireo and vireo-virtual-key"

preset="${VIREO_DEMO_PRESET:-bio}"
transport="${VIREO_DEMO_TRANSPORT:-vhid}"
state_dir="${XDG_STATE_HOME:-$HOME/.local/state}/vireo"
mkdir -p "$state_dir"
export VIREO_VHID_DIR="${VIREO_VHID_DIR:-$(mktemp -d /tmp/vireo-vhid.XXXXXX)}"

case "$transport" in
  vhid)
    echo "Virtual keys live in VIREO_VHID_DIR=$VIREO_VHID_DIR"
    face=(--dir "$VIREO_VHID_DIR")
    ;;
  hidraw)
    if [ ! -e /dev/fuse ]; then
      echo "demo: VIREO_DEMO_TRANSPORT=hidraw needs /dev/fuse" >&2
      exit 1
    fi
    export VIREO_HIDRAW_SYSFS="$VIREO_VHID_DIR/sys" VIREO_HIDRAW_DEV="$VIREO_VHID_DIR/dev"
    echo "Virtual keys are hidraw nodes in $VIREO_HIDRAW_DEV (sysfs tree in $VIREO_HIDRAW_SYSFS)"
    face=(--hidraw "$VIREO_VHID_DIR")
    ;;
  *)
    echo "demo: VIREO_DEMO_TRANSPORT is vhid or hidraw, not $transport" >&2
    exit 2
    ;;
esac

build/virtualkey/vireo-virtual-key "${face[@]}" --preset "$preset" \
  --state "$state_dir/demo-key.state" --touch auto &
key_pid=$!
trap 'kill "$key_pid" 2>/dev/null; wait "$key_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  if [ "$transport" = hidraw ]; then
    compgen -G "$VIREO_HIDRAW_SYSFS/class/hidraw/hidraw*" >/dev/null && break
  else
    compgen -G "$VIREO_VHID_DIR/*.vhid" >/dev/null && break
  fi
  sleep 0.1
done

echo; echo "$ vireo list"
build/cli/vireo list
step_done "vireo list"
echo; echo "$ vireo apdu 0084000008   (GET CHALLENGE, 8 random bytes)"
build/cli/vireo apdu 0084000008
if build/cli/vireo info >/dev/null 2>&1; then
  echo; echo "$ vireo info"
  build/cli/vireo info
fi

echo; echo "$ vireo totp list"
build/cli/vireo totp list || true
step_done "vireo apdu, info, totp list"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  if [ "${VIREO_DEMO_PROGRAM:-companion}" = tool ]; then program=Vireo_FIDO_Tool; else program=LumoCompanion; fi
  cmake --build build -j"$(nproc)" --target "$program" vireo-qr
  step_done "build $program and vireo-qr"
  if [ "$program" = Vireo_FIDO_Tool ]; then
    echo; echo "Opening Vireo Advanced Config (close its window to end the demo)..."
    build/advconfig/Vireo_FIDO_Tool
  else
    echo; echo "Opening Lumo Companion (close its window to end the demo)..."
    build/companion/LumoCompanion
  fi
else
  echo; echo "No display: the windows are not opened (nor built). With one, run the demo again,"
  echo "or build them with: cmake --build build --target LumoCompanion Vireo_FIDO_Tool vireo-qr"
fi
