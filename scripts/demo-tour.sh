#!/usr/bin/env bash
# A guided tour of the migration story against the stack that ./run.sh started: every step
# is an HTTP request to the service, printed with its answer.
#   1. leader 10004 (partner 20006, four partner clubs) migrates: props granted, operator
#      clubs created, his partner clubs left to pair
#   2. he lists the partner clubs still to pair
#   3. he pairs the first with one of his new clubs: members who migrated already are
#      joined, the others are recorded as pending
#   4. member 10005 (partner 20007) migrates later: props granted, joined to the club
#   5. the leader reads his sync counters
#   6. a device document is stored and read back
#   7. a partner game record is read
# Run it again: nothing is granted twice (each migration answers "done" and the prop
# server sees no operation); the next pending club gets paired.
#
# Environment (defaults from .local/run.env, written by ./run.sh):
#   PORT           the service's port (9001)
#   PROP_LOG       the prop server stand-in's operation log (.local/log/prop-server.log)
#   PAYLOAD_TOOL   devstack_payload, which encrypts device payloads
#   AUTHCODE_KEY   the setting authcode.key of the service
# Exits 1 when an answer is not HTTP 200 with status 0.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f .local/run.env ]; then
  # Values given on the command line win over those of the last ./run.sh.
  while IFS='=' read -r k v; do
    [ -n "$k" ] && [ -z "${!k:-}" ] && export "$k=$v"
  done <.local/run.env
fi
PORT=${PORT:-9001}
PROP_LOG=${PROP_LOG:-.local/log/prop-server.log}
PAYLOAD_TOOL=${PAYLOAD_TOOL:-build-release/tools/devstack/devstack_payload}
AUTHCODE_KEY=${AUTHCODE_KEY:-0123456789ABCDEF0123456789ABCDEF}
base="http://127.0.0.1:$PORT"
path="7/3/1.0.2/210000"  # app id, channel id, client version, region

leader=10004 leaderToken=4a4f4e45535f4c45414445525f313030 leaderPartner=20006
member=10005 memberToken=5a5a4d454d4245525f31303030350000 memberPartner=20007

command -v jq >/dev/null || { echo "demo-tour needs jq (scripts/install-deps.sh)"; exit 1; }
if ! curl -s -o /dev/null "$base/"; then
  echo "no service on $base: start ./run.sh first (or set PORT)"
  exit 1
fi

step=0
title() {
  step=$((step + 1))
  printf '\n== %d. %s\n' "$step" "$1"
}
note() { printf '   %s\n' "$@"; }

# A word as a shell would need it written.
quote() {
  if [[ $1 =~ ^[A-Za-z0-9_./:=@%+-]+$ ]]; then printf '%s' "$1"; else printf "'%s'" "${1//\'/\'\\\'\'}"; fi
}

answer=""
# post ROUTE [-H 'NAME: VALUE']... [FIELD=VALUE]...: prints the request as a curl command and
# the answer; the fields travel URL-encoded.
post() {
  local url="$base/new_procuration/$1/$path"
  shift
  local args=() shown="curl -s -X POST $url"
  while [ $# -gt 0 ]; do
    if [ "$1" = -H ]; then
      args+=(-H "$2") shown+=" -H $(quote "$2")"
      shift 2
    else
      args+=(--data-urlencode "$1") shown+=" --data-urlencode $(quote "$1")"
      shift
    fi
  done
  printf '$ %s\n' "$shown"
  local out status
  out=$(curl -s -w '\n%{http_code}' -X POST "$url" "${args[@]}")
  status=${out##*$'\n'}
  answer=${out%$'\n'*}
  printf '%s  (HTTP %s)\n' "$answer" "$status"
  if [ "$status" != 200 ] || [ "$(jq -r '.status' <<<"$answer")" != 0 ]; then
    echo "unexpected answer; stopping the tour"
    exit 1
  fi
}

# What the prop server stand-in did since mark: its operation lines, or that it saw none.
mark() { propMark=$( [ -f "$PROP_LOG" ] && wc -l <"$PROP_LOG" || echo 0); }
grants() {
  [ -f "$PROP_LOG" ] || { note "(no prop server log at $PROP_LOG)"; return; }
  sleep 0.2  # the stand-in writes its line right after replying
  local lines
  lines=$(tail -n +"$((propMark + 1))" "$PROP_LOG" | grep '^prop-server:' || true)
  if [ -n "$lines" ]; then
    note "prop server:" && sed 's/^/     /' <<<"$lines"
  else
    note "prop server: no operation (nothing granted)"
  fi
}

# migrate USER TOKEN PARTNER NAME: the prop migration of one player, with what the prop
# server did.
migrate() {
  mark
  post qvopenprop "userid=$1" "token=$2" channelname=jinzhou "wb_userid=$3" "username=$4" \
    "avatarurl=http://img.example/$3.png"
  grants
}

title "Leader $leader migrates (partner user $leaderPartner of jinzhou)"
migrate "$leader" "$leaderToken" "$leaderPartner" 老周
if [ "$(jq -r '.xdata' <<<"$answer")" != null ]; then
  note "xdata: his operator clubs (created now); odata: his partner clubs, more than the" \
    "three places, so he pairs them himself"
else
  note "already migrated: \"done\", no grant, no club created"
fi

title "The leader lists his partner clubs still to pair"
post unprocclubid "userid=$leader" "token=$leaderToken" \
  channelname=jinzhou
oldClub=$(jq -r '.odata[0].id // empty' <<<"$answer")
newClub=$(jq -r '.xdata[0] // empty' <<<"$answer")

title "The leader pairs partner club ${oldClub:-(none)} with his club ${newClub:-(none)}"
if [ -n "$oldClub" ] && [ -n "$newClub" ]; then
  syntdata=$(jq -cn --arg old "$oldClub" --argjson new "$newClub" --argjson p "$leaderPartner" \
    '[{channelname: "jinzhou", oldgroupid: $old, newgroupid: $new, puserid: $p}]')
  post procsyntagma "userid=$leader" "token=$leaderToken" \
    "syntdata=$syntdata"
  note "members who migrated already are joined now; the others are recorded as pending"
else
  note "(nothing left to pair)"
fi

title "Member $member (partner user $memberPartner) migrates later"
migrate "$member" "$memberToken" "$memberPartner" 小孙
if [ "$(jq -r '.data' <<<"$answer")" != null ]; then
  note "data: the club API's answer to joining his leader's club"
else
  note "already migrated: \"done\", no grant, no join"
fi

title "The leader reads his sync counters"
post getsync "userid=$leader" "token=$leaderToken" \
  channelname=jinzhou
note "synccount: partner clubs found at his migration; syncedcount: 1 after the first pairing," \
  "2 after any later one"

title "A game client stores its device document and reads it back"
doc='{"seat":3,"volume":0.8,"nick":"老周"}'
fields="userid=$leader&jsonStr=$(jq -rn --arg v "$doc" '$v|@uri')"
data=$("$PAYLOAD_TOOL" 7 "$AUTHCODE_KEY" "$fields")
note "payload \"$fields\" encrypted with appid 7 and authcode.key"
post applesetjson -H "appid: 7" -H "data: $data"
data=$("$PAYLOAD_TOOL" 7 "$AUTHCODE_KEY" "userid=$leader")
post applegetjson -H "appid: 7" -H "data: $data"

title "A partner game record (the partner's export API, relayed)"
post getoldrecord user_id=900 app_index=0

printf '\nTour done. Run it again: nothing is granted twice.\n'
