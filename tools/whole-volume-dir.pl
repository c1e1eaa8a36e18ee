#!/usr/bin/perl
# Makes a damaged FAT12/16 image of the kind that tests a directory scan: a
# directory BIG in the root whose cluster chain runs through every data
# cluster of the volume in order, every sector of it full of file entries.
# mdir and fsck.fat take such an image; a listing must stay linear on it.
#   tools/whole-volume-dir.pl IMAGE
use strict;
use warnings;

my $path = shift or die "usage: $0 IMAGE\n";
open(my $img, '+<:raw', $path) or die "$path: $!\n";

sub rd { my ($at, $n) = @_; my $b; seek($img, $at, 0); read($img, $b, $n) == $n or die "short read\n"; return $b; }
sub wr { my ($at, $b) = @_; seek($img, $at, 0); print $img $b or die "write: $!\n"; }

my $boot = rd(0, 512);
my ($spc, $rsvd, $nfats, $rootEnt, $tot16, $fatSz) = (unpack('C', substr($boot, 13, 1)), unpack('v', substr($boot, 14, 2)),
  unpack('C', substr($boot, 16, 1)), unpack('v', substr($boot, 17, 2)), unpack('v', substr($boot, 19, 2)),
  unpack('v', substr($boot, 22, 2)));
my $tot = $tot16 || unpack('V', substr($boot, 32, 4));
my $type = substr($boot, 54, 5);
die "$path: FAT12 or FAT16 only\n" unless $type eq 'FAT12' || $type eq 'FAT16';
my $firstRoot = $rsvd + $nfats * $fatSz;
my $firstData = $firstRoot + int(($rootEnt * 32 + 511) / 512);
my $maxCluster = int(($tot - $firstData) / $spc) + 2;

# The chain 2 -> 3 -> ... -> last, ended by the end-of-chain mark.
my $fat = rd($rsvd * 512, $fatSz * 512);
for my $n (2 .. $maxCluster - 1) {
  my $v = $n == $maxCluster - 1 ? ($type eq 'FAT12' ? 0xFFF : 0xFFFF) : $n + 1;
  if ($type eq 'FAT16') {
    substr($fat, $n * 2, 2) = pack('v', $v);
    next;
  }
  my $off = $n + int($n / 2);
  my ($lo, $hi) = unpack('CC', substr($fat, $off, 2));
  if ($n & 1) {
    $lo = ($lo & 0x0F) | (($v & 0x0F) << 4);
    $hi = $v >> 4;
  } else {
    $lo = $v & 0xFF;
    $hi = ($hi & 0xF0) | ($v >> 8);
  }
  substr($fat, $off, 2) = pack('CC', $lo, $hi);
}
wr(($rsvd + $_ * $fatSz) * 512, $fat) for 0 .. $nfats - 1;

# The root entry of BIG, and sectors of 16 file entries each, all named apart.
wr($firstRoot * 512, pack('A11 C x8 v x4 v V', 'BIG', 0x10, 0, 2, 0));
my $sectors = ($maxCluster - 2) * $spc;
for (my $s = 0; $s < $sectors; $s += 64) {
  my $n = $sectors - $s < 64 ? $sectors - $s : 64;
  my $run = join('', map { pack('A11 C x14 v V', sprintf('F%07d', $_) . 'TXT', 0x20, 0, 0) } $s * 16 .. ($s + $n) * 16 - 1);
  wr(($firstData + $s) * 512, $run);
}
close($img) or die "$path: $!\n";
