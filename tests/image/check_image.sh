#!/usr/bin/env bash
# Checks one property of the init image with binutils and elfutils.
# Usage: check_image.sh CHECK IMAGE [FLAT]
set -euo pipefail

check=$1
image=$2
flat=${3:-}

fail() { echo "FAIL ($check): $*" >&2; exit 1; }

symbol_address() {
    nm "$image" | awk -v s="$1" '$3 == s { print "0x" $1 }'
}

load_headers() {
    readelf -W -l "$image" | awk '$1 == "LOAD"'
}

case "$check" in
entry)
    entry=$(readelf -h "$image" | awk '/Entry point address/ { print $4 }')
    [[ $((entry)) -eq $((0x800000)) ]] || fail "entry is $entry"
    for s in main _text; do
        a=$(symbol_address "$s")
        [[ -n $a && $((a)) -eq $((0x800000)) ]] || fail "$s is at '${a}'"
    done
    ;;
segment)
    [[ $(load_headers | wc -l) -eq 1 ]] || fail "$(load_headers | wc -l) loadable segments"
    read -r _ offset vaddr paddr filesz memsz flags align < <(load_headers | sed 's/R E/RE/')
    [[ $((offset)) -eq $((0x1000)) ]] || fail "file offset $offset"
    [[ $((vaddr)) -eq $((0x800000)) ]] || fail "mapped at $vaddr"
    [[ $((align)) -eq $((0x1000)) ]] || fail "alignment $align"
    [[ $((filesz)) -eq $((memsz)) ]] || fail "file size $filesz, memory size $memsz"
    [[ $flags == RE ]] || fail "flags $flags"
    ;;
stack)
    line=$(readelf -W -l "$image" | awk '$1 == "GNU_STACK"')
    [[ -n $line ]] || fail "no GNU_STACK header"
    [[ $(awk '{ print $7 }' <<<"$line") == RW ]] || fail "stack flags: $line"
    ;;
static)
    if readelf -W -l "$image" | grep -qE '^\s*(INTERP|DYNAMIC)'; then
        fail "has an interpreter or a dynamic segment"
    fi
    readelf -W -S "$image" | grep -qE '\.(interp|dynamic|dynsym|rela?\.)' && fail "dynamic sections"
    readelf -r "$image" | grep -q 'There are no relocations' || fail "carries relocations"
    ;;
sections)
    # Only .text may be allocated: nothing to zero or relocate at load time.
    alloc=$(readelf -W -S "$image" | awk '/^ *\[ *[0-9]+\]/ {
        sub(/^ *\[ *[0-9]+\] */, ""); if ($7 ~ /A/) print $1 }')
    [[ $alloc == .text ]] || fail "allocated sections: $(echo $alloc)"
    ;;
symbols)
    [[ -n $(nm "$image" 2>/dev/null) ]] || fail "no symbol table"
    undefined=$(nm -u "$image")
    [[ -z $undefined ]] || fail "undefined symbols: $undefined"
    ;;
calls)
    # The large code model: every call loads a 64-bit address and calls through a register.
    direct=$(objdump -d --no-show-raw-insn "$image" | grep -P '\tcall' | grep -vP '\tcall\s+\*%r' || true)
    [[ -z $direct ]] || fail "calls not through a register:"$'\n'"$direct"
    ;;
trap)
    dump=$(objdump -d --no-show-raw-insn "$image")
    traps=$(awk '/^[0-9a-f]+ <.*>:$/ { fn = $2 } /\tint +\$0x80/ { print fn }' <<<"$dump")
    [[ $traps == "<syscall_invoke>:" ]] || fail "int \$0x80 found in: $(echo $traps)"
    if grep -qP '\t(syscall|sysenter)\b' <<<"$dump"; then
        fail "uses the fast system-call instruction"
    fi
    ;;
order)
    functions=$(nm -n "$image" | awk '$2 == "T" && $3 !~ /^_/ && $3 != "rodata_start_pa" { print $3 }' | paste -sd' ')
    expected="main open put_string close read write lseek syscall_invoke"
    [[ $functions == "$expected" ]] || fail "text order: $functions"
    ;;
debug)
    readelf -W -S "$image" | grep -q '\.debug_info' || fail "no debug information"
    ;;
elflint)
    out=$(eu-elflint --gnu-ld "$image" 2>&1) || fail "$out"
    ;;
flat)
    read -r _ offset _ _ filesz _ < <(load_headers)
    cmp <(tail -c +$((offset + 1)) "$image" | head -c $((filesz))) "$flat" ||
        fail "$flat differs from the loadable segment"
    ;;
*)
    echo "unknown check: $check" >&2
    exit 2
    ;;
esac
