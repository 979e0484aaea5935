# shellcheck shell=bash
# The sample game and its content server, shared by scripts/demo and scripts/run (sourced, not
# run). The caller sets `qcore` (the tool's path) and `work` (a private temporary directory) and
# may define `run` to show each command before it runs.

# Runs a command through the caller's `run` when it has one.
sample_cmd() { if declare -F run >/dev/null; then run "$@"; else "$@"; fi; }
sample_json_field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }

# A new manifest signing key: sets key_id and public_key; the secret half goes to
# $work/secret.key (mode 0600) and is blanked out of $work/key.json.
sample_keygen() {
  "$qcore" keygen >"$work/key.json"
  key_id=$(sample_json_field key_id <"$work/key.json")
  public_key=$(sample_json_field public_key <"$work/key.json")
  (umask 077 && sample_json_field secret_key <"$work/key.json" >"$work/secret.key")
  sed -i 's/"secret_key":"[^"]*"/"secret_key":"(in secret.key)"/' "$work/key.json"
}

# Version 1.0.0 of the sample game in DIR: a script that shows how it was started and lists its
# data files, a level, 3 MiB of texture (three chunks, so that an update can change one alone)
# and a settings file.
sample_game_v1() {
  local game=$1
  mkdir -p "$game/bin" "$game/data/levels" "$game/data/textures"
  cat >"$game/bin/game" <<'GAME'
#!/bin/sh
# The sample game: shows how the launcher started it, then checks its data files.
here=$(cd "$(dirname "$0")/.." && pwd)
echo "sample game started in $(pwd) with arguments: $*"
echo "environment given by the launcher:"
env | grep -E '^(QUARNELITH_|GAME_)' | sed 's/^QUARNELITH_SESSION_TOKEN=.*/QUARNELITH_SESSION_TOKEN=(hidden)/' | sort | sed 's/^/  /'
echo "data files:"
find "$here/data" -type f | sort | while read -r f; do
  echo "  ${f#$here/} $(wc -c <"$f") bytes"
done
# SAMPLE_GAME_SECONDS keeps it running for a while, as a real game would.
sleep "${SAMPLE_GAME_SECONDS:-0}"
GAME
  chmod 755 "$game/bin/game"
  printf 'Level 1\nA small room with a door.\n' >"$game/data/levels/level1.txt"
  head -c $((3 * 1024 * 1024)) /dev/urandom >"$game/data/textures/atlas.bin"
  printf '[video]\nwidth=1280\nheight=720\n' >"$game/data/settings.ini"
}

# Version 1.1.0 in DST from version 1.0.0 in SRC: a new level, one texture chunk and the
# settings changed.
sample_game_v2() {
  local src=$1 dst=$2
  cp -a "$src" "$dst"
  printf 'Level 2\nA long corridor.\n' >"$dst/data/levels/level2.txt"
  printf 'X' | dd of="$dst/data/textures/atlas.bin" bs=1 seek=$((1024 * 1024 + 7)) conv=notrunc status=none
  printf '[video]\nwidth=1920\nheight=1080\n' >"$dst/data/settings.ini"
}

# Starts `qcore serve` on CONTENT in the background with the extra ARGS; sets server_pid,
# server_port and server_url (https://127.0.0.1:PORT). Its CA certificate goes to $work/ca.pem,
# its ready line to $work/serve.json and its log to $work/serve.log.
sample_serve() {
  local content=$1
  shift
  "$qcore" serve --root "$content" --self-signed-ca-out "$work/ca.pem" "$@" >"$work/serve.json" 2>"$work/serve.log" &
  server_pid=$!
  for _ in $(seq 100); do [[ -s $work/serve.json ]] && break; sleep 0.1; done
  server_url=$(sample_json_field base_url <"$work/serve.json")
  server_port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' <"$work/serve.json")
  if [[ -z $server_url ]]; then
    cat "$work/serve.json" "$work/serve.log" >&2
    echo "the content server did not start" >&2
    return 1
  fi
}

# Stops the server sample_serve started, if any.
sample_stop_server() {
  if [[ -n ${server_pid:-} ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}

# Publishes DIR as VERSION with sequence SEQ into CONTENT for CHANNEL, its files at
# FILES_BASE_URL, and puts the channel's configuration document where the launcher asks for it
# (CONTENT/v1/config/CHANNEL). LOGIN_URL, when given, is the sign-in address it names, and the
# launcher is asked to check the configuration every minute.
sample_publish() {
  local dir=$1 version=$2 seq=$3 content=$4 channel=$5 files_base_url=$6 login_url=${7:-}
  local login=()
  [[ -n $login_url ]] && login=(--login-url "$login_url" --poll-interval 60)
  mkdir -p "$content/v1/config"
  sample_cmd "$qcore" publish --secret-key-file "$work/secret.key" --channel "$channel" --version "$version" \
    --seq "$seq" --exec bin/game --arg --windowed --env GAME_DIFFICULTY=normal --chunk-size 1048576 \
    --files-base-url "$files_base_url" "${login[@]}" "$dir" "$content" >"$work/config.json.new"
  mv "$work/config.json.new" "$content/v1/config/$channel"
}
