#!/usr/bin/env bash
# Build quorvel with AddressSanitizer and UndefinedBehaviorSanitizer into its own
# virtual environment and run the test suite under them. Any sanitizer report,
# a leak included, fails the script. Needs python3 (with venv) and g++ with libasan.
# Arguments, if any, replace the default pytest selection "tests".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
venv=$root/build/venv-asan
logs=$root/build/asan-logs

asan_lib=$(g++ -print-file-name=libasan.so)
# Loaded with the runtime, so that its interceptor of C++ throws finds the real
# one (the interpreter itself does not load libstdc++; C++ extensions do).
cxx_lib=$(g++ -print-file-name=libstdc++.so)
for lib in "$asan_lib" "$cxx_lib"; do
    if [ ! -e "$lib" ]; then
        echo "sanitize.sh: g++ has no $(basename "$lib")" >&2
        exit 2
    fi
done

python3 -m venv "$venv"
# shellcheck disable=SC1091
source "$venv/bin/activate"
python -m pip install -q --upgrade pip
# A separate build directory, with debug information for readable reports.
QUORVEL_SANITIZE=ON python -m pip install -q ".[test]" \
    --config-settings=build-dir="$root/build/asan" \
    --config-settings=cmake.build-type=RelWithDebInfo
so=$(python -c "import glob, sysconfig; print(*glob.glob(sysconfig.get_paths()['platlib'] + '/quorvel/_quorvel*.so'))")
if [ -z "$so" ] || ! grep -q __asan_init "$so"; then
    echo "sanitize.sh: the installed module (${so:-not found}) is not instrumented" >&2
    exit 2
fi

rm -rf "$logs"
mkdir -p "$logs"
# malloc_context_size=2: see .ci/lsan.supp. allocator_may_return_null: a failed
# allocation returns NULL (MemoryError) instead of aborting the process.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:allocator_may_return_null=1:malloc_context_size=2:log_path=$logs/asan"
# use_tls=0: the leak checker of GCC 12 crashes reading the dynamic TLS blocks of
# libraries that the plotting tests load. Without TLS as roots, a block pointed
# to only from thread-local storage would be reported, never hidden.
export LSAN_OPTIONS="suppressions=$root/.ci/lsan.supp:print_suppressions=0:use_tls=0"
# UBSan writes to standard error whatever log_path says, and every report ends
# the process (-fno-sanitize-recover). The tests therefore capture only Python's
# sys.stdout/sys.stderr, so that a report reaches the terminal, and the output is
# also searched for reports below.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
out=$root/build/asan-pytest.out
# The module's own diagnostic lines (expected by the tests that provoke them)
# are kept in $out but not shown.
noise='^(Object has no attr|Couldn.t retrieve|Incorrect type for|INFO: Zheevd)'
set +e
(
    cd "$root"
    # The tests run against the instrumented module installed in the venv, not src/.
    LD_PRELOAD="$asan_lib $cxx_lib" python -m pytest -x -q -p no:cacheprovider --capture=sys \
        "${@:-tests}"
) 2>&1 | tee "$out" | grep -v -E "$noise"
status=${PIPESTATUS[0]}
set -e
if grep -q -E "runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer" "$out"; then
    echo "sanitize.sh: sanitizer reports in the test output" >&2
    status=1
fi

reports=$(find "$logs" -type f | sort)
if [ -n "$reports" ]; then
    for f in $reports; do
        echo "==== $f"
        cat "$f"
    done
    echo "sanitize.sh: sanitizer reports found" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "sanitize.sh: the test suite failed under the sanitizers (exit $status)" >&2
    exit "$status"
fi
echo "sanitize.sh: clean"
