#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs each
# over a working copy of its seed corpus, four at a time. Exits 1 when a target finds anything.
#
#   scripts/fuzz.sh [--long] [TARGET]...
#
#   TARGET          compile settings song pcm pcm_bank key_decoder screen charset cmdline control
#                   program_output (default: all of them)
#   --long          run each target for FUZZ_RUNS executions (default 10 million), with no time
#                   limit unless FUZZ_SECONDS is given
#   FUZZ_SECONDS    seconds per target (default 15)
#   FUZZ_JOBS       targets run at once (default 4)
#   FUZZ_BUILD_DIR  build directory (default build-fuzz/ in the repository)
#   FUZZ_BUILD_JOBS parallel compile jobs (default: ninja's or make's own choice)
#   FUZZ_CC, FUZZ_CXX  the compilers (default clang, clang++)
#
# The working corpora grow in fuzz/work/<target>/ and are kept between runs (delete the folder to
# start again from the seeds); inputs that broke something land in fuzz/artifacts/<target>/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
cc=${FUZZ_CC:-clang}
cxx=${FUZZ_CXX:-clang++}
jobs=${FUZZ_JOBS:-4}
all_targets=(compile settings song pcm pcm_bank key_decoder screen charset cmdline control program_output)

usage() { sed -n '5,19s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }

long=0
targets=()
for arg in "$@"; do
  case "$arg" in
    --long) long=1 ;;
    -h | --help) usage; exit 0 ;;
    *)
      known=0
      for t in "${all_targets[@]}"; do [ "$arg" = "$t" ] && known=1; done
      if [ $known = 0 ]; then echo "fuzz.sh: unknown argument '$arg'" >&2; usage >&2; exit 2; fi
      targets+=("$arg") ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
if [ $long = 1 ]; then
  seconds=${FUZZ_SECONDS:-0}
  runs=${FUZZ_RUNS:-10000000}
else
  seconds=${FUZZ_SECONDS:-15}
  runs=${FUZZ_RUNS:--1}
fi
number() { case "$2" in '' | *[!0-9]*) echo "fuzz.sh: $1 must be a number" >&2; exit 2 ;; esac; }
number FUZZ_SECONDS "$seconds"
number FUZZ_JOBS "$jobs"
[ "$runs" = -1 ] || number FUZZ_RUNS "$runs"
[ "$jobs" -ge 1 ] || jobs=1

for tool in cmake "$cc" "$cxx"; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool not found (install clang and libclang-rt-14-dev)" >&2; exit 2; }
done
generator=()
command -v ninja >/dev/null && [ ! -f "$build/Makefile" ] && generator=(-G Ninja)
build_jobs=()
[ -n "${FUZZ_BUILD_JOBS:-}" ] && build_jobs=(-j "$FUZZ_BUILD_JOBS")

echo "== building the fuzz targets in $build"
CC=$cc CXX=$cxx cmake -S "$root" -B "$build" "${generator[@]}" -DTAV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" "${build_jobs[@]}" --target "${targets[@]/%/_fuzzer}"

work=$root/fuzz/work
mkdir -p "$work"

# Dictionaries: fuzz/<target>.dict where the words are fixed; those below are made from the
# sources so that they never go stale. Scenarios: the statement keywords and the bytes that mean
# something to the line reader. Songs: the commands' spellings, the words of metadata and voice
# blocks, numbers at the edges of the ranges.
for name in "${targets[@]}"; do
  [ -f "$root/fuzz/$name.dict" ] && cp "$root/fuzz/$name.dict" "$work/$name.dict"
done
{
  sed -n 's/^ *X([a-z_]*, *\("[^"]*"\).*/\1/p' "$root/src/compiler/statements.hpp"
  printf '%s\n' '"\x0A"' '":"' '";"' '"\x22"' '" "' '"\x09"' '"\x0D\x0A"' '"\x1A"' '","' '"\x81\x40"' '"\x95\x5C"'
} >"$work/compile.dict"
{
  sed -n 's/^ *X([a-z_]*, *\("[^"]*"\).*/\1/p' "$root/pavo2/song/commands.hpp"
  printf '%s\n' '"#pvd 1\x0A"' '"#title "' '"#memo "' '"#fm_lfo "' '"@fm "' '"@ssg "' '"{"' '"}"' '"alg "' \
    '"fb "' '"ams "' '"pms "' '"op "' '"mix "' '"tone"' '"both"' '"noise "' '"env "' '"hw "' '"\x0AA "' \
    '"\x0AG "' '"\x0AK "' '"\x0AJ "' '"\x0D\x0A"' '"255"' '"256"' '"384"' '"65535"' '"%1"' '"."' '"^"' \
    '"+"' '"-"' '","' '"\x82\xA0"' '"\xE3\x81\x82"'
} >"$work/song.dict"

# Findings are never passed over: the user's own sanitizer options come first and ours after
# them, so that ours win.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}halt_on_error=1"

# One target's run; its output goes to its log.
run_target() {
  local name=$1 corpus=$work/$1 artifacts=$root/fuzz/artifacts/$1 log=$work/$1.log
  mkdir -p "$corpus" "$artifacts"
  cp "$root"/fuzz/corpus/"$name"/* "$corpus"/
  # Room for what each input needs: scenarios reach the limits of the compiled form (2000
  # strings, 5000 words); a sound file holds an Ogg Vorbis stream's headers (about 4 KiB).
  local max_len=4096
  case "$name" in
    compile) max_len=32768 ;;
    song | control) max_len=8192 ;;
    pcm) max_len=16384 ;;
  esac
  # fuzz/<target>.lsan lists leaks inside other libraries that the target cannot free.
  local lsan=${LSAN_OPTIONS:-}
  [ -f "$root/fuzz/$name.lsan" ] && lsan="suppressions=$root/fuzz/$name.lsan${lsan:+:$lsan}"
  local dict=()
  [ -f "$work/$name.dict" ] && dict=(-dict="$work/$name.dict")
  # The driver's engine logs every call it serves; its log would drown the fuzzer's.
  local quiet=()
  [ "$name" = control ] && quiet=(-close_fd_mask=2)
  LSAN_OPTIONS=$lsan "$build/${name}_fuzzer" "$corpus" -max_total_time="$seconds" -runs="$runs" \
    -max_len="$max_len" -timeout=10 "${dict[@]}" "${quiet[@]}" -artifact_prefix="$artifacts/" \
    -print_final_stats=1 >"$log" 2>&1
}

if [ $long = 1 ]; then
  limit=""; [ "$seconds" != 0 ] && limit=" (at most ${seconds}s)"
  echo "== running ${#targets[@]} targets, $jobs at a time, $runs executions each$limit"
else
  echo "== running ${#targets[@]} targets, $jobs at a time, ${seconds}s each"
fi
declare -A pid_of
running=0
for name in "${targets[@]}"; do
  if [ $running -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" &
  pid_of[$name]=$!
  running=$((running + 1))
done

status=0
for name in "${targets[@]}"; do
  log=$work/$name.log
  if wait "${pid_of[$name]}"; then
    runs_done=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "   ${name}_fuzzer: ${runs_done:-?} executions (${rate:-?}/s), corpus $(find "$work/$name" -type f | wc -l) inputs"
  else
    status=1
    echo "!! ${name}_fuzzer found something; the input is in fuzz/artifacts/$name/ (log: $log):" >&2
    tail -n 40 "$log" >&2
  fi
done
exit $status
