#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (plus AddressSanitizer and UBSan) and runs each for a
# bounded time over its seed corpus. Usage: run_fuzz.sh <source dir> <work dir> <seconds per target>
set -euo pipefail
src="$1"; work="$2"; seconds="${3:-20}"
mkdir -p "$work/generated"
sed -e 's/@PROJECT_VERSION@/0.2.16/' -e 's/@VELNOR_ASSISTANT_ENABLED@/false/' -e "s|@PROJECT_SOURCE_DIR@|$src|" -e 's|@[A-Z_]*@||' \
  "$src/cmake/deployment.hpp.in" >"$work/generated/deployment.hpp"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$src/src" -I"$work/generated")
common=("$src/src/app/settings.cpp" "$src/src/common/text.cpp" "$src/src/common/type_error.cpp"
        "$src/src/common/log.cpp" "$src/src/common/paths.cpp" "$src/src/common/json.cpp"
        "$src/src/common/file_read.cpp" "$src/src/common/unique_fd.cpp" "$src/src/common/write_all.cpp"
        "$src/src/common/atomic_file.cpp" "$src/src/common/keep_aside.cpp")
clang++ "${flags[@]}" "$src/tests/app/fuzz/settings_reader_fuzz.cpp" "${common[@]}" -licuuc -o "$work/settings_reader_fuzz"
clang++ "${flags[@]}" "$src/tests/app/fuzz/dispatcher_args_fuzz.cpp" "$src/src/app/dispatcher.cpp" \
  "$src/src/app/command_table.cpp" "$src/src/app/task_pool.cpp" "$src/src/common/thread.cpp" "${common[@]}" \
  -licuuc -lpthread -o "$work/dispatcher_args_fuzz"
for target in settings_reader dispatcher_args; do
  corpus="$work/corpus-$target"
  mkdir -p "$corpus"
  cp "$src/tests/app/fuzz/seeds/$target"/* "$corpus/"
  "$work/${target}_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" 2>"$work/$target.log" || { tail -50 "$work/$target.log"; exit 1; }
  tail -3 "$work/$target.log"
done
