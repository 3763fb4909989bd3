#!/usr/bin/env bash
# CI, threads: the whole test suite (unit, end-to-end with the differential and bad-input tests,
# corpus replay) built with ThreadSanitizer. Any report fails: it aborts the process, so a test
# sees a signal and never mistakes a report for the tool's own exit status 1. The cases that need
# an address-space limit use the allocator's limit instead, as under AddressSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1

# ThreadSanitizer's fixed memory layout does not hold under more than 28 bits of mmap randomization
# (the default of some newer kernels): the suite then runs without address randomization. (Read from
# /proc: a minimal machine may lack sysctl.)
launcher=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
  launcher=(setarch "$(uname -m)" -R)
fi

start=$SECONDS
echo "== ThreadSanitizer build and test suite"
cmake -S . -B build-ci-thread -G Ninja -DVORLIX_SANITIZE=thread
cmake --build build-ci-thread
"${launcher[@]}" ctest --test-dir build-ci-thread --output-on-failure -j "$(nproc)"
echo "== thread checks took $((SECONDS - start)) s"
