#!/bin/bash
# Makes the seed inputs of the fuzz targets in DIR/<target>/:
#   fat    small FAT12, FAT16 and FAT32 images and an MBR disk, made by
#          mkfs.fat and filled by mtools, their empty tails cut off (the
#          target makes the file as long as the boot sector claims)
#   video  a few runs of int 10h register sets
#   floppy a format byte and int 13h calls (AX BX CX DX, fault, piece)
#   keyboard key events (operation, argument)
#   web    one message of each kind a web page sends
#   control one request of each kind a script sends on the control socket
#   lab    a lab file with two boards, and one with mistakes
#   terminal  an OS console's output (piece size first, a key last)
#   partitions  a GPT disk (sgdisk) and an MBR disk with logical partitions
#          (sfdisk), 64 KiB each; a GPT disk of 4096-byte sectors (fdisk -b
#          4096), 128 KiB
#   tools/fuzz-seeds.sh DIR
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
mkdir -p "$out/fat" "$out/video" "$out/floppy" "$out/keyboard" "$out/web" "$out/terminal" "$out/partitions" "$out/control" "$out/lab"

# The image without its trailing zero bytes.
trim() { perl -0777 -pe 's/\x00+\z//' "$1" > "$2"; }

fill() {  # image [offset]: a file, a subdirectory with a file, a long name
  local img=$1 at=${2:-}
  printf 'hello from the fuzz seed\r\n' > "$work/hello.txt"
  head -c 3000 /dev/zero | tr '\0' 'x' > "$work/three.bin"
  mcopy -i "$img$at" "$work/hello.txt" ::HELLO.TXT
  mmd -i "$img$at" ::SUB
  mcopy -i "$img$at" "$work/three.bin" ::SUB/THREE.BIN
  mcopy -i "$img$at" "$work/hello.txt" "::A long name.txt"
}

mkfs.fat -C "$work/f160.img" 160 >/dev/null
fill "$work/f160.img"
trim "$work/f160.img" "$out/fat/fat12-160k"

mkfs.fat -C "$work/f1440.img" 1440 >/dev/null
fill "$work/f1440.img"
trim "$work/f1440.img" "$out/fat/fat12-1440k"

mkfs.fat -F 16 -s 1 -C "$work/f16.img" 8192 >/dev/null
fill "$work/f16.img"
trim "$work/f16.img" "$out/fat/fat16"

mkfs.fat -F 32 -s 1 -C "$work/f32.img" 34000 >/dev/null 2>&1
fill "$work/f32.img"
trim "$work/f32.img" "$out/fat/fat32"

# Volumes of 2048- and 4096-byte sectors (the images of optical and 4K-sector media).
mkfs.fat -S 2048 -F 12 -C "$work/s2048.img" 5760 >/dev/null
fill "$work/s2048.img"
trim "$work/s2048.img" "$out/fat/fat12-2048"

mkfs.fat -S 4096 -F 16 -s 1 -C "$work/s4096.img" 98304 >/dev/null
fill "$work/s4096.img"
trim "$work/s4096.img" "$out/fat/fat16-4096"

# An MBR disk whose first partition (type 06, from sector 63) holds a FAT16 volume.
mkfs.fat -F 16 -s 1 -C "$work/part.img" 8192 >/dev/null
fill "$work/part.img"
head -c $((63 * 512)) /dev/zero > "$work/disk.img"
cat "$work/part.img" >> "$work/disk.img"
printf '\x06' | dd of="$work/disk.img" bs=1 seek=450 conv=notrunc status=none
printf '\x3f\x00\x00\x00' | dd of="$work/disk.img" bs=1 seek=454 conv=notrunc status=none
printf '\x00\x40\x00\x00' | dd of="$work/disk.img" bs=1 seek=458 conv=notrunc status=none
printf '\x55\xaa' | dd of="$work/disk.img" bs=1 seek=510 conv=notrunc status=none
trim "$work/disk.img" "$out/fat/mbr-fat16"

# Partition tables on 64 KiB disks: a GPT with two named partitions, an MBR
# with two logical partitions in an extended one.
truncate -s 64K "$out/partitions/gpt"
sgdisk -a 1 -n 1:34:60 -t 1:ef00 -c 1:ESP -n 2:61:94 -t 2:0700 -c 2:'Données' "$out/partitions/gpt" >/dev/null
truncate -s 64K "$out/partitions/mbr"
printf 'label: dos\nstart=1,size=20,type=c\nstart=21,size=100,type=5\nstart=23,size=30,type=6\nstart=55,size=40,type=83\n' |
  sfdisk -q "$out/partitions/mbr"
truncate -s 128K "$out/partitions/gpt-4k"
printf 'g\nn\n\n6\n20\nt\n1\nw\n' | fdisk -b 4096 "$out/partitions/gpt-4k" >/dev/null

# int 10h register sets, AX BX CX DX little-endian.
regs() { printf "$1" > "$out/video/$2"; }
regs '\x03\x00\x00\x00\x00\x00\x00\x00\x41\x0e\x07\x00\x00\x00\x00\x00\x0a\x0e\x00\x00\x00\x00\x00\x00' mode-teletype
regs '\x00\x02\x00\x00\x00\x00\x28\x0c\x41\x09\x1e\x00\x05\x00\x00\x00\x01\x06\x00\x17\x00\x00\x4f\x18' cursor-write-scroll
regs '\x03\x07\x00\x70\x05\x05\x4a\x14\x20\x0a\x00\x00\xff\x00\x00\x00\x09\x0e\x00\x00\x00\x00\x00\x00' scroll-down-tab

# floppy: 1.44 MB; read C0 H0 S1 x1; write C0 H1 S5 x2; drive parameters; read of a whole track
printf '\x06\x01\x02\x00\x00\x01\x00\x00\x00\x00\x28\x02\x03\x00\x00\x05\x00\x00\x01\x00\x30\x00\x08\x00\x00\x00\x00\x00\x00\x00\x10\x12\x02\x00\x00\x01\x01\x00\x01\x00\x50' > "$out/floppy/read-write-params"
# the same on 720 KB, with a NAK, a lost block and a blank boot sector
printf '\x84\x01\x02\x00\x00\x01\x00\x00\x00\x02\x28\x02\x03\x00\x00\x05\x00\x00\x01\x04\x30' > "$out/floppy/faults-720k"
# keyboard: Shift down, A, Shift up, Caps, A, read, check, Ctrl+Alt, Del, read x3
printf '\x00\x2a\x00\x1e\x02\x2a\x00\x3a\x00\x1e\x08\x00\x08\x01\x00\x1d\x00\x38\x05\x00\x08\x00\x08\x00\x08\x00\x08\x02' > "$out/keyboard/typing"

# web: one message of each kind a page sends
printf '{"t":"key","code":"ShiftLeft","down":true,"repeat":false}' > "$out/web/key"
printf '{"t":"focus","caps":false,"num":true,"scroll":false}' > "$out/web/focus"
printf '{"t":"paste","text":"dir a:\\n\\u00e9"}' > "$out/web/paste"
printf '{"t":"floppy","image":"dos622.img"}' > "$out/web/floppy"
printf '{"t":"serve","on":false}' > "$out/web/serve"
printf '{"t":"refresh","on":true}' > "$out/web/refresh"
printf '{"t":"reboot"}' > "$out/web/reboot"

# control: one request of each kind a script sends on the control socket
printf '{"cmd":"status","id":1}' > "$out/control/status"
printf '{"cmd":"screen"}' > "$out/control/screen"
printf '{"cmd":"type","text":"dir a:\\n\\u001b"}' > "$out/control/type"
printf '{"cmd":"key","keys":["ctrl+alt+delete","F2","shift+a"]}' > "$out/control/key"
printf '{"cmd":"wait","regex":"^A:\\\\>","timeout":2.5,"gone":false,"id":"w"}' > "$out/control/wait"
printf '{"cmd":"floppy","image":"/srv/dos.img"}' > "$out/control/floppy"
printf '{"cmd":"floppy","on":false}' > "$out/control/off"
printf '{"cmd":"subscribe"}' > "$out/control/subscribe"
printf '{"cmd":"log","lines":50,"id":"replay"}' > "$out/control/log"
printf 'log-dir: /tmp\ncontrol-dir: /tmp\nboards:\n  - name: rack1-a\n    port: /dev/ttyUSB0\n  - {name: b_2, port: "rfc2217+tls://ts2.lab:3003"}\n' > "$out/lab/good"
printf 'log-dir: /tmp\nlog-max-size: 10M\nlog-max-age: 7d\nlog-keep: 5\ncontrol-dir: /tmp\nboards:\n' > "$out/lab/limits"
printf 'log-dir: [a\nboards:\n  - name: x y\n    prt: tcp://h\n  - name: x y\n    port: COM1\n    port: &p /dev/ttyS0\n  - *p\n' > "$out/lab/bad"

# terminal: kernel lines, a colour listing, a prompt asking for the cursor,
# a clear, a scrolling region, line drawing and UTF-8, a full-screen program
printf '\x05[    0.000000] Linux version 6.1.0\r\n\x1b[0m\x1b[01;34mbin\x1b[0m  \x1b[01;32minit\x1b[0m\r\n~ # \x1b[6n\x1b[c\x00' > "$out/terminal/boot"
printf '\x03\x1b[H\x1b[J\x1b[2;20r\x1b[20;1H\n\n\x1b(0lqqk\x1b(B gr\xc3\xbc\xc3\x9f\x1b[7m\xe2\x94\x80\x1b[?2004h\x01' > "$out/terminal/screen"
printf '\x07\x1b[?1049h\x1b[?1h\x1b[H\x1b[JMem: 1234K\x1b[38;5;196mPID\x1b[48;2;1;2;3m1\x1b[?1049l\x0d' > "$out/terminal/top"
