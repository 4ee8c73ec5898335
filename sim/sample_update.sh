# Sourced by shell scripts that need an update to apply: sample_update builds
# one with mkupdate, one build newer (25001) than the x86-raid and x86-nonraid
# presets' installed system, from random boot files, a system root holding
# archive_kb KiB of base64 text, and one package; the pre-update checks'
# texts travel with it (mkupdate copies those beside it).
#
# Usage: sample_update BIN_DIR OUT_DIR KERNEL_BYTES RAMDISK_BYTES ARCHIVE_KB
sample_update() {
  local bin=$1 out=$2 kernel=$3 ramdisk=$4 archive_kb=$5
  local src
  src=$(mktemp -d /tmp/vos-sample-src.XXXXXX)
  mkdir -p "$src/boot" "$src/root/etc" "$src/root/usr/lib/vos" "$src/packages/Storage"
  head -c "$kernel" /dev/urandom >"$src/boot/zImage"
  head -c "$ramdisk" /dev/urandom >"$src/boot/rd.gz"
  printf '3581447226 2048 grub.cfg\n' >"$src/boot/grub_cksum.tavo"
  printf 'majorversion="7"\nminorversion="1"\nbuildnumber="25001"\n' >"$src/root/etc/VERSION"
  head -c $((archive_kb * 1024)) /dev/urandom | base64 >"$src/root/usr/lib/vos/system.img"
  printf 'package Storage 1.0\n' >"$src/packages/Storage/INFO"
  local status=0
  "$bin/mkupdate" -o "$out" -B "$src/boot" -r "$src/root" --packages "$src/packages" \
    -u tavology_x86_heron8p -M 7 -m 1 -n 25001 -V 7.1 --updater "$bin/updater" >/dev/null || status=$?
  rm -rf "$src"
  return "$status"
}
