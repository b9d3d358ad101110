#!/usr/bin/env bash
# Builds Kavrel with llama.cpp's Vulkan backend in its own directory (build-vulkan, or
# KAVREL_VULKAN_BUILD_DIR) and runs the tests that involve Vulkan on Mesa's software device
# (lavapipe): offload, fallback, the machine without a device, detection, and the
# llama.cpp integration tests. The everyday build (scripts/test.sh) leaves the backend out: its
# shaders alone would take CI past its time.
#   scripts/test_vulkan.sh            install packages, configure, build, test
#   scripts/test_vulkan.sh --no-deps  skip the package step
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KAVREL_VULKAN_BUILD_DIR:-$here/build-vulkan}"

[ "${1:-}" = "--no-deps" ] || "$here/scripts/setup.sh" --deps

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# shellcheck disable=SC2086
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  "${launcher[@]}" -DKAVREL_WITH_VULKAN=ON ${KAVREL_CMAKE_ARGS:-} >/dev/null
targets=(tagger_vulkan_software_device_test tagger_vulkan_failing_device_test tagger_vulkan_no_device_test
  tagger_llama_integration_test gpu_detection_test)
cmake --build "$build_dir" --target "${targets[@]}"
cd "$build_dir"
ctest --output-on-failure --timeout 900 -j2 -R '^(VulkanOffload|VulkanLoader|LlamaIntegration)\.'

# The same program on a machine without the Vulkan loader: the loader hidden in a mount
# namespace of the test's own (needs root; elsewhere this step says so and is left out).
loader="$( (ldconfig -p 2>/dev/null || true) | awk '$1 == "libvulkan.so.1" && !seen { print $NF; seen = 1 }')"
if [ -n "$loader" ] && unshare -m true 2>/dev/null; then
  unshare -m sh -c "mount --bind /dev/null '$(readlink -f "$loader")' && exec '$build_dir/tests/tagger_vulkan_no_device_test'"
else
  echo "test_vulkan.sh: run without a Vulkan loader left out (needs root for a mount namespace)"
fi
