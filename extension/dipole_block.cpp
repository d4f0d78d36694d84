#include "dipole_block.h"

#include <cmath>

#include "kernel_isa.h"
#include "util.h"

namespace {

constexpr double PI = 3.141592653589793;
// Lanes of a block: one q-point each.
constexpr int64_t L = DIPOLE_BLOCK;
// G-vectors whose factors are formed together before the pair loop.
constexpr int64_t G_TILE = 16;
// Doubles ahead in a cell's tensors that the real-space sum asks the memory
// for: the next cache line.
constexpr int64_t PREFETCH_AHEAD = 8;
// Cells of the real-space sum whose phases (2 L doubles each) are used
// together: 4 kB, so that they stay in the first-level cache.
constexpr int64_t CELL_TILE = 32;
// Symmetric 3 x 3 tensors by their six distinct elements: 00 01 02 11 12 22.
constexpr int SYM[9] = {0, 1, 2, 1, 3, 4, 2, 4, 5};
// The q-gradient of the reciprocal sum, from 13 sums of factors instead of 18:
// dK_ab/dk_d = f'(x) k_a k_b dx_d + delta_ad f k_b + delta_bd f k_a, with
// dx_d = sum_e M_de k_e, M = eps' + eps'^T, so that
// sum_g w dK_ab/dk_d = sum_e M_de T_abe + delta_ad V_b + delta_bd V_a for the
// ten distinct elements of the symmetric T_abe = sum_g w f' k_a k_b k_e and
// the three of V_b = sum_g w f k_b. GRAD_FACTORS = 13: T in the order of
// TRIPLE (000 001 002 011 012 022 111 112 122 222), then V.
constexpr int GRAD_FACTORS = 13;
// TRIPLE_OF[ab][e]: the element of T for (a, b) (as SYM) and e.
constexpr int TRIPLE_OF[6][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5},
                                 {3, 6, 7}, {4, 7, 8}, {5, 8, 9}};

#define QUORVEL_INLINE inline __attribute__((always_inline))

// W lanes in one register. Four (AVX2): the reciprocal sum's accumulators of
// one atom pair (six elements, real and imaginary) fit the sixteen registers;
// eight with AVX-512.
template <int W>
struct Vec;
template <>
struct Vec<4> {
    typedef double d __attribute__((vector_size(32)));
    typedef long long i __attribute__((vector_size(32)));
    typedef unsigned long long u __attribute__((vector_size(32)));
};
template <>
struct Vec<8> {
    typedef double d __attribute__((vector_size(64)));
    typedef long long i __attribute__((vector_size(64)));
    typedef unsigned long long u __attribute__((vector_size(64)));
};
typedef Vec<4>::d v4;
#define LOADV(v, p) __builtin_memcpy(&(v), (p), sizeof(v))
#define STOREV(p, v) __builtin_memcpy((p), &(v), sizeof(v))
#define LOAD4(v, p) LOADV(v, p)
#define STORE4(p, v) STOREV(p, v)

// f = c exp(-x) / x lane by lane (vectors V, unsigned lanes VU), for
// |x| <= 700. exp(-x) = 2^n e^r with n the integer nearest -x / ln 2 and
// |r| <= ln(2) / 2, e^r by its Taylor series to r^13 (the remainder is below
// 2e-17 relative): within an ulp or two of the library's.
#define EXP_OVER_X(V, VU, f, x, c)                                                    \
    do {                                                                              \
        const V shift_ = V{} + 6755399441055744.0;                                    \
        const V y_ = -(x);                                                            \
        const V t_ = y_ * 1.4426950408889634 + shift_;                                \
        const V n_ = t_ - shift_;                                                     \
        const V r_ = (y_ - n_ * 6.93147180369123816490e-01) - n_ * 1.90821492927058770002e-10; \
        V p_ = r_ * (1.0 / 6227020800.0) + 1.0 / 479001600.0;                         \
        p_ = p_ * r_ + 1.0 / 39916800.0;                                              \
        p_ = p_ * r_ + 1.0 / 3628800.0;                                               \
        p_ = p_ * r_ + 1.0 / 362880.0;                                                \
        p_ = p_ * r_ + 1.0 / 40320.0;                                                 \
        p_ = p_ * r_ + 1.0 / 5040.0;                                                  \
        p_ = p_ * r_ + 1.0 / 720.0;                                                   \
        p_ = p_ * r_ + 1.0 / 120.0;                                                   \
        p_ = p_ * r_ + 1.0 / 24.0;                                                    \
        p_ = p_ * r_ + 1.0 / 6.0;                                                     \
        p_ = p_ * r_ + 0.5;                                                           \
        p_ = p_ * r_ + 1.0;                                                           \
        p_ = p_ * r_ + 1.0;                                                           \
        const VU bits_ = (VU)p_ + (((VU)t_ - (VU)shift_) << 52);                      \
        (f) = ((V)bits_) / (x) * (c);                                                 \
    } while (0)

// Where each piece of a block's scratch lives.
struct Layout {
    int64_t n_pairs;
    int64_t packed;     // 9 n_pairs
    double* real_re;    // [packed][L]: the scaled real-space sums
    double* real_im;
    double* rec_re;     // [n_pairs][6][L]: the reciprocal sums (symmetric in a, b)
    double* rec_im;
    double* cell_cos;   // [n_dcells][L]
    double* cell_sin;
    double* cell_tmp;   // 2 n_dcells + axis phases: one q-point's cell phases
    double* axis_re;    // [sum of the spans][L]: per-axis phases of the integer cells
    double* axis_im;
    double* q_cart;     // [3][L]
    double* skip_g0;    // [L]: 1 where entry 0 of the G-vectors is left out
    double* a_re;       // [N][L]: A_i = e^{-i theta_i}
    double* a_im;
    double* tile_k;     // [G_TILE][6][W]: P f(k) k_a k_b
    double* tile_re;    // [N][G_TILE][W]: t_i = A_i conj(B_gi)
    double* tile_im;
    // With gradients (else null):
    double* greal_re;   // [3][packed][L]: d/dq of the conjugated real-space sums
    double* greal_im;
    double* grec_re;    // [n_pairs][13][L]: sum_g t_i conj(t_j) D_f, the factors D below
    double* grec_im;
    double* tile_dk;    // [G_TILE][13][W]: D_f = P f'(x) k_a k_b k_e (a <= b <= e), P f k_b
    double* cell_r;     // [CELL_TILE][3][2][L]: r_cd sin phi_c, r_cd cos phi_c
    double* rho;        // [N][3]: Cartesian derivative of theta_i
    double* inv_recip;  // 9: the inverse of recip_vectors
};

int64_t axis_length(const AxisSteps* axes) {
    return axes == nullptr ? 0 : 2 * (static_cast<int64_t>(axes->span[0]) + axes->span[1] +
                                      axes->span[2]);
}

Layout layout(const DipoleTables& d, double* work) {
    Layout w;
    const int64_t n = d.n_atoms;
    w.n_pairs = n * (n + 1) / 2;
    w.packed = 9 * w.n_pairs;
    double* p = work;
    auto take = [&p](int64_t count) {
        double* piece = p;
        p += count;
        return piece;
    };
    w.real_re = take(w.packed * L);
    w.real_im = take(w.packed * L);
    w.rec_re = take(6 * w.n_pairs * L);
    w.rec_im = take(6 * w.n_pairs * L);
    w.cell_cos = take(d.n_dcells * L);
    w.cell_sin = take(d.n_dcells * L);
    w.cell_tmp = take(2 * d.n_dcells + axis_length(d.cell_axes));
    w.axis_re = take(axis_length(d.cell_axes) / 2 * L);
    w.axis_im = take(axis_length(d.cell_axes) / 2 * L);
    w.q_cart = take(3 * L);
    w.skip_g0 = take(L);
    w.a_re = take(n * L);
    w.a_im = take(n * L);
    w.tile_k = take(G_TILE * 6 * L);
    w.tile_re = take(G_TILE * n * L);
    w.tile_im = take(G_TILE * n * L);
    const bool g = d.want_grads;
    w.greal_re = g ? take(3 * w.packed * L) : nullptr;
    w.greal_im = g ? take(3 * w.packed * L) : nullptr;
    w.grec_re = g ? take(18 * w.n_pairs * L) : nullptr;
    w.grec_im = g ? take(18 * w.n_pairs * L) : nullptr;
    w.tile_dk = g ? take(G_TILE * 18 * L) : nullptr;
    w.cell_r = g ? take(CELL_TILE * 6 * L) : nullptr;
    w.rho = g ? take(3 * n) : nullptr;
    w.inv_recip = g ? take(9) : nullptr;
    return w;
}

// exp(2 pi i q v) for the integers v = lo ... lo + span - 1 into lane l of
// re/im ([v - lo][L]): from the integer nearest 0 outwards, each the previous
// times exp(+-2 pi i q), with a fresh sin/cos every 8 steps so that the
// rounding of the products stays at a few units of the last place.
void fill_axis_lane(double q, int32_t lo, int32_t span, int64_t l, double* re, double* im) {
    constexpr int32_t ANCHOR = 8;
    const int32_t hi = lo + span - 1;
    const int32_t v0 = lo > 0 ? lo : (hi < 0 ? hi : 0);
    double step_s;
    double step_c;
    sincos(q * 6.283185307179586, &step_s, &step_c);
    for (int dir = 1; dir >= -1; dir -= 2) {
        const double ss = dir * step_s;
        for (int32_t v = v0, t = 0; v >= lo && v <= hi; v += dir, ++t) {
            const int64_t e = static_cast<int64_t>(v - lo) * L + l;
            if (t % ANCHOR == 0) {
                if (v == 0) {
                    re[e] = 1.0;
                    im[e] = 0.0;
                } else {
                    sincos(q * static_cast<double>(v) * 6.283185307179586, &im[e], &re[e]);
                }
            } else {
                const int64_t prev = e - dir * L;
                re[e] = re[prev] * step_c - im[prev] * ss;
                im[e] = re[prev] * ss + im[prev] * step_c;
            }
        }
    }
}

// The cells' phases from the per-axis ones, four lanes per vector: the
// product of the three axes' phases of each cell.
QUORVEL_INLINE void cell_phases_from_axes(const DipoleTables& d, const Layout& w) {
    const AxisSteps& ax = *d.cell_axes;
    const int64_t base1 = ax.span[0];
    const int64_t base2 = base1 + ax.span[1];
    for (int64_t c = 0; c < d.n_dcells; ++c) {
        const int32_t* st = ax.steps + 3 * c;
        const int64_t e0 = static_cast<int64_t>(st[0]) * L;
        const int64_t e1 = (base1 + st[1]) * L;
        const int64_t e2 = (base2 + st[2]) * L;
        for (int64_t h = 0; h < L; h += 4) {
            v4 ar, ai, br, bi, cr, ci;
            LOAD4(ar, w.axis_re + e0 + h);
            LOAD4(ai, w.axis_im + e0 + h);
            LOAD4(br, w.axis_re + e1 + h);
            LOAD4(bi, w.axis_im + e1 + h);
            LOAD4(cr, w.axis_re + e2 + h);
            LOAD4(ci, w.axis_im + e2 + h);
            const v4 abr = ar * br - ai * bi;
            const v4 abi = ar * bi + ai * br;
            const v4 er = abr * cr - abi * ci;
            const v4 ei = abr * ci + abi * cr;
            STORE4(w.cell_cos + c * L + h, er);
            STORE4(w.cell_sin + c * L + h, ei);
        }
    }
}

// Per lane: the reduced q-point, its Cartesian vector, the Gamma test, the
// per-atom phases and the cells' phases (with integer cells, their per-axis
// phases). Lanes beyond the block repeat its last q-point.
void prepare_lanes(const DipoleTables& d, const Layout& w, const double* qpts, int64_t n_block) {
    const int64_t n = d.n_atoms;
    const double* r = d.recip_vectors;
    for (int64_t l = 0; l < L; ++l) {
        const double* q = qpts + 3 * (l < n_block ? l : n_block - 1);
        double q_red[3];
        for (int k = 0; k < 3; ++k) {
            q_red[k] = q[k] - std::round(q[k]);
        }
        w.skip_g0[l] = is_gamma(q_red) ? 1.0 : 0.0;
        for (int c = 0; c < 3; ++c) {
            w.q_cart[c * L + l] = q_red[0] * r[c] + q_red[1] * r[3 + c] + q_red[2] * r[6 + c];
        }
        for (int64_t i = 0; i < n; ++i) {
            const double* t = d.atom_r + 3 * i;
            const double theta = (q_red[0] * t[0] + q_red[1] * t[1] + q_red[2] * t[2]) * 6.283185307179586;
            double sn;
            double cs;
            sincos(theta, &sn, &cs);
            w.a_re[i * L + l] = cs;
            w.a_im[i * L + l] = -sn;
        }
        if (d.n_dcells > 0 && d.cell_axes != nullptr) {
            int64_t base = 0;
            for (int k = 0; k < 3; ++k) {
                fill_axis_lane(q_red[k], d.cell_axes->lo[k], d.cell_axes->span[k], l,
                               w.axis_re + base * L, w.axis_im + base * L);
                base += d.cell_axes->span[k];
            }
        } else if (d.n_dcells > 0) {
            fill_phase_table(q_red, d.n_dcells, d.cells, d.cell_axes,
                             w.cell_tmp + 2 * d.n_dcells, w.cell_tmp);
            for (int64_t c = 0; c < d.n_dcells; ++c) {
                w.cell_cos[c * L + l] = w.cell_tmp[2 * c];
                w.cell_sin[c * L + l] = w.cell_tmp[2 * c + 1];
            }
        }
    }
}

// real[k][l] = s sum_c H[c][k] e^{-i phi_cl}: KG tensor elements at a time
// against the eight lanes held in registers (vectors of W lanes), the cells in
// tiles whose phases stay in the first-level cache; each element of H is read
// once per block. Every lane sums its cells in ascending order.
template <int W, int KG>
QUORVEL_INLINE void real_space_sum(const DipoleTables& d, const Layout& w) {
    typedef typename Vec<W>::d V;
    constexpr int NV = static_cast<int>(L) / W;
    const int64_t packed = w.packed;
    const int64_t n_cells = d.n_dcells;
    for (int64_t k = 0; k < packed * L; ++k) {
        w.real_re[k] = 0.0;
        w.real_im[k] = 0.0;
    }
    if (n_cells <= 0) {
        return;
    }
    const double* cs = w.cell_cos;
    const double* sn = w.cell_sin;
    for (int64_t c0 = 0; c0 < n_cells; c0 += CELL_TILE) {
        const int64_t c1 = n_cells - c0 < CELL_TILE ? n_cells : c0 + CELL_TILE;
        int64_t k = 0;
        for (; k + KG <= packed; k += KG) {
            V re[KG][NV];
            V im[KG][NV];
            for (int g = 0; g < KG; ++g) {
                for (int v = 0; v < NV; ++v) {
                    LOADV(re[g][v], w.real_re + (k + g) * L + v * W);
                    LOADV(im[g][v], w.real_im + (k + g) * L + v * W);
                }
            }
            const double* h = d.H_ab + c0 * packed + k;
            for (int64_t c = c0; c < c1; ++c, h += packed) {
                // Each cell's tensors are read a line at a time, one line per
                // sweep of the tile: ask for the cell's next line now.
                __builtin_prefetch(h + PREFETCH_AHEAD);
                V cc[NV];
                V ss[NV];
                for (int v = 0; v < NV; ++v) {
                    LOADV(cc[v], cs + c * L + v * W);
                    LOADV(ss[v], sn + c * L + v * W);
                }
                for (int g = 0; g < KG; ++g) {
                    const double hg = h[g];
                    for (int v = 0; v < NV; ++v) {
                        re[g][v] -= hg * cc[v];
                        im[g][v] += hg * ss[v];
                    }
                }
            }
            for (int g = 0; g < KG; ++g) {
                for (int v = 0; v < NV; ++v) {
                    STOREV(w.real_re + (k + g) * L + v * W, re[g][v]);
                    STOREV(w.real_im + (k + g) * L + v * W, im[g][v]);
                }
            }
        }
        for (; k < packed; ++k) {
            V re[NV];
            V im[NV];
            for (int v = 0; v < NV; ++v) {
                LOADV(re[v], w.real_re + k * L + v * W);
                LOADV(im[v], w.real_im + k * L + v * W);
            }
            const double* h = d.H_ab + c0 * packed + k;
            for (int64_t c = c0; c < c1; ++c, h += packed) {
                const double hg = h[0];
                for (int v = 0; v < NV; ++v) {
                    V cc;
                    V ss;
                    LOADV(cc, cs + c * L + v * W);
                    LOADV(ss, sn + c * L + v * W);
                    re[v] -= hg * cc;
                    im[v] += hg * ss;
                }
            }
            for (int v = 0; v < NV; ++v) {
                STOREV(w.real_re + k * L + v * W, re[v]);
                STOREV(w.real_im + k * L + v * W, im[v]);
            }
        }
    }
    const double scale = std::pow(d.lambda, 3) / std::sqrt(det_array(d.dielectric));
    for (int64_t k = 0; k < packed * L; ++k) {
        w.real_re[k] *= scale;
        w.real_im[k] *= scale;
    }
}

// greal[d][k][l] = s sum_c H[c][k] r_cd (sin phi_cl, -cos phi_cl), the
// q-gradient of the conjugated real-space sums (r_c the Cartesian cell
// vector, 2 pi inv(recip) R_c): one tensor element at a time, the cells in
// the tiles of the value sums.
template <int W>
QUORVEL_INLINE void real_space_grad(const DipoleTables& d, const Layout& w) {
    typedef typename Vec<W>::d V;
    constexpr int NV = static_cast<int>(L) / W;
    const int64_t packed = w.packed;
    const int64_t n_cells = d.n_dcells;
    for (int64_t k = 0; k < 3 * packed * L; ++k) {
        w.greal_re[k] = 0.0;
        w.greal_im[k] = 0.0;
    }
    if (n_cells <= 0) {
        return;
    }
    const double* inv = w.inv_recip;
    for (int64_t c0 = 0; c0 < n_cells; c0 += CELL_TILE) {
        const int64_t c1 = n_cells - c0 < CELL_TILE ? n_cells : c0 + CELL_TILE;
        for (int64_t c = c0; c < c1; ++c) {
            const double* cell = d.cells + 3 * c;
            for (int dd = 0; dd < 3; ++dd) {
                const double r = 6.283185307179586 * (inv[3 * dd] * cell[0] +
                                                      inv[3 * dd + 1] * cell[1] +
                                                      inv[3 * dd + 2] * cell[2]);
                double* rs = w.cell_r + ((c - c0) * 3 + dd) * 2 * L;
                for (int64_t l = 0; l < L; ++l) {
                    rs[l] = r * w.cell_sin[c * L + l];
                    rs[L + l] = r * w.cell_cos[c * L + l];
                }
            }
        }
        for (int64_t k = 0; k < packed; ++k) {
            V gre[3][NV];
            V gim[3][NV];
            for (int dd = 0; dd < 3; ++dd) {
                for (int v = 0; v < NV; ++v) {
                    LOADV(gre[dd][v], w.greal_re + (dd * packed + k) * L + v * W);
                    LOADV(gim[dd][v], w.greal_im + (dd * packed + k) * L + v * W);
                }
            }
            const double* h = d.H_ab + c0 * packed + k;
            for (int64_t c = c0; c < c1; ++c, h += packed) {
                const double hk = h[0];
                const double* rs = w.cell_r + (c - c0) * 6 * L;
                for (int dd = 0; dd < 3; ++dd) {
                    for (int v = 0; v < NV; ++v) {
                        V sv, cv;
                        LOADV(sv, rs + 2 * dd * L + v * W);
                        LOADV(cv, rs + (2 * dd + 1) * L + v * W);
                        gre[dd][v] += hk * sv;
                        gim[dd][v] -= hk * cv;
                    }
                }
            }
            for (int dd = 0; dd < 3; ++dd) {
                for (int v = 0; v < NV; ++v) {
                    STOREV(w.greal_re + (dd * packed + k) * L + v * W, gre[dd][v]);
                    STOREV(w.greal_im + (dd * packed + k) * L + v * W, gim[dd][v]);
                }
            }
        }
    }
    const double scale = std::pow(d.lambda, 3) / std::sqrt(det_array(d.dielectric));
    for (int64_t k = 0; k < 3 * packed * L; ++k) {
        w.greal_re[k] *= scale;
        w.greal_im[k] *= scale;
    }
}

// acc[ab] += sum over the tile's gn G-vectors of t_i conj(t_j) k[g][ab], for
// one atom pair (i, j) and the W lanes the accumulators point at (L apart);
// the NF factors of G-vector g start at ktab + g * kstride, W apart.
template <int W, int NF = 6>
QUORVEL_INLINE void accumulate_pair_tile(const Layout& w, int64_t i, int64_t j, int64_t gn,
                                         const double* ktab, int64_t kstride, double* acc_re,
                                         double* acc_im) {
    typedef typename Vec<W>::d V;
    V are[NF], aim[NF];
    for (int ab = 0; ab < NF; ++ab) {
        LOADV(are[ab], acc_re + ab * L);
        LOADV(aim[ab], acc_im + ab * L);
    }
    for (int64_t gg = 0; gg < gn; ++gg) {
        V ti_re, ti_im, tj_re, tj_im;
        LOADV(ti_re, w.tile_re + (i * G_TILE + gg) * W);
        LOADV(ti_im, w.tile_im + (i * G_TILE + gg) * W);
        LOADV(tj_re, w.tile_re + (j * G_TILE + gg) * W);
        LOADV(tj_im, w.tile_im + (j * G_TILE + gg) * W);
        const V w_re = ti_re * tj_re + ti_im * tj_im;
        const V w_im = ti_im * tj_re - ti_re * tj_im;
        const double* kt = ktab + gg * kstride;
        for (int ab = 0; ab < NF; ++ab) {
            V kv;
            LOADV(kv, kt + W * ab);
            are[ab] += w_re * kv;
            aim[ab] += w_im * kv;
        }
    }
    for (int ab = 0; ab < NF; ++ab) {
        STOREV(acc_re + ab * L, are[ab]);
        STOREV(acc_im + ab * L, aim[ab]);
    }
}

// The reciprocal sum of the W lanes from `lane0`:
// rec[p][ab] = sum_g P f(k) k_a k_b t_i conj(t_j), k = q + G_g, for the
// pairs p = (i, j >= i), G-vectors in tiles whose factors are formed first.
template <int W>
QUORVEL_INLINE void reciprocal_sum(const DipoleTables& d, const Layout& w, int64_t lane0) {
    typedef typename Vec<W>::d V;
    typedef typename Vec<W>::i VI;
    typedef typename Vec<W>::u VU;
    const int64_t n = d.n_atoms;
    const double lambda2 = d.lambda * d.lambda;
    double eps_s[9];
    for (int k = 0; k < 9; ++k) {
        eps_s[k] = d.dielectric[k] / (lambda2 * 4.0);
    }
    // eps' on the six distinct products k_a k_b, the off-diagonal pairs summed
    const double eps_sym[6] = {eps_s[0], eps_s[1] + eps_s[3], eps_s[2] + eps_s[6],
                               eps_s[4], eps_s[5] + eps_s[7], eps_s[8]};
    const double prefactor = PI / (std::fabs(cell_volume(d.cell_vectors)) * lambda2);
    V qc0, qc1, qc2;
    LOADV(qc0, w.q_cart + lane0);
    LOADV(qc1, w.q_cart + L + lane0);
    LOADV(qc2, w.q_cart + 2 * L + lane0);
    // All ones in the lanes that keep the G = 0 term, zero where it is left out.
    V skip_g0;
    LOADV(skip_g0, w.skip_g0 + lane0);
    const VI skip = skip_g0 == 0.0;
    for (int64_t p = 0; p < 6 * w.n_pairs; ++p) {
        for (int64_t l = 0; l < W; ++l) {
            w.rec_re[p * L + lane0 + l] = 0.0;
            w.rec_im[p * L + lane0 + l] = 0.0;
        }
    }
    for (int64_t p = 0; d.want_grads && p < GRAD_FACTORS * w.n_pairs; ++p) {
        for (int64_t l = 0; l < W; ++l) {
            w.grec_re[p * L + lane0 + l] = 0.0;
            w.grec_im[p * L + lane0 + l] = 0.0;
        }
    }
    for (int64_t g0 = 0; g0 < d.n_gvecs; g0 += G_TILE) {
        const int64_t gn = d.n_gvecs - g0 < G_TILE ? d.n_gvecs - g0 : G_TILE;
        for (int64_t gg = 0; gg < gn; ++gg) {
            const int64_t g = g0 + gg;
            const double* gv = d.gvecs_cart + 3 * g;
            const V k0 = qc0 + gv[0];
            const V k1 = qc1 + gv[1];
            const V k2 = qc2 + gv[2];
            // k_a k_b for 00 01 02 11 12 22; x = k.eps'.k from them
            const V kk[6] = {k0 * k0, k0 * k1, k0 * k2, k1 * k1, k1 * k2, k2 * k2};
            V x = eps_sym[0] * kk[0];
            for (int ab = 1; ab < 6; ++ab) {
                x += eps_sym[ab] * kk[ab];
            }
            V f;
            EXP_OVER_X(V, VU, f, x, prefactor);
            const VI in_range = (x <= 700.0) & (x >= -700.0);  // false for NaN
            bool all_in = true;
            for (int l = 0; l < W; ++l) {
                all_in = all_in && in_range[l] != 0;
            }
            if (!all_in) {
                // Far out of range (or not finite): the library's exp, lane by lane.
                double xs[W];
                double fs[W];
                STOREV(xs, x);
                STOREV(fs, f);
                for (int l = 0; l < W; ++l) {
                    if (!(std::fabs(xs[l]) <= 700.0)) {
                        fs[l] = prefactor * (std::exp(-xs[l]) / xs[l]);
                    }
                }
                LOADV(f, fs);
            }
            if (d.want_grads) {
                // f' = df/dx = -f (1 + 1/x); the factors of T and V (see GRAD_FACTORS)
                V fp = -f * (1.0 + 1.0 / x);
                if (g == 0) {
                    fp = (V)((VI)fp & skip);
                }
                const V fm = g == 0 ? (V)((VI)f & skip) : f;
                const V kv[3] = {k0, k1, k2};
                double* dt = w.tile_dk + gg * GRAD_FACTORS * W;
                // T's elements as k_a k_b (an element of kk) times k_e
                constexpr int TA[10] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 2};
                constexpr int TB[10] = {0, 0, 0, 1, 1, 2, 1, 1, 2, 2};
                constexpr int TE[10] = {0, 1, 2, 1, 2, 2, 1, 2, 2, 2};
                for (int t = 0; t < 10; ++t) {
                    const V v = kk[SYM[3 * TA[t] + TB[t]]] * (kv[TE[t]] * fp);
                    STOREV(dt + t * W, v);
                }
                for (int b = 0; b < 3; ++b) {
                    const V v = kv[b] * fm;
                    STOREV(dt + (10 + b) * W, v);
                }
            }
            if (g == 0) {
                f = (V)((VI)f & skip);
            }
            double* kt = w.tile_k + gg * 6 * W;
            for (int ab = 0; ab < 6; ++ab) {
                const V kf = kk[ab] * f;
                STOREV(kt + W * ab, kf);
            }
            const double* bg = d.gvec_phases + 2 * g * n;
            double* tr = w.tile_re + gg * W;
            double* ti = w.tile_im + gg * W;
            for (int64_t i = 0; i < n; ++i) {
                V ar, ai;
                LOADV(ar, w.a_re + i * L + lane0);
                LOADV(ai, w.a_im + i * L + lane0);
                const double br = bg[2 * i];
                const double bi = bg[2 * i + 1];
                const V t_re = ar * br + ai * bi;
                const V t_im = ai * br - ar * bi;
                STOREV(tr + i * G_TILE * W, t_re);
                STOREV(ti + i * G_TILE * W, t_im);
            }
        }
        int64_t p = 0;
        for (int64_t i = 0; i < n; ++i) {
            for (int64_t j = i; j < n; ++j, ++p) {
                accumulate_pair_tile<W>(w, i, j, gn, w.tile_k, 6 * W,
                                        w.rec_re + p * 6 * L + lane0,
                                        w.rec_im + p * 6 * L + lane0);
            }
        }
        if (!d.want_grads) {
            continue;
        }
        p = 0;
        for (int64_t i = 0; i < n; ++i) {
            for (int64_t j = i; j < n; ++j, ++p) {
                // the 13 factors in three passes whose sums fit the registers
                const int64_t at = p * GRAD_FACTORS * L + lane0;
                constexpr int64_t S = GRAD_FACTORS * W;
                accumulate_pair_tile<W, 5>(w, i, j, gn, w.tile_dk, S, w.grec_re + at,
                                           w.grec_im + at);
                accumulate_pair_tile<W, 4>(w, i, j, gn, w.tile_dk + 5 * W, S,
                                           w.grec_re + at + 5 * L, w.grec_im + at + 5 * L);
                accumulate_pair_tile<W, 4>(w, i, j, gn, w.tile_dk + 9 * W, S,
                                           w.grec_re + at + 9 * L, w.grec_im + at + 9 * L);
            }
        }
    }
}

template <int W, int KG>
QUORVEL_INLINE void block_sums_body(const DipoleTables& d, const Layout& w, int64_t n_block) {
    if (d.n_dcells > 0 && d.cell_axes != nullptr) {
        cell_phases_from_axes(d, w);
    }
    real_space_sum<W, KG>(d, w);
    if (d.want_grads) {
        real_space_grad<W>(d, w);
    }
    for (int64_t lane0 = 0; lane0 < n_block; lane0 += W) {
        reciprocal_sum<W>(d, w, lane0);
    }
}

// The same sums compiled for three instruction sets: eight lanes per
// register with AVX-512, four with AVX2 and (as pairs) with plain x86-64.
__attribute__((target("avx512f,avx512dq,avx2,fma"))) void block_sums_avx512(
    const DipoleTables& d, const Layout& w, int64_t n_block) {
    block_sums_body<8, 8>(d, w, n_block);
}

__attribute__((target("avx2,fma"))) void block_sums_avx2(const DipoleTables& d, const Layout& w,
                                                         int64_t n_block) {
    block_sums_body<4, 2>(d, w, n_block);
}

void block_sums_generic(const DipoleTables& d, const Layout& w, int64_t n_block) {
    block_sums_body<4, 2>(d, w, n_block);
}

using SumsFn = void (*)(const DipoleTables&, const Layout&, int64_t);

SumsFn pick_sums() {
    switch (kernel_isa()) {
        case KernelIsa::avx512:
            return block_sums_avx512;
        case KernelIsa::avx2:
            return block_sums_avx2;
        case KernelIsa::generic:
            break;
    }
    return block_sums_generic;
}

}  // namespace

int64_t dipole_block_work_length(const DipoleTables& d) {
    const int64_t n = d.n_atoms;
    const int64_t n_pairs = n * (n + 1) / 2;
    const int64_t grads = d.want_grads ? 6 * 9 * n_pairs * L + 36 * n_pairs * L +
                                             G_TILE * 18 * L + CELL_TILE * 6 * L + 3 * n + 9
                                       : 0;
    return 2 * 9 * n_pairs * L + 2 * 6 * n_pairs * L + 2 * d.n_dcells * L +
           2 * d.n_dcells + axis_length(d.cell_axes) * (1 + L) + 4 * L + 2 * n * L + G_TILE * 6 * L +
           2 * G_TILE * n * L + grads;
}

void dipole_block_sums(const DipoleTables& d, const double* qpts, int64_t n_block,
                       double* work) {
    if (d.n_atoms <= 0 || n_block <= 0) {
        return;
    }
    const Layout w = layout(d, work);
    prepare_lanes(d, w, qpts, n_block);
    if (d.want_grads) {
        // Cartesian derivative of a fractional phase 2 pi q.n is 2 pi inv(recip) n.
        double* inv = w.inv_recip;
        invert_3x3(d.recip_vectors, inv);
        for (int64_t i = 0; i < d.n_atoms; ++i) {
            const double* r = d.atom_r + 3 * i;
            for (int dd = 0; dd < 3; ++dd) {
                w.rho[3 * i + dd] = 6.283185307179586 * (inv[3 * dd] * r[0] +
                                                         inv[3 * dd + 1] * r[1] +
                                                         inv[3 * dd + 2] * r[2]);
            }
        }
    }
    static const SumsFn chosen = pick_sums();
    chosen(d, w, n_block);
}

void dipole_block_add(const DipoleTables& d, const double* work, int64_t lane, double* mat,
                      double* grad) {
    const int64_t n = d.n_atoms;
    if (n <= 0) {
        return;
    }
    const Layout w = layout(d, const_cast<double*>(work));
    const int64_t n3 = 3 * n;
    // M = eps' + eps'^T, eps' = eps / (4 lambda^2): dx/dk = M k
    double mm[9];
    const double lambda2 = d.lambda * d.lambda;
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            mm[3 * a + b] = d.dielectric[3 * a + b] / (lambda2 * 4.0) +
                            d.dielectric[3 * b + a] / (lambda2 * 4.0);
        }
    }
    int64_t p = 0;
    for (int64_t i = 0; i < n; ++i) {
        const double* zi = d.born + 9 * i;
        for (int64_t j = i; j < n; ++j, ++p) {
            double block[18];
            for (int ab = 0; ab < 9; ++ab) {
                const int64_t rk = (9 * p + ab) * L + lane;
                const int64_t ck = (6 * p + SYM[ab]) * L + lane;
                block[2 * ab] = w.real_re[rk] + w.rec_re[ck];
                block[2 * ab + 1] = w.real_im[rk] + w.rec_im[ck];
            }
            double tb[18];
            born_transform(zi, d.born + 9 * j, block, 6, 2, tb);
            if (i == j) {
                const double* q0 = d.dipole_q0 + 18 * i;
                for (int k = 0; k < 18; ++k) {
                    tb[k] -= q0[k];
                }
            }
            const int64_t e0 = 3 * i * n3 + 3 * j;
            for (int a = 0; a < 3; ++a) {
                double* row = mat + 2 * (e0 + a * n3);
                for (int b = 0; b < 6; ++b) {
                    row[b] += tb[6 * a + b];
                }
            }
            if (!d.want_grads) {
                continue;
            }
            // d/dq of the conjugated block: the real-space part, i (rho_i -
            // rho_j) conj(R) from the reciprocal sums R themselves, and conj of
            // the sums of dK; then the Born charges, into both triangles.
            const double* tr = w.grec_re + p * GRAD_FACTORS * L + lane;
            const double* ti = w.grec_im + p * GRAD_FACTORS * L + lane;
            for (int dd = 0; dd < 3; ++dd) {
                const double drho = w.rho[3 * i + dd] - w.rho[3 * j + dd];
                double gb[18];
                for (int a = 0; a < 3; ++a) {
                    for (int b = 0; b < 3; ++b) {
                        const int ab = 3 * a + b;
                        // sum_g w dK_ab/dk_d from T and V (see GRAD_FACTORS)
                        double sr = 0.0;
                        double si = 0.0;
                        for (int e = 0; e < 3; ++e) {
                            const int64_t t = TRIPLE_OF[SYM[ab]][e] * L;
                            sr += mm[3 * dd + e] * tr[t];
                            si += mm[3 * dd + e] * ti[t];
                        }
                        if (a == dd) {
                            sr += tr[(10 + b) * L];
                            si += ti[(10 + b) * L];
                        }
                        if (b == dd) {
                            sr += tr[(10 + a) * L];
                            si += ti[(10 + a) * L];
                        }
                        const int64_t rk = ((dd * w.packed) + 9 * p + ab) * L + lane;
                        const int64_t vk = (6 * p + SYM[ab]) * L + lane;
                        gb[2 * ab] = w.greal_re[rk] + drho * w.rec_im[vk] + sr;
                        gb[2 * ab + 1] = w.greal_im[rk] + drho * w.rec_re[vk] - si;
                    }
                }
                double tg[18];
                born_transform(zi, d.born + 9 * j, gb, 6, 2, tg);
                add_block_and_mirror(tg, n3, i, j, 6, 2 * dd, grad);
            }
        }
    }
}
