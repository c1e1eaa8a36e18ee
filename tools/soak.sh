#!/bin/sh
# The soaks of `make soak`: murbeck's command line on FAT images checked
# against mtools and fsck.fat, and floppy exchanges through RemoteVarlo's
# connection over a faulty line. Each prints its figures; a summary follows.
#   tools/soak.sh BUILD_DIR [OPS] [SEED] [RATE]
set -u
build=$1
ops=${2:-10000}
seed=${3:-1}
rate=${4:-0.01}
here=$(dirname "$0")
log=${SOAK_LOG_DIR:-$build/soak}
mkdir -p "$log"

start=$(date +%s)
python3 "$here/soak-images.py" --murbeck "$build/murbeck" --ops "$ops" --seed "$seed" \
  --log "$log/soak-images-$seed.log"
images=$?
mid=$(date +%s)
"$build/tools/soak-line/soak-line" --ops "$ops" --seed "$seed" --rate "$rate"
line=$?
end=$(date +%s)

verdict() { if [ "$1" -eq 0 ]; then echo "no divergence"; else echo "FAILED (exit $1)"; fi; }
echo
echo "soak summary (seed $seed, $ops operations each):"
echo "  images: $(verdict $images), $((mid - start)) s; op log $log/soak-images-$seed.log"
echo "  line:   $(verdict $line), $((end - mid)) s"
[ "$images" -eq 0 ] && [ "$line" -eq 0 ]
