#include "mode_gradient_kernels.h"

#include <cstdlib>
#include <cstring>

#define QUORVEL_INLINE inline __attribute__((always_inline))

namespace {

// The eigenvectors' planes have their rows (one per component, the modes
// along the row) padded with zeros to a multiple of this many columns, the
// widest strip of modes any of the compiled loops takes at a time.
constexpr int64_t PAD = 8;

int64_t padded(int64_t n) { return (n + PAD - 1) / PAD * PAD; }

// Vectors of doubles, loaded and stored unaligned.
typedef double V8 __attribute__((vector_size(64)));
typedef double V4 __attribute__((vector_size(32)));
typedef double V2 __attribute__((vector_size(16)));

template <class V>
QUORVEL_INLINE void load(V& v, const double* p) {
    __builtin_memcpy(&v, p, sizeof(V));
}

template <class V>
QUORVEL_INLINE void store(double* p, const V& v) {
    __builtin_memcpy(p, &v, sizeof(V));
}

// Adds conj(B[r]) (G_d B)[r] over the three rows r = row0 ... row0 + 2 to the
// accumulators y (real and imaginary planes of the components d0 ... d0 +
// ND - 1, ld modes each) for the NV vectors of modes from m0, with the
// product summed over the columns k0 ... k1 - 1 only. The 2 * 3 * ND * NV
// partial sums stay in registers over the whole column range.
template <class V, int NV, int ND>
QUORVEL_INLINE void atom_strip(int64_t n, int64_t ld, const double* grad, int64_t row0, int d0,
                               int64_t k0, int64_t k1, const double* bre, const double* bim,
                               int64_t m0, double* y) {
    constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
    V cr[3][ND][NV];
    V ci[3][ND][NV];
    for (int a = 0; a < 3; ++a) {
        for (int d = 0; d < ND; ++d) {
            for (int v = 0; v < NV; ++v) {
                cr[a][d][v] = V{};
                ci[a][d][v] = V{};
            }
        }
    }
    const double* g0 = grad + 6 * (row0 * n + k0) + 2 * d0;
    const int64_t row_step = 6 * n;
    for (int64_t k = k0; k < k1; ++k, g0 += 6) {
        V br[NV];
        V bi[NV];
        for (int v = 0; v < NV; ++v) {
            load(br[v], bre + k * ld + m0 + v * W);
            load(bi[v], bim + k * ld + m0 + v * W);
        }
        for (int a = 0; a < 3; ++a) {
            const double* g = g0 + a * row_step;
            for (int d = 0; d < ND; ++d) {
                const double gr = g[2 * d];
                const double gi = g[2 * d + 1];
                for (int v = 0; v < NV; ++v) {
                    // one fused multiply-add each
                    cr[a][d][v] += gr * br[v];
                    cr[a][d][v] -= gi * bi[v];
                    ci[a][d][v] += gr * bi[v];
                    ci[a][d][v] += gi * br[v];
                }
            }
        }
    }
    for (int d = 0; d < ND; ++d) {
        for (int v = 0; v < NV; ++v) {
            double* yr = y + 2 * (d0 + d) * ld + m0 + v * W;
            double* yi = yr + ld;
            V sr;
            V si;
            load(sr, yr);
            load(si, yi);
            for (int a = 0; a < 3; ++a) {
                V er;
                V ei;
                load(er, bre + (row0 + a) * ld + m0 + v * W);
                load(ei, bim + (row0 + a) * ld + m0 + v * W);
                sr += er * cr[a][d][v];
                sr += ei * ci[a][d][v];
                si += er * ci[a][d][v];
                si -= ei * cr[a][d][v];
            }
            store(yr, sr);
            store(yi, si);
        }
    }
}

template <class V, int NV, int ND>
QUORVEL_INLINE void expectations_body(int64_t n, const double* evecs, const double* grad,
                                      double* val, double* work, bool mirror) {
    constexpr int64_t STRIP = static_cast<int64_t>(sizeof(V) / sizeof(double)) * NV;
    static_assert(PAD % STRIP == 0, "strips tile the padded rows");
    const int64_t ld = padded(n);
    // B[c][m] = e_m[c]: the eigenvector rows transposed into two planes.
    double* bre = work;
    double* bim = work + n * ld;
    // Accumulators: the diagonal blocks (or the whole matrix), then the upper
    // block triangle; each six planes of ld (x, y, z; real, imaginary).
    double* full = bim + n * ld;
    double* upper = full + 6 * ld;
    for (int64_t c = 0; c < n; ++c) {
        for (int64_t m = n; m < ld; ++m) {
            bre[c * ld + m] = 0.0;
            bim[c * ld + m] = 0.0;
        }
    }
    for (int64_t m = 0; m < n; ++m) {
        const double* e = evecs + 2 * m * n;
        for (int64_t c = 0; c < n; ++c) {
            bre[c * ld + m] = e[2 * c];
            bim[c * ld + m] = e[2 * c + 1];
        }
    }
    for (int64_t k = 0; k < 12 * ld; ++k) {
        full[k] = 0.0;
    }
    for (int64_t row0 = 0; row0 < n; row0 += 3) {
        for (int d0 = 0; d0 < 3; d0 += ND) {
            for (int64_t m0 = 0; m0 < ld; m0 += STRIP) {
                if (mirror) {
                    atom_strip<V, NV, ND>(n, ld, grad, row0, d0, row0, row0 + 3, bre, bim, m0,
                                          full);
                    atom_strip<V, NV, ND>(n, ld, grad, row0, d0, row0 + 3, n, bre, bim, m0,
                                          upper);
                } else {
                    atom_strip<V, NV, ND>(n, ld, grad, row0, d0, 0, n, bre, bim, m0, full);
                }
            }
        }
    }
    // The lower block triangle contributes the conjugate of the upper one.
    for (int d = 0; d < 3; ++d) {
        const double* fr = full + 2 * d * ld;
        const double* fi = fr + ld;
        const double* ur = upper + 2 * d * ld;
        double* vr = val + 2 * d * n;
        double* vi = vr + n;
        for (int64_t m = 0; m < n; ++m) {
            vr[m] = mirror ? fr[m] + 2.0 * ur[m] : fr[m];
            vi[m] = fi[m];
        }
    }
}

__attribute__((target("avx512f,fma"))) void expectations_avx512(int64_t n, const double* evecs,
                                                                 const double* grad, double* val,
                                                                 double* work, bool mirror) {
    expectations_body<V8, 1, 3>(n, evecs, grad, val, work, mirror);
}

__attribute__((target("avx2,fma"))) void expectations_avx2(int64_t n, const double* evecs,
                                                           const double* grad, double* val,
                                                           double* work, bool mirror) {
    expectations_body<V4, 2, 1>(n, evecs, grad, val, work, mirror);
}

void expectations_generic(int64_t n, const double* evecs, const double* grad, double* val,
                          double* work, bool mirror) {
    expectations_body<V2, 2, 1>(n, evecs, grad, val, work, mirror);
}

using ExpectationsFn = void (*)(int64_t, const double*, const double*, double*, double*, bool);

// The widest build the processor runs. QUORVEL_MODE_GRADIENT_ISA=avx2 or
// =generic in the environment caps the choice (so that the narrower builds
// can be tested on any machine); it never picks a build the processor lacks.
ExpectationsFn pick_expectations() {
    __builtin_cpu_init();
    const char* cap = std::getenv("QUORVEL_MODE_GRADIENT_ISA");
    const bool generic_only = cap != nullptr && std::strcmp(cap, "generic") == 0;
    const bool avx2_max = generic_only || (cap != nullptr && std::strcmp(cap, "avx2") == 0);
    if (!avx2_max && __builtin_cpu_supports("avx512f")) {
        return expectations_avx512;
    }
    if (!generic_only && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return expectations_avx2;
    }
    return expectations_generic;
}

}  // namespace

int64_t gradient_expectation_work_length(int64_t order) {
    if (order <= 0) {
        return 0;
    }
    return 2 * order * padded(order) + 12 * padded(order);
}

bool lower_blocks_mirror_upper(int64_t order, const double* grad) {
    for (int64_t r = 3; r < order; ++r) {
        const int64_t first_of_atom = r - r % 3;
        for (int64_t c = 0; c < first_of_atom; ++c) {
            const double* lower = grad + 6 * (r * order + c);
            const double* upper = grad + 6 * (c * order + r);
            for (int d = 0; d < 3; ++d) {
                if (!(lower[2 * d] == upper[2 * d] && lower[2 * d + 1] == -upper[2 * d + 1])) {
                    return false;
                }
            }
        }
    }
    return true;
}

void gradient_expectations(int64_t order, const double* evecs, const double* grad, double* val,
                           double* work) {
    if (order <= 0) {
        return;
    }
    static const ExpectationsFn chosen = pick_expectations();
    chosen(order, evecs, grad, val, work, lower_blocks_mirror_upper(order, grad));
}
