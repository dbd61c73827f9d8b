#!/usr/bin/env bash
# A private OpenVPN lab for tests: a server network namespace and a client one joined by a veth
# pair (10.99.0.1 and 10.99.0.2), a CA with server and client certificates made here and now, and
# an OpenVPN server that checks certificates and a user name/password (tunnel 10.99.8.0/24).
# Every address lives inside the two namespaces only.
#
#   openvpn-lab.sh up DIR TAG USER PASSWORD_SHA256   -> writes DIR/client.ovpn, starts the server
#   openvpn-lab.sh down DIR TAG                      -> kills what runs in the namespaces, removes them
#
# The server keeps only the SHA-256 of the password, so the password itself is in no file.
set -euo pipefail

cmd="${1:?command}"
dir="${2:?work folder}"
tag="${3:?tag}"
server_ns="${tag}-s"
client_ns="${tag}-c"

down() {
    for ns in "$server_ns" "$client_ns"; do
        if ip netns list | grep -qw "$ns"; then
            for pid in $(ip netns pids "$ns" 2>/dev/null); do
                kill -9 "$pid" 2>/dev/null || true
            done
            ip netns del "$ns" 2>/dev/null || true
        fi
    done
}

if [ "$cmd" = down ]; then
    down
    exit 0
fi
[ "$cmd" = up ] || { echo "usage: $0 up|down DIR TAG ..." >&2; exit 2; }

user="${4:?user}"
password_hash="${5:?password sha256}"

mkdir -p "$dir/tmp"
chmod 700 "$dir" "$dir/tmp"
cd "$dir"

# Certificates: EC keys, short lifetime, extended key usages that remote-cert-tls checks.
ossl() { openssl "$@" 2>/dev/null; }
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout ca.key -out ca.crt -subj "/CN=zelvo-lab-ca"
make_cert() {
    local name="$1" usage="$2"
    ossl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$name.key" -out "$name.csr" -subj "/CN=zelvo-lab-$name"
    printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=%s\n' "$usage" > "$name.ext"
    ossl x509 -req -in "$name.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
        -extfile "$name.ext" -out "$name.crt"
}
make_cert server serverAuth
make_cert client clientAuth

# Password check: OpenVPN hands the script a file with the user name and the password.
printf '%s:%s\n' "$user" "$password_hash" > users
cat > verify.sh <<'EOF'
#!/bin/sh
user=$(sed -n 1p "$1")
hash=$(sed -n 2p "$1" | tr -d '\n' | sha256sum | cut -d' ' -f1)
grep -qxF "$user:$hash" "$(dirname "$0")/users"
EOF
chmod 700 verify.sh

cat > server.conf <<EOF
dev tun
proto udp
local 10.99.0.1
port 1194
topology subnet
server 10.99.8.0 255.255.255.0
ca $dir/ca.crt
cert $dir/server.crt
key $dir/server.key
dh none
verify-client-cert require
script-security 2
auth-user-pass-verify $dir/verify.sh via-file
tmp-dir $dir/tmp
disable-dco
keepalive 2 10
verb 3
EOF

{
    cat <<EOF
client
dev tun
proto udp
remote 10.99.0.1 1194
nobind
remote-cert-tls server
auth-user-pass
disable-dco
connect-retry 1
verb 3
EOF
    printf '<ca>\n%s\n</ca>\n' "$(cat ca.crt)"
    printf '<cert>\n%s\n</cert>\n' "$(cat client.crt)"
    printf '<key>\n%s\n</key>\n' "$(cat client.key)"
} > client.ovpn
chmod 600 client.ovpn

# Namespaces and the veth pair.
down
ip netns add "$server_ns"
ip netns add "$client_ns"
ip link add "${tag}-vs" type veth peer name "${tag}-vc"
ip link set "${tag}-vs" netns "$server_ns"
ip link set "${tag}-vc" netns "$client_ns"
ip -n "$server_ns" addr add 10.99.0.1/24 dev "${tag}-vs"
ip -n "$client_ns" addr add 10.99.0.2/24 dev "${tag}-vc"
for ns in "$server_ns" "$client_ns"; do
    ip -n "$ns" link set lo up
done
ip -n "$server_ns" link set "${tag}-vs" up
ip -n "$client_ns" link set "${tag}-vc" up

ip netns exec "$server_ns" openvpn --config "$dir/server.conf" --daemon zelvo-lab-server \
    --writepid "$dir/server.pid" --log "$dir/server.log"

for _ in $(seq 1 100); do
    if grep -q "Initialization Sequence Completed" "$dir/server.log" 2>/dev/null; then
        exit 0
    fi
    sleep 0.1
done
echo "the lab's OpenVPN server did not start:" >&2
tail -n 20 "$dir/server.log" >&2 || true
exit 1
