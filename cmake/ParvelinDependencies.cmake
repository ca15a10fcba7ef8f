# Third-party packages, all from Debian (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS context)
pkg_check_modules(URING REQUIRED IMPORTED_TARGET liburing)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
if(PARVELIN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PARVELIN_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# The ROCm flavour: the HIP runtime, then the ROCm BLAS libraries the GLM-5.2 and DeepSeek-4
# prefill calls. Both libraries are looked for before any stops the configure, so that one
# message names everything that is missing.
if(PARVELIN_GPU STREQUAL "hip")
  find_package(hip REQUIRED)
  find_package(hipblas QUIET)
  find_package(hipblaslt QUIET)
  set(parvelin_missing_rocm)
  if(NOT hipblas_FOUND)
    list(APPEND parvelin_missing_rocm "hipBLAS (hipblas)")
  endif()
  if(NOT hipblaslt_FOUND)
    list(APPEND parvelin_missing_rocm "hipBLASLt (hipblaslt)")
  endif()
  if(parvelin_missing_rocm)
    list(JOIN parvelin_missing_rocm " and " parvelin_missing_text)
    message(FATAL_ERROR "PARVELIN_GPU=hip needs the ROCm libraries ${parvelin_missing_text}, "
      "which were not found. Install ROCm 6.2 or newer with them, or point CMAKE_PREFIX_PATH at "
      "the ROCm installation (for example -DCMAKE_PREFIX_PATH=/opt/rocm).")
  endif()
  # The .hip sources compile as HIP for the configured GPU.
  set(CMAKE_HIP_ARCHITECTURES ${PARVELIN_GPU_ARCH})
  enable_language(HIP)
endif()
