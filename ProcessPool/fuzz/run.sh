#!/bin/sh
# Builds a libFuzzer target and runs it for the given number of seconds
# (default 60): fuzz/run.sh SECONDS [libFuzzer options]
#
# FUZZ_TARGET chooses the target:
#   kv     (default) the key/value codec (kv_fuzz.cpp), seeds in seeds/,
#          corpus in corpus/
#   frame  the typed batch frames (frame_fuzz.cpp), seeds in frame_seeds/,
#          corpus in frame_corpus/
#   all    both, one after the other, each for half the seconds (the kv
#          target takes the odd one, each at least one); the exit status is
#          the first failure's
# KV_FUZZ_PATH=portable builds the codec's portable path instead of the
# default one (SSE2 on x86-64); each path has its own binary.
set -eu
cd "$(dirname "$0")"
secs=${1:-60}
[ $# -gt 0 ] && shift

# run_target NAME SECONDS [libFuzzer options]
run_target() {
    name=$1 t=$2
    shift 2
    case $name in
        kv)
            case ${KV_FUZZ_PATH:-default} in
                default)  bin=kv_fuzz;          def= ;;
                portable) bin=kv_fuzz_portable; def=-DKV_PORTABLE ;;
                *) echo "KV_FUZZ_PATH: default or portable" >&2; return 2 ;;
            esac
            srcs="kv_fuzz.cpp ../src/kvcodec.cpp" corpus=corpus seeds=seeds ;;
        frame)
            bin=frame_fuzz def= srcs="frame_fuzz.cpp ../src/frame.cpp"
            corpus=frame_corpus seeds=frame_seeds ;;
    esac
    # shellcheck disable=SC2086  # the lists split on purpose
    ${CXX_FUZZ:-clang++} -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined \
        -fno-sanitize-recover=undefined $def -I../src -o $bin $srcs || return 1
    mkdir -p $corpus
    ./$bin -max_total_time="$t" -max_len=4096 -print_final_stats=1 "$@" $corpus $seeds
}

case ${FUZZ_TARGET:-kv} in
    kv|frame)
        run_target "${FUZZ_TARGET:-kv}" "$secs" "$@" ;;
    all)
        # a share of 0 would be no limit at all for libFuzzer
        half=$((secs / 2)); [ "$half" -gt 0 ] || half=1
        rc=0
        run_target kv $((secs - half)) "$@" || rc=$?
        run_target frame "$half" "$@" || { [ $rc -ne 0 ] || rc=$?; }
        exit $rc ;;
    *) echo "FUZZ_TARGET: kv, frame or all" >&2; exit 2 ;;
esac
