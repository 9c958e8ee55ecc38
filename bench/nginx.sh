# The nginx servers of bench/run and bench/profile (sourced by both): the
# static upstream and nginx as a reverse proxy, each with 2 workers. Neither
# closes a connection after a number of requests (nginx's default is 1000),
# as kiv doesn't: every run measures connections already open.

# What the static upstream answers every request: the size and shape of
# kiv-sim's non-streaming /v1/messages answer.
static_answer='{"id":"msg_bench","type":"message","role":"assistant","model":"bench","content":[{"type":"text","text":"Hello from kiv-sim. 1 2 3 4 5"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":8}}'

# nginx_conf DIR SERVERS: a whole configuration with its files in DIR, the
# given server and upstream blocks in its http block.
nginx_conf() {
  cat <<EOF
worker_processes 2;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000000;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
$2
}
EOF
}

# static_upstream_conf DIR PORT: an upstream that answers at once from
# memory, faster than both proxies, so that each proxy's own cost sets the pace.
static_upstream_conf() {
  nginx_conf "$1" "  server {
    listen 127.0.0.1:$2;
    location / {
      default_type application/json;
      return 200 '$static_answer';
    }
  }"
}

# reverse_proxy_block NAME LISTEN_PORT UPSTREAM_PORT: nginx as a plain reverse
# proxy (upstream keep-alive, buffering off) on LISTEN_PORT.
reverse_proxy_block() {
  cat <<EOF
  upstream $1 { server 127.0.0.1:$3; keepalive 128; keepalive_requests 1000000000; }
  server {
    listen 127.0.0.1:$2;
    client_max_body_size 32m;
    location / {
      proxy_pass http://$1;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
    }
  }
EOF
}

# start_nginx DIR CONF: starts nginx in the background with that
# configuration; sets nginx_started to its master's process id.
start_nginx() {
  mkdir -p "$1"
  printf '%s\n' "$2" > "$1/nginx.conf"
  "$nginx_bin" -p "$1" -c "$1/nginx.conf" 2>"$1/start.err" &
  nginx_started=$!
}
