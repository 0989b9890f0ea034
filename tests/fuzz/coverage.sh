#!/usr/bin/env bash
# `make fuzz-coverage`: line coverage of the library sources each fuzz target is aimed at, reached by
# its seeds plus the corpus a fuzz run collected. Runs every input once (no mutation).
# Usage: coverage.sh COVERAGE_BUILD_DIR [FUZZ_BUILD_DIR]
set -u
cov=$1 fuzz=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)
llvmcov=$(command -v llvm-cov-14 || command -v llvm-cov)

sources() {
  case "$1" in
    manifest_text | manifest_file) echo platform/model_container/model_container.cpp ;;
    detection_output) echo platform/model_container/detection_output_stage.cpp ;;
    npu_stage) echo platform/npu_stage/npu_dynamic_stage.cpp ;;
    tensor) echo platform/ai_framework/ai_framework.cpp algorithm/face_utils/face_ai_common_utils.cpp ;;
    aipp_cpu) echo engine/tarvik/aipp_service/tk_aipp_service_cpu.cpp \
      engine/tarvik/aipp_service/tk_aipp_service_cpu_uint8.cpp engine/tarvik/aipp_service/cpu_resample.cpp ;;
    aipp_npu) echo engine/tarvik/aipp_service/tk_aipp_service_npu.cpp \
      engine/tarvik/aipp_service/tk_aipp_service_npu_bgr.cpp engine/tarvik/aipp_service/tk_aipp_service_npu_yuv.cpp ;;
    decoders) echo algorithm/face_utils/face_nn_decoders.cpp algorithm/face_utils/face_nn_common_utils.cpp ;;
    detectors) echo engine/tarvik/face_detection/face_detection_service.cpp \
      engine/tarvik/model_service/model_service.cpp ;;
    host_loop) echo engine/tarvik/face_detection/face_tracking_service.cpp \
      engine/tarvik/face_detection/ZuTracking/algo/cv_tracker.cpp \
      engine/tarvik/face_detection/face_detection_smooth.cpp engine/tarvik/face_smooth_service.cpp ;;
    yolox_config | yolox_context) echo engine/detection/object_detection/yolox_post_processor.cpp ;;
    *) echo "" ;;
  esac
}

out="$cov/tests/fuzz/coverage"
mkdir -p "$out"
printf "%-18s %-64s %8s %8s\n" target source lines cover
for bin in $(find "$cov/tests/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort); do
  name=$(basename "$bin"); name=${name#fuzz_}
  dirs=("$here/corpus/$name")
  if [ -n "$fuzz" ] && [ -d "$fuzz/tests/fuzz/work/$name/corpus" ]; then dirs+=("$fuzz/tests/fuzz/work/$name/corpus"); fi
  rm -f "$out/$name".*.profraw
  LLVM_PROFILE_FILE="$out/$name.%p.profraw" "$bin" -runs=0 "${dirs[@]}" >"$out/$name.log" 2>&1 || {
    echo "$name: an input of its corpus fails; see $out/$name.log" >&2
  }
  "$profdata" merge -sparse "$out/$name".*.profraw -o "$out/$name.profdata"
  wanted=$(sources "$name")
  [ -n "$wanted" ] || continue
  # The report names files as the compiler saw them; each wanted source is matched by its tail.
  "$llvmcov" report "$bin" -object "$cov/libtarvik.so" -object "$cov/libtarvik_platform.so" \
    -instr-profile="$out/$name.profdata" 2>/dev/null |
    awk -v t="$name" -v wanted="$wanted" '
      BEGIN { n = split(wanted, w, " ") }
      { for (i = 1; i <= n; ++i) if (length($1) >= length(w[i]) && substr($1, length($1) - length(w[i]) + 1) == w[i])
          printf "%-18s %-64s %8s %8s\n", t, w[i], $8, $10 }'
done
