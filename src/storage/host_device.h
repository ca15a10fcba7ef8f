// Marks small inline functions that GPU kernels share with host code. Headers using it hold only
// constexpr/inline functions over plain integers and floats, so they compile unchanged as host
// C++, as emulated-device C++ and as HIP device code.
#pragma once

#if defined(__HIP__) || defined(__CUDACC__)
#define PARVELIN_HOST_DEVICE __host__ __device__
#else
#define PARVELIN_HOST_DEVICE
#endif
