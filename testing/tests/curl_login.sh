#!/usr/bin/env bash
# The fake account server answers a login made with curl, and /api/me with the token it returned.
#   curl_login.sh PATH/TO/fake-account-server
set -euo pipefail
server_bin=$1
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$server_bin" --port 0 --print-port --user ann:password1:1200 --lease-seconds 300 >"$work/port" &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -n1 "$work/port")
base="http://127.0.0.1:$port"

login=$(curl -sS --max-time 5 -H 'Content-Type: application/json' \
  -d '{"username":"ann","password":"password1"}' "$base/api/login")
token=$(printf '%s' "$login" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
if [ -z "$token" ]; then
  echo "no token in the login answer: $login" >&2
  exit 1
fi

me=$(curl -sS --max-time 5 -H "Authorization: Bearer $token" "$base/api/me")
case "$me" in
  *'"username":"ann"'*'"balanceSeconds":1200'* | *'"balanceSeconds":1200'*'"username":"ann"'*) ;;
  *) echo "unexpected /api/me answer: $me" >&2; exit 1 ;;
esac

status=$(curl -sS --max-time 5 -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer wrong' "$base/api/me")
[ "$status" = 401 ] || { echo "a wrong token gave HTTP $status" >&2; exit 1; }
echo "fake-account-server: login and profile over curl passed"
