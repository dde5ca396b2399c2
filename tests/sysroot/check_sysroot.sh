#!/usr/bin/env bash
# Installs the sysroot from a build tree, builds a C program against it alone
# (headers, archives, link script) and runs it under hostkernel.
# Usage: check_sysroot.sh BUILD_DIR HOSTKERNEL COMPILER
set -euo pipefail

build=$1
hostkernel=$2
compiler=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/sysroot" >/dev/null
for f in bin/init.bin bin/init.flat include/fcntl.h include/unistd.h include/sys/types.h \
         include/libsystem/syscall.h lib/libc.a lib/libsystem.a lib/init.ld; do
    [[ -f $work/sysroot/$f ]] || fail "the sysroot lacks $f"
done

# The same settings as the init program, in C this time.
"$compiler" -x c -std=c11 -Wall -Wextra -Werror \
    -m64 -march=x86-64 -mcmodel=large -ffreestanding -fno-builtin -fno-stack-protector \
    -O0 -g -fno-asynchronous-unwind-tables -fno-pie -fcf-protection=none \
    -nostdinc -isystem "$("$compiler" -print-file-name=include)" -I "$work/sysroot/include" \
    -c "$here/hello.c" -o "$work/hello.o"
"$compiler" -nostdlib -nostartfiles -static -no-pie -Wl,-T,"$work/sysroot/lib/init.ld" \
    -Wl,-z,max-page-size=0x1000 -Wl,--build-id=none \
    -o "$work/hello" "$work/hello.o" "$work/sysroot/lib/libc.a" "$work/sysroot/lib/libsystem.a"

mkdir "$work/root"
: >"$work/root/out.txt"
out=$("$hostkernel" --color=never --root "$work/root" "$work/hello")
[[ $out == hello ]] || fail "the program showed '$out'"
[[ $(cat "$work/root/out.txt") == hello ]] || fail "out.txt holds '$(cat "$work/root/out.txt")'"
[[ $(nm "$work/hello" | awk '$3 == "main" { print $1 }') == 0000000000800000 ]] ||
    fail "main is not at 0x800000"
