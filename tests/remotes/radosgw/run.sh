#!/bin/sh
# A one-node Ceph object gateway for the S3 suite: one monitor, one object store held in
# memory, the gateway on 127.0.0.1, no authentication between them, and one S3 user.
# Prints "PORT <gateway port>" once the gateway answers, then waits; its caller stops
# the whole process group. Arguments: data folder, monitor port, gateway port, access
# key, secret key.
set -eu
dir=$1 monport=$2 port=$3 access=$4 secret=$5
conf=$dir/ceph.conf
mkdir -p "$dir/run" "$dir/log" "$dir/mon" "$dir/osd/ceph-0" "$dir/rgw"
fsid=$(cat /proc/sys/kernel/random/uuid)
cat > "$conf" <<CONF
[global]
fsid = $fsid
mon host = v1:127.0.0.1:$monport
ms bind msgr2 = false
ms bind ipv6 = false
public addr = 127.0.0.1
auth cluster required = none
auth service required = none
auth client required = none
osd pool default size = 1
osd pool default min size = 1
osd pool default pg autoscale mode = off
osd pool default pg num = 8
osd pool default pgp num = 8
osd crush chooseleaf type = 0
osd objectstore = memstore
memstore device bytes = 2147483648
mon allow pool size one = true
mon warn on pool no redundancy = false
mon max pg per osd = 1000
mon data avail warn = 1
mon data avail crit = 0
run dir = $dir/run
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
pid file = $dir/run/\$name.pid
mon data = $dir/mon/\$name
osd data = $dir/osd/\$cluster-\$id
keyring = $dir/keyring
[client.rgw]
rgw frontends = beast endpoint=127.0.0.1:$port
rgw data = $dir/rgw
CONF
ceph-authtool --create-keyring "$dir/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
monmaptool --create --addv a "[v1:127.0.0.1:$monport]" --fsid "$fsid" "$dir/monmap" >/dev/null
ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" --keyring "$dir/keyring"
ceph-mon -c "$conf" -i a -f &
id=$(ceph -c "$conf" osd create)
ceph-osd -c "$conf" -i "$id" --mkfs >/dev/null 2>&1
ceph-osd -c "$conf" -i "$id" -f &
radosgw -c "$conf" -n client.rgw -f &
radosgw-admin -c "$conf" user create --uid=zar --display-name=zar --access-key="$access" --secret="$secret" >/dev/null
until curl -s -o /dev/null "http://127.0.0.1:$port/"; do sleep 0.2; done
echo "PORT $port"
wait
