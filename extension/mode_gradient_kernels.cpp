#include "mode_gradient_kernels.h"

#include "kernel_isa.h"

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

// The products (G_d B)[r][m] over the columns k0 ... k1 - 1 only, for the
// three rows r = row0 ... row0 + 2, the components d0 ... d0 + ND - 1 and
// the NV vectors of modes from m0, real parts into cr and imaginary parts
// into ci. The 2 * 3 * ND * NV partial sums stay in registers over the
// whole column range.
template <class V, int NV, int ND>
QUORVEL_INLINE void atom_product(int64_t n, int64_t ld, const double* grad, int64_t row0, int d0,
                                 int64_t k0, int64_t k1, const double* bre, const double* bim,
                                 int64_t m0, V (&cr)[3][ND][NV], V (&ci)[3][ND][NV]) {
    constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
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
}

// Adds conj(B[r]) (G_d B)[r] over the three rows r = row0 ... row0 + 2 to the
// accumulators y (real and imaginary planes of the components d0 ... d0 +
// ND - 1, ld modes each) for the NV vectors of modes from m0, with the
// product summed over the columns k0 ... k1 - 1 only.
template <class V, int NV, int ND>
QUORVEL_INLINE void atom_strip(int64_t n, int64_t ld, const double* grad, int64_t row0, int d0,
                               int64_t k0, int64_t k1, const double* bre, const double* bim,
                               int64_t m0, double* y) {
    constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
    V cr[3][ND][NV];
    V ci[3][ND][NV];
    atom_product<V, NV, ND>(n, ld, grad, row0, d0, k0, k1, bre, bim, m0, cr, ci);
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

// The columns first ... first + k - 1 of G_d B, the whole matrix, from the
// planes that expectations_body left in work: cols[(l n + r) k + j] for
// component l / 2, real (l even) or imaginary part, row r, mode first + j.
template <class V, int NV, int ND>
QUORVEL_INLINE void columns_body(int64_t n, const double* grad, int64_t first, int64_t k,
                                 const double* work, double* cols) {
    constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
    constexpr int64_t STRIP = static_cast<int64_t>(W) * NV;
    const int64_t ld = padded(n);
    const double* bre = work;
    const double* bim = work + n * ld;
    const int64_t end = first + k;
    for (int64_t row0 = 0; row0 < n; row0 += 3) {
        for (int d0 = 0; d0 < 3; d0 += ND) {
            for (int64_t m0 = first / STRIP * STRIP; m0 < end; m0 += STRIP) {
                V cr[3][ND][NV];
                V ci[3][ND][NV];
                atom_product<V, NV, ND>(n, ld, grad, row0, d0, 0, n, bre, bim, m0, cr, ci);
                for (int a = 0; a < 3; ++a) {
                    for (int d = 0; d < ND; ++d) {
                        for (int v = 0; v < NV; ++v) {
                            double tr[W];
                            double ti[W];
                            store(tr, cr[a][d][v]);
                            store(ti, ci[a][d][v]);
                            for (int lane = 0; lane < W; ++lane) {
                                const int64_t m = m0 + v * W + lane;
                                if (m < first || m >= end) {
                                    continue;
                                }
                                const int64_t l = 2 * (d0 + d);
                                cols[(l * n + row0 + a) * k + m - first] = tr[lane];
                                cols[((l + 1) * n + row0 + a) * k + m - first] = ti[lane];
                            }
                        }
                    }
                }
            }
        }
    }
}

// One strip of modes from m0 for the atom of rows row0 ... row0 + 2: with a
// mirrored gradient its diagonal block into full and the blocks right of it
// into upper, else the whole row into full.
template <class V, int NV, int ND>
QUORVEL_INLINE void modes_strip(int64_t n, int64_t ld, const double* grad, int64_t row0, int d0,
                                const double* bre, const double* bim, int64_t m0, double* full,
                                double* upper, bool mirror) {
    if (mirror) {
        atom_strip<V, NV, ND>(n, ld, grad, row0, d0, row0, row0 + 3, bre, bim, m0, full);
        if (row0 + 3 < n) {
            atom_strip<V, NV, ND>(n, ld, grad, row0, d0, row0 + 3, n, bre, bim, m0, upper);
        }
    } else {
        atom_strip<V, NV, ND>(n, ld, grad, row0, d0, 0, n, bre, bim, m0, full);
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
    constexpr int64_t W = static_cast<int64_t>(sizeof(V) / sizeof(double));
    for (int64_t row0 = 0; row0 < n; row0 += 3) {
        for (int d0 = 0; d0 < 3; d0 += ND) {
            for (int64_t m0 = 0; m0 < n; m0 += STRIP) {
                // The last strip one vector wide when its modes fit one (the
                // same arithmetic per lane, fewer padding columns).
                if (NV > 1 && n - m0 <= W) {
                    modes_strip<V, 1, ND>(n, ld, grad, row0, d0, bre, bim, m0, full, upper,
                                          mirror);
                } else {
                    modes_strip<V, NV, ND>(n, ld, grad, row0, d0, bre, bim, m0, full, upper,
                                           mirror);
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

using ExpectationsFn = void (*)(int64_t, const double*, const double*, double*, double*, bool);
using ColumnsFn = void (*)(int64_t, const double*, int64_t, int64_t, const double*, double*);

struct Kernels {
    ExpectationsFn expectations;
    ColumnsFn columns;
};

// The kernels compiled for three instruction sets.
#define QUORVEL_KERNEL_BUILD(NAME, TARGET, V, NV, ND)                                           \
    TARGET void NAME##_expectations(int64_t n, const double* evecs, const double* grad,         \
                                    double* val, double* work, bool mirror) {                   \
        expectations_body<V, NV, ND>(n, evecs, grad, val, work, mirror);                       \
    }                                                                                          \
    TARGET void NAME##_columns(int64_t n, const double* grad, int64_t first, int64_t k,         \
                               const double* work, double* cols) {                              \
        columns_body<V, NV, ND>(n, grad, first, k, work, cols);                                \
    }

QUORVEL_KERNEL_BUILD(avx512, __attribute__((target("avx512f,fma"))), V8, 1, 3)
QUORVEL_KERNEL_BUILD(avx2, __attribute__((target("avx2,fma"))), V4, 2, 1)
QUORVEL_KERNEL_BUILD(generic, , V2, 2, 1)
#undef QUORVEL_KERNEL_BUILD

Kernels pick_kernels() {
    switch (kernel_isa()) {
        case KernelIsa::avx512:
            return {avx512_expectations, avx512_columns};
        case KernelIsa::avx2:
            return {avx2_expectations, avx2_columns};
        case KernelIsa::generic:
            break;
    }
    return {generic_expectations, generic_columns};
}

const Kernels& kernels() {
    static const Kernels chosen = pick_kernels();
    return chosen;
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
    kernels().expectations(order, evecs, grad, val, work, lower_blocks_mirror_upper(order, grad));
}

void gradient_columns(int64_t order, const double* grad, int64_t first, int64_t k,
                      const double* work, double* cols) {
    if (order <= 0 || k <= 0) {
        return;
    }
    kernels().columns(order, grad, first, k, work, cols);
}
