#!/usr/bin/env bash
# web_line_test.sh: the web status server of the running service, from
# outside: scripts/run brings up namespaces of the test's own with the
# service in "home"; curl there asks the driver's "ver" through the command
# relay, the ports' status records and the connections of a download that
# is flowing through the utility commands, the default skin's picture and
# the bandwidth graph; curl from "isp" (another
# computer) gets 401 without credentials and the relay with the password
# set as "!abc" in global.ini, which the service then keeps protected.
# Skips (77), saying why, where namespaces cannot be made or a tool is
# missing.
#   web_line_test.sh BUILD_DIR
set -euo pipefail
# A host started here stops by itself if this script is killed before it
# could stop it.
export KORVALUNE_HOST_WATCH_PID=$$
top=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:?usage: web_line_test.sh BUILD_DIR}" && pwd)

. "$top/scripts/tests/line_test_setup.sh"
line_test_setup kvw 20000 20000 10 python3 timeout curl

fail() {
  echo "FAILED: $*"
  echo "--- the service's trace:"
  tail -n 40 "$data/trace.txt" 2>/dev/null || true
  exit 1
}

# The password for other computers, as a user writes it: plain after "!".
data=$KORVALUNE_ROOT/c/ProgramData/Tumo/Korvalune
mkdir -p "$data"
printf '[All]\r\nserver_password=!abc\r\n' >"$data/global.ini"

"$top/scripts/run" >"$work/run.log" 2>&1 || { cat "$work/run.log"; fail "scripts/run did not start"; }
grep -q 'the service KorvaluneS runs' "$work/run.log" || { cat "$work/run.log"; fail "the service did not start"; }

# A request from "home" itself (the local computer: no credentials); prints
# the status code, the body goes to $work/body.
local_get() {
  timeout 60 ip netns exec "$home" curl -sS --noproxy '*' -o "$work/body" -w '%{http_code}' \
    "http://127.0.0.1:1487/korvalune$1" || true
}

# The server comes up on its own thread after the service's start.
code=
for _ in $(seq 600); do
  code=$(local_get '/kez?ver')
  [ "$code" = 200 ] && break
  sleep 0.1
done
[ "$code" = 200 ] || fail "/kez?ver answered '$code'"
# The driver's version block, as kez shows it; only its clock lines differ.
ver=$(head -n 1 "$work/body")
expected=$("$build/bin/kez" ver | head -n 1)
[ -n "$ver" ] && [ "$ver" = "$expected" ] || fail "/kez?ver answered '$(cat "$work/body")', kez ver says '$expected'"
grep -q '^Time now: ' "$work/body" || fail "/kez?ver answered '$(cat "$work/body")'"
# A program that is not running gets the default picture that scripts/run
# placed in pub\images.
code=$(local_get '/stats/icon?exe=no_such_program.exe&small=1')
[ "$code" = 200 ] && cmp -s "$work/body" "$top/dll/web/pub/images/program_icon_sm.png" ||
  fail "/stats/icon answered $code without the small default picture"

# The far end serves a file that a slow download from "home" keeps open.
mkdir -p "$work/www"
head -c 3000000 /dev/zero >"$work/www/data"
ip netns exec "$far" python3 -m http.server 80 --bind 198.51.100.10 --directory "$work/www" \
  >"$work/http.log" 2>&1 &
servers+=($!)
for _ in $(seq 100); do
  ip netns exec "$far" ss -ltn 2>/dev/null | grep -q ":80 " && break
  sleep 0.1
done
timeout 120 ip netns exec "$home" curl -sS --limit-rate 100k -o /dev/null http://198.51.100.10/data &
servers+=($!)

# The ports: the status record of the line's port (its LAN port opens with
# the download's first frames).
ports=
for _ in $(seq 300); do
  [ "$(local_get '/util?f=stat_infos')" = 200 ] && ports=$(cat "$work/body")
  [[ $ports == "[{"* ]] && break
  sleep 0.1
done
[[ $ports == "[{"* ]] || fail "stat_infos listed no port: '$ports'"

# The download among the current connections, with the far end's address.
cons=
for _ in $(seq 300); do
  [ "$(local_get '/util?f=current_connections')" = 200 ] && cons=$(cat "$work/body")
  case $cons in *198.51.100.10*) break ;; esac
  sleep 0.1
done
case $cons in *198.51.100.10*) ;; *) fail "current_connections did not show the download: '$cons'" ;; esac

# The default skin that scripts/run installed, painted by the server as
# PNG; with the download flowing, the picture follows the port's records.
code=$(local_get '/skins/default_skin/net.ini')
[ "$code" = 200 ] && [ "$(head -c 4 "$work/body" | od -An -tx1 | tr -d ' ')" = 89504e47 ] ||
  fail "/skins/default_skin/net.ini answered $code without a PNG picture"
cp "$work/body" "$work/first.png"
changed=
for _ in $(seq 100); do
  [ "$(local_get '/skins/default_skin/net.ini')" = 200 ] && ! cmp -s "$work/body" "$work/first.png" && {
    changed=1
    break
  }
  sleep 0.2
done
[ -n "$changed" ] || {
  local_get '/util?f=stat_infos' >/dev/null
  fail "the default skin's picture did not change with the traffic; the ports: $(grep -o '"rx_[a-z_]*":[0-9]*' "$work/body" | head -n 8 | tr '\n' ' ')"
}
# The bandwidth graph on the installed background: a 520 x 350 BMP file.
code=$(local_get '/util?f=bgraph')
[ "$code" = 200 ] && [ "$(head -c 2 "$work/body")" = BM ] && [ "$(stat -c %s "$work/body")" = 728054 ] ||
  fail "/util?f=bgraph answered $code with $(stat -c %s "$work/body") bytes"

# The pages that the tray program wrote at its start, in the user's
# language, from the templates that scripts/run installed in pub\.
page=
for _ in $(seq 600); do
  [ "$(local_get '/console.htm')" = 200 ] && page=$(cat "$work/body")
  [[ $page == *"</html>"* ]] && break
  sleep 0.1
done
[[ $page == *"<title>"*"</title>"* && $page == *'<script src="pages.js"></script>'* && $page != *"#ml_"* ]] ||
  fail "/console.htm answered '$page'"
[ "$(local_get '/pages.js')" = 200 ] && grep -q "'/korvalune/' + path" "$work/body" && ! grep -q '#ml_' "$work/body" ||
  fail "/pages.js answered '$(head -c 300 "$work/body")'"

# Another computer: "isp" asks the address of "home".
remote_get() {
  timeout 60 ip netns exec "$isp" curl -sS --noproxy '*' -o "$work/body" -w '%{http_code}' "$@" \
    'http://192.0.2.10:1487/korvalune/kez?ver' || true
}
code=$(remote_get)
[ "$code" = 401 ] || fail "a remote request without credentials answered '$code'"
grep -q 'You need authentication for this request' "$work/body" || fail "401 with '$(cat "$work/body")'"
code=$(remote_get -u user:wrong)
[ "$code" = 401 ] || fail "a remote request with a wrong password answered '$code'"
code=$(remote_get -u user:abc)
[ "$code" = 200 ] || fail "a remote request with the password answered '$code'"
[ "$(head -n 1 "$work/body")" = "$ver" ] || fail "the remote relay answered '$(cat "$work/body")'"
# The plain password is stored protected: hexadecimal, without the "!".
stored=$(tr -d '\r' <"$data/global.ini" | sed -n 's/^server_password=//p')
[[ $stored =~ ^[0-9a-f]+$ ]] || fail "global.ini holds server_password='$stored'"

echo "passed"
