# Sourced by test.sh: run-time settings of the sanitizer builds, and the checks that make any
# report fail the run, also one from a process that a test started and then killed.

# ":suppressions=FILE" for scripts/<tool>.suppressions, if there is one: each entry there is for
# code that is not ours and not instrumented, with a comment why.
suppressions() {
  local file=$TOP/scripts/$1.suppressions
  [ -f "$file" ] && printf ':suppressions=%s' "$file"
  return 0
}

# sanitizer_env VARIANT REPORT_DIR: exports the sanitizers' options for every process below.
# Each report goes to REPORT_DIR/<sanitizer>.<pid> as well as ending its process with status 66,
# so a finding in a child that a test never waits for still fails the run.
sanitizer_env() {
  local variant=$1 reports=$2
  rm -rf "$reports"
  mkdir -p "$reports"
  case "$variant" in
    address)
      export ASAN_OPTIONS="halt_on_error=1:exitcode=66:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1:log_path=$reports/asan"
      export UBSAN_OPTIONS="halt_on_error=1:exitcode=66:print_stacktrace=1:log_path=$reports/ubsan"
      export LSAN_OPTIONS="exitcode=66$(suppressions lsan)"
      ;;
    thread)
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66:log_path=$reports/tsan$(suppressions tsan)"
      # OpenCV and its TBB pool are not instrumented: their own work is invisible to
      # ThreadSanitizer, but a body of ours run by cv::parallel_for_ would be reported against
      # its caller. None of our code does that; if some does, give it cv::setNumThreads(1) in
      # this build rather than a suppression.
      ;;
  esac
}

# tsan_launcher BUILD_DIR ARRAY_NAME: sets the named array to the command prefix under which
# ThreadSanitizer programs run here. Kernels with many bits of mmap randomisation place mappings
# where this ThreadSanitizer does not expect them ("FATAL: ThreadSanitizer: unexpected memory
# mapping"); then the tests run with address randomisation off (setarch -R, inherited by every
# child), or, failing that, with vm.mmap_rnd_bits lowered for the run.
tsan_launcher() {
  local dir=$1
  local -n prefix=$2
  local cxx probe=$dir/tsan-probe
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
  printf '%s\n' '#include <thread>' 'int main() { std::thread([] {}).join(); }' \
    | "${cxx:-c++}" -x c++ -fsanitize=thread -pie -fPIE -o "$probe" - -pthread \
    || die "cannot build a ThreadSanitizer probe with ${cxx:-c++}"
  prefix=()
  if TSAN_OPTIONS= "$probe" >/dev/null 2>&1; then
    return 0
  fi
  local arch
  arch=$(uname -m)
  if TSAN_OPTIONS= setarch "$arch" -R "$probe" >/dev/null 2>&1; then
    say "ThreadSanitizer needs address randomisation off here: running the tests under setarch -R"
    prefix=(setarch "$arch" -R)
    return 0
  fi
  local bits
  bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo "")
  if [ -n "$bits" ] && [ "$bits" -gt 28 ] && [ "$(id -u)" -eq 0 ] \
    && sysctl -q -w vm.mmap_rnd_bits=28 >/dev/null 2>&1; then
    if TSAN_OPTIONS= "$probe" >/dev/null 2>&1; then
      say "ThreadSanitizer needs vm.mmap_rnd_bits=28 here: lowered from $bits for this run"
      # shellcheck disable=SC2064
      trap "sysctl -q -w vm.mmap_rnd_bits=$bits >/dev/null 2>&1 || true" EXIT
      return 0
    fi
    sysctl -q -w vm.mmap_rnd_bits="$bits" >/dev/null 2>&1 || true
  fi
  TSAN_OPTIONS= "$probe" 2>&1 | head -n 3 >&2 || true
  die "ThreadSanitizer cannot run on this kernel: setarch -R failed; as root, try sysctl -w vm.mmap_rnd_bits=28"
}

# check_sanitizer_reports VARIANT REPORT_DIR: prints every report that a process left and fails
# when there is one.
check_sanitizer_reports() {
  local variant=$1 reports=$2 files=()
  shopt -s nullglob
  files=("$reports"/*)
  shopt -u nullglob
  [ ${#files[@]} -eq 0 ] && return 0
  local f
  for f in "${files[@]}"; do
    say "==== sanitizer report $f"
    cat "$f" >&2
  done
  say "error: the $variant build left ${#files[@]} sanitizer report(s) in $reports"
  return 1
}
