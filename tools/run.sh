#!/usr/bin/env bash
# Sets up, builds and runs Orvell on this computer: the development service in the background
# and the application in the foreground, signed in to that service. The agents whose programs
# were built start with the application. Ctrl-C quits the application, which stops its agents;
# the service stops with it.
#
#   ./tools/run.sh           on the demo profile: home and XDG folders of its own under
#                            build/run/profile, made on the first run with every connector on
#                            and set up, every permission granted and stand-in data to try
#   ./tools/run.sh --home    on this user's own folders (the service on 127.0.0.1:8795)
#
# ORVELL_JOBS caps the build jobs. For tests: ORVELL_RUN_BUILD is the build folder (build/run),
# ORVELL_RUN_BIN a folder of programs already built (then nothing is installed or built), and
# ORVELL_RUN_PORT the demo's service port (8795; 0 picks a free one).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-25G}
build=${ORVELL_RUN_BUILD:-$root/build/run}
jobs=${ORVELL_JOBS:-$(nproc)}
port=${ORVELL_RUN_PORT:-8795}

home=false
case "${1:-}" in
  "") ;;
  --home) home=true ;;
  *)
    echo "usage: tools/run.sh [--home]" >&2
    exit 2
    ;;
esac

if [ -n "${ORVELL_RUN_BIN:-}" ]; then
  bin=$ORVELL_RUN_BIN
else
  "$root/tools/setup.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVELL_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$jobs"
  bin=$build/bin
fi

# The demo profile: everything the programs read and write stays in it.
make_demo_profile() {
  local profile=$1
  mkdir -p -m 700 "$profile" "$profile/home" "$profile/config" "$profile/data" \
    "$profile/state" "$profile/cache"
  export HOME=$profile/home XDG_CONFIG_HOME=$profile/config XDG_DATA_HOME=$profile/data \
    XDG_STATE_HOME=$profile/state XDG_CACHE_HOME=$profile/cache
  # The sockets stay in the session's runtime folder when it is usable, else in the profile.
  local runtime=${XDG_RUNTIME_DIR:-}
  if [ -z "$runtime" ] || [ ! -d "$runtime" ] || [ ! -O "$runtime" ] ||
    [ "$(stat -c %a "$runtime")" != 700 ]; then
    mkdir -p -m 700 "$profile/run"
    chmod 700 "$profile/run"
    export XDG_RUNTIME_DIR=$profile/run
  fi

  local settings=$XDG_CONFIG_HOME/Orvell
  mkdir -p -m 700 "$settings"
  if [ ! -e "$settings/defaults.json" ]; then
    local keys="" name
    for name in Messages Reminders Notes Photos Browser Files; do
      keys+="  \"Orvell${name}On\": true,"$'\n'"  \"Orvell${name}SetUp\": true,"$'\n'
    done
    (umask 077 && printf '{\n%s  "OrvellBaseURL": "",\n  "SharedFolders": ["~/Documents"]\n}\n' \
      "$keys" >"$settings/defaults.json")
  fi
  if [ ! -e "$settings/permissions.json" ]; then
    (umask 077 && cat >"$settings/permissions.json") <<'EOF'
{
  "answers": {
    "AUTOMATION com.apple.MobileSMS": "GRANTED",
    "AUTOMATION com.apple.Notes": "GRANTED",
    "CONTACTS": "GRANTED",
    "PHOTOS": "GRANTED",
    "REMINDERS": "GRANTED"
  },
  "whenAsked": {}
}
EOF
  fi

  # Stand-in data, made by the stand-ins' own programs; each is left alone once there.
  "$bin/OrvellMessagesStandIn" create --sample >/dev/null
  "$bin/OrvellNotesStandIn" create --sample >/dev/null
  local library=$XDG_DATA_HOME/"Orvell Stand-ins"/"Photos Library"
  if [ ! -e "$library/catalog.sqlite" ]; then
    "$bin/OrvellPhotosStandIn" generate 12 >/dev/null
  fi
  make_task_list "$XDG_DATA_HOME/calendars/personal"
  make_documents "$HOME/Documents" "$library/originals/generated-1.jpg"
}

# A list "Personal" of three tasks, as calendar sync tools keep one: a folder of .ics files.
make_task_list() {
  local list=$1
  [ -e "$list" ] && return 0
  mkdir -p -m 700 "$list"
  printf 'Personal' >"$list/displayname"
  local stamp due
  stamp=$(date -u +%Y%m%dT%H%M%SZ)
  due=$(date -u -d tomorrow +%Y%m%d)
  local uid title
  for entry in "demo-milk:Buy milk" "demo-plants:Water the plants" "demo-call:Call the dentist"; do
    uid=${entry%%:*}
    title=${entry#*:}
    printf '%s\r\n' "BEGIN:VCALENDAR" "VERSION:2.0" "PRODID:-//Orvell//Demo profile//EN" \
      "BEGIN:VTODO" "UID:$uid" "DTSTAMP:$stamp" "SUMMARY:$title" "STATUS:NEEDS-ACTION" \
      "DUE;VALUE=DATE:$due" "END:VTODO" "END:VCALENDAR" >"$list/$uid.ics"
  done
}

# A Documents folder with a text file, a PDF and a picture.
make_documents() {
  local folder=$1 picture=$2
  [ -e "$folder" ] && return 0
  mkdir -p -m 700 "$folder"
  printf 'Packing list\n\nPassport, charger, walking shoes.\n' >"$folder/Packing list.txt"
  [ -f "$picture" ] && cp "$picture" "$folder/Harbour.jpg"
  write_pdf "$folder/Itinerary.pdf" "Itinerary: train to Lisbon on Friday at 9."
}

# A one-page PDF showing one line of text.
write_pdf() {
  local file=$1 text=$2
  local LC_ALL=C  # offsets count bytes
  local stream="BT /F1 18 Tf 72 720 Td ($text) Tj ET"
  local objects=(
    "<< /Type /Catalog /Pages 2 0 R >>"
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>"
    "<< /Length ${#stream} >>"$'\n'"stream"$'\n'"$stream"$'\n'"endstream"
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
  )
  local body="%PDF-1.4"$'\n' offsets=() i
  for i in "${!objects[@]}"; do
    offsets+=("${#body}")
    body+="$((i + 1)) 0 obj"$'\n'"${objects[$i]}"$'\n'"endobj"$'\n'
  done
  local xref=${#body}
  body+="xref"$'\n'"0 $((${#objects[@]} + 1))"$'\n'"0000000000 65535 f "$'\n'
  for i in "${offsets[@]}"; do
    body+=$(printf '%010d 00000 n ' "$i")$'\n'
  done
  body+="trailer"$'\n'"<< /Size $((${#objects[@]} + 1)) /Root 1 0 R >>"$'\n'
  body+="startxref"$'\n'"$xref"$'\n'"%%EOF"$'\n'
  printf '%s' "$body" >"$file"
}

if [ "$home" = true ]; then
  port=8795
  mkdir -p "$build"
  log=$build/devservice.log
else
  profile=$build/profile
  make_demo_profile "$profile"
  log=$XDG_STATE_HOME/devservice.log
fi

"$bin/OrvellDevService" --port "$port" >"$log" 2>&1 &
service=$!
stop_service() {
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
}
trap stop_service EXIT

# Its first line says where it listens; it stops at once when it can't.
for _ in $(seq 1 300); do
  if grep -q '^Listening on ' "$log"; then break; fi
  if ! kill -0 "$service" 2>/dev/null; then
    cat "$log" >&2
    echo "The development service didn't start." >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^Listening on ' "$log"; then
  echo "The development service didn't say where it listens." >&2
  exit 1
fi
address=$(grep -m 1 '^Listening on ' "$log" | sed 's/^Listening on //')
echo "Development service: $address (its output: $log)"
echo "Control token: ${XDG_DATA_HOME:-$HOME/.local/share}/Orvell Dev Service/control-token"

if [ "$home" = true ]; then
  "$bin/OrvellMac" --local --sign-in
else
  # The application finds the service through its user defaults.
  printf '%s\n' "$address" >"$XDG_STATE_HOME/devservice.url"
  defaults=$XDG_CONFIG_HOME/Orvell/defaults.json
  if grep -q '^ *"OrvellBaseURL": *"[^"]*"' "$defaults"; then
    sed -i "s#^\( *\"OrvellBaseURL\": *\"\)[^\"]*\"#\1$address\"#" "$defaults"
  elif [ "$(head -n 1 "$defaults")" = "{" ] && [ "$(sed -n 2p "$defaults")" != "}" ]; then
    sed -i "1a\\  \"OrvellBaseURL\": \"$address\"," "$defaults"
  else
    echo "Put \"OrvellBaseURL\": \"$address\" into $defaults to reach the service." >&2
  fi
  echo "Demo profile: $profile (./tools/run.sh --home runs on your own folders)"
  "$bin/OrvellMac" --sign-in
fi
