#include "dyn_mat.h"

#include <cmath>
#include <cstdio>

#include "eigen_solver.h"
#include "kernel_isa.h"
#include "mode_gradient_kernels.h"
#include "util.h"

namespace {

constexpr double TWO_PI = 6.283185307179586;
constexpr double PI = 3.141592653589793;
constexpr double FOUR_PI = 12.566370614359172;

// acc -= h * e^{-i phi} element by element: re -= h cos, im += h sin.
__attribute__((target_clones("avx2", "default")))
void subtract_scaled_pair(int64_t n, const double* __restrict h, double cs, double sn,
                          double* __restrict acc_re, double* __restrict acc_im) {
    for (int64_t k = 0; k < n; ++k) {
        acc_re[k] -= h[k] * cs;
        acc_im[k] += h[k] * sn;
    }
}

}  // namespace

// t = za * m * zb^T for a complex 3 x 3 block m whose elements lie `stride`
// doubles apart along a row and `row` doubles apart between rows (real part
// first, imaginary part next). za and zb are real.
void born_transform(const double* za, const double* zb, const double* m, int64_t row,
                    int64_t stride, double* t) {
    double mz[18];  // m * zb^T
    for (int c = 0; c < 3; ++c) {
        for (int b = 0; b < 3; ++b) {
            double re = 0.0;
            double im = 0.0;
            for (int d = 0; d < 3; ++d) {
                const double* e = m + c * row + d * stride;
                re += e[0] * zb[3 * b + d];
                im += e[1] * zb[3 * b + d];
            }
            mz[2 * (3 * c + b)] = re;
            mz[2 * (3 * c + b) + 1] = im;
        }
    }
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            double re = 0.0;
            double im = 0.0;
            for (int c = 0; c < 3; ++c) {
                re += za[3 * a + c] * mz[2 * (3 * c + b)];
                im += za[3 * a + c] * mz[2 * (3 * c + b) + 1];
            }
            t[2 * (3 * a + b)] = re;
            t[2 * (3 * a + b) + 1] = im;
        }
    }
}

namespace {

// cos and sin of 2 pi q.R for image k of a pair, R = cell origin + image
// origin: from the call's phase table (shared: the image entries' rows of it)
// when there is one, else evaluated here.
inline __attribute__((always_inline)) void image_phase(const double* q, const int32_t* origin,
                                                       const int32_t* image_origins,
                                                       const int32_t* images,
                                                       const int32_t* shared,
                                                       const double* phases, int32_t k,
                                                       double* cs, double* sn) {
    if (shared != nullptr) {
        *cs = phases[2 * static_cast<int64_t>(shared[k])];
        *sn = phases[2 * static_cast<int64_t>(shared[k]) + 1];
        return;
    }
    const int32_t* image = image_origins + 3 * static_cast<int64_t>(images[k]);
    const double r0 = static_cast<double>(static_cast<int64_t>(origin[0]) + image[0]);
    const double r1 = static_cast<double>(static_cast<int64_t>(origin[1]) + image[1]);
    const double r2 = static_cast<double>(static_cast<int64_t>(origin[2]) + image[2]);
    const double phi = TWO_PI * ((q[0] * r0 + q[1] * r1) + q[2] * r2);
    sincos(phi, sn, cs);
}

// Cells whose image sums are formed together, before they are applied to the
// block's elements: 4 kB of sums, which stay in the first-level cache.
constexpr int64_t CELL_CHUNK = 64;

// Vectors of doubles for the three builds, loaded and stored unaligned.
typedef double V8 __attribute__((vector_size(64)));
typedef double V4 __attribute__((vector_size(32)));
typedef double V2 __attribute__((vector_size(16)));

// The interpolation with its q-gradient. For each upper block (i, j >= i)
// the image sums of a chunk of cells are formed first (the phase and its
// three gradient components, eight doubles per cell), then applied to the
// block a row at a time: the row's three elements (matrix value and
// gradient, eight doubles each, NV vectors V at a time) are summed in
// registers over the chunk, 3 NV of them. Each element is stored once, its
// conjugate transpose into the mirrored lower block of the gradient. The sums
// run in the order of the plain interpolation (images, then cells in
// ascending order, each element from zero, a product and a sum each), so the
// matrix is bit for bit the one formed without gradients, in every build.
// With a phase table (TABLE) the loops call nothing.
template <class V, int NV, bool TABLE>
inline __attribute__((always_inline)) void interpolate_with_gradient_body(
    const double* q, int64_t n_atoms, int64_t n_cells, int64_t max_images,
    const int32_t* n_sc_images, const int32_t* sc_image_i, const int32_t* cell_origins,
    const int32_t* image_origins, const double* fc_mats, const double* image_vecs_cart,
    double* dyn_mat, double* dyn_mat_grad, const int32_t* phase_index, const double* phases) {
    constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
    static_assert(8 % (W * NV) == 0, "passes tile the eight doubles of an element");
    const int64_t n3 = 3 * n_atoms;
    const int64_t len = 2 * n3 * n3;
    for (int64_t k = 0; k < len; ++k) {
        dyn_mat[k] = 0.0;
    }
    const int64_t fc_stride = n3 * n3;
    double sums[8 * CELL_CHUNK];
    for (int64_t i = 0; i < n_atoms; ++i) {
        for (int64_t j = i; j < n_atoms; ++j) {
            // acc[8 (3a + b) + l]: component l of element (a, b) of the block
            double acc[72];
            for (double& e : acc) {
                e = 0.0;
            }
            for (int64_t c0 = 0; c0 < n_cells; c0 += CELL_CHUNK) {
                const int64_t nc = n_cells - c0 < CELL_CHUNK ? n_cells - c0 : CELL_CHUNK;
                for (int64_t cc = 0; cc < nc; ++cc) {
                    const int64_t c = c0 + cc;
                    const int64_t pair = (c * n_atoms + i) * n_atoms + j;
                    const int32_t n = n_sc_images[pair];
                    const int32_t* images = sc_image_i + pair * max_images;
                    const int32_t* origin = cell_origins + 3 * c;
                    const double* vecs = image_vecs_cart + 3 * pair * max_images;
                    const int32_t* shared = TABLE ? phase_index + pair * max_images : nullptr;
                    double s_re = 0.0;
                    double s_im = 0.0;
                    double g[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
                    for (int32_t k = 0; k < n; ++k) {
                        double sn;
                        double cs;
                        image_phase(q, origin, image_origins, images, TABLE ? shared : nullptr,
                                    phases, k, &cs, &sn);
                        s_re += cs;
                        s_im -= sn;
                        const double* v = vecs + 3 * k;
                        for (int d = 0; d < 3; ++d) {
                            g[2 * d] += -sn * v[d];
                            g[2 * d + 1] += cs * v[d];
                        }
                    }
                    double* s = sums + 8 * cc;
                    s[0] = s_re;
                    s[1] = s_im;
                    for (int l = 0; l < 6; ++l) {
                        s[2 + l] = g[l];
                    }
                }
                const double* fc0 = fc_mats + c0 * fc_stride + 3 * i * n3 + 3 * j;
                for (int a = 0; a < 3; ++a) {
                    for (int l0 = 0; l0 < 8; l0 += W * NV) {
                        V r[3][NV];
                        for (int b = 0; b < 3; ++b) {
                            for (int v = 0; v < NV; ++v) {
                                __builtin_memcpy(&r[b][v], acc + 8 * (3 * a + b) + l0 + v * W,
                                                 sizeof(V));
                            }
                        }
                        const double* fc = fc0 + a * n3;
                        const double* s = sums + l0;
                        for (int64_t cc = 0; cc < nc; ++cc, fc += fc_stride, s += 8) {
                            V sv[NV];
                            for (int v = 0; v < NV; ++v) {
                                __builtin_memcpy(&sv[v], s + v * W, sizeof(V));
                            }
                            for (int b = 0; b < 3; ++b) {
                                const double f = fc[b];
                                for (int v = 0; v < NV; ++v) {
                                    r[b][v] += f * sv[v];
                                }
                            }
                        }
                        for (int b = 0; b < 3; ++b) {
                            for (int v = 0; v < NV; ++v) {
                                __builtin_memcpy(acc + 8 * (3 * a + b) + l0 + v * W, &r[b][v],
                                                 sizeof(V));
                            }
                        }
                    }
                }
            }
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) {
                    const double* e = acc + 8 * (3 * a + b);
                    const int64_t up = (3 * i + a) * n3 + 3 * j + b;
                    dyn_mat[2 * up] = e[0];
                    dyn_mat[2 * up + 1] = e[1];
                    double* gu = dyn_mat_grad + 6 * up;
                    for (int l = 0; l < 6; ++l) {
                        gu[l] = e[2 + l];
                    }
                    if (j > i) {
                        double* gl = dyn_mat_grad + 6 * ((3 * j + b) * n3 + 3 * i + a);
                        for (int d = 0; d < 3; ++d) {
                            gl[2 * d] = e[2 + 2 * d];
                            gl[2 * d + 1] = -e[3 + 2 * d];
                        }
                    }
                }
            }
        }
    }
}

// The interpolation with gradients compiled for the three builds: one
// register of eight doubles per element with AVX-512, two of four with AVX2,
// pairs of two in plain x86-64 (six accumulators each time).
#define QUORVEL_INTERPOLATION_BUILD(NAME, TARGET, V, NV)                                       \
    TARGET void NAME(const double* q, int64_t n_atoms, int64_t n_cells, int64_t max_images,    \
                     const int32_t* n_sc_images, const int32_t* sc_image_i,                    \
                     const int32_t* cell_origins, const int32_t* image_origins,                \
                     const double* fc_mats, const double* image_vecs_cart, double* dyn_mat,    \
                     double* dyn_mat_grad, const int32_t* phase_index, const double* phases) { \
        if (phase_index != nullptr) {                                                          \
            interpolate_with_gradient_body<V, NV, true>(                                       \
                q, n_atoms, n_cells, max_images, n_sc_images, sc_image_i, cell_origins,        \
                image_origins, fc_mats, image_vecs_cart, dyn_mat, dyn_mat_grad, phase_index,   \
                phases);                                                                       \
        } else {                                                                               \
            interpolate_with_gradient_body<V, NV, false>(                                      \
                q, n_atoms, n_cells, max_images, n_sc_images, sc_image_i, cell_origins,        \
                image_origins, fc_mats, image_vecs_cart, dyn_mat, dyn_mat_grad, nullptr,       \
                nullptr);                                                                      \
        }                                                                                      \
    }

QUORVEL_INTERPOLATION_BUILD(interpolate_with_gradient_avx512,
                            __attribute__((target("avx512f"))), V8, 1)
QUORVEL_INTERPOLATION_BUILD(interpolate_with_gradient_avx2, __attribute__((target("avx2"))), V4,
                            2)
QUORVEL_INTERPOLATION_BUILD(interpolate_with_gradient_generic, , V2, 2)
#undef QUORVEL_INTERPOLATION_BUILD

using InterpolationFn = void (*)(const double*, int64_t, int64_t, int64_t, const int32_t*,
                                 const int32_t*, const int32_t*, const int32_t*, const double*,
                                 const double*, double*, double*, const int32_t*, const double*);

InterpolationFn pick_interpolation() {
    switch (kernel_isa()) {
        case KernelIsa::avx512:
            return interpolate_with_gradient_avx512;
        case KernelIsa::avx2:
            return interpolate_with_gradient_avx2;
        case KernelIsa::generic:
            break;
    }
    return interpolate_with_gradient_generic;
}

}  // namespace

void calculate_dyn_mat_at_q(const double* q, int64_t n_atoms, int64_t n_cells,
                            int64_t max_images, const int32_t* n_sc_images,
                            const int32_t* sc_image_i, const int32_t* cell_origins,
                            const int32_t* image_origins, const double* fc_mats,
                            const double* image_vecs_cart, int want_grads, double* dyn_mat,
                            double* dyn_mat_grad, const int32_t* phase_index,
                            const double* phases) {
    if (want_grads) {
        static const InterpolationFn interpolate_with_gradient = pick_interpolation();
        interpolate_with_gradient(q, n_atoms, n_cells, max_images, n_sc_images, sc_image_i,
                                  cell_origins, image_origins, fc_mats, image_vecs_cart, dyn_mat,
                                  dyn_mat_grad, phase_index, phases);
        return;
    }
    const int64_t n3 = 3 * n_atoms;
    const int64_t len = 2 * n3 * n3;
    for (int64_t k = 0; k < len; ++k) {
        dyn_mat[k] = 0.0;
    }
    if (n_atoms < 1) {
        return;
    }
    const int64_t fc_stride = n3 * n3;
    for (int64_t i = 0; i < n_atoms && n_cells >= 1; ++i) {
        for (int64_t j = i; j < n_atoms; ++j) {
            for (int64_t c = 0; c < n_cells; ++c) {
                const int64_t pair = (c * n_atoms + i) * n_atoms + j;
                const int32_t n = n_sc_images[pair];
                const int32_t* images = sc_image_i + pair * max_images;
                const int32_t* origin = cell_origins + 3 * c;
                double s_re = 0.0;
                double s_im = 0.0;
                const int32_t* shared = phase_index != nullptr ? phase_index + pair * max_images
                                                               : nullptr;
                for (int32_t k = 0; k < n; ++k) {
                    double sn;
                    double cs;
                    image_phase(q, origin, image_origins, images, shared, phases, k, &cs, &sn);
                    s_re += cs;
                    s_im -= sn;
                }
                const double* fc = fc_mats + c * fc_stride + 3 * i * n3 + 3 * j;
                for (int a = 0; a < 3; ++a) {
                    for (int b = 0; b < 3; ++b) {
                        const double f = fc[a * n3 + b];
                        const int64_t e = (3 * i + a) * n3 + 3 * j + b;
                        dyn_mat[2 * e] += f * s_re;
                        dyn_mat[2 * e + 1] += f * s_im;
                    }
                }
            }
        }
    }
}

namespace {

// exp(2 pi i q v) for the span integers v = lo ... lo + span - 1 into out
// (cos, sin pairs): from the integer nearest 0 outwards, each the previous
// times exp(+-2 pi i q), with a fresh sin/cos every 8 steps so that the
// rounding of the products stays at a few units of the last place.
void fill_axis_phases(double q, int32_t lo, int32_t span, double* out) {
    constexpr int32_t ANCHOR = 8;
    const int32_t hi = lo + span - 1;
    const int32_t v0 = lo > 0 ? lo : (hi < 0 ? hi : 0);
    double step_s;
    double step_c;
    sincos(q * TWO_PI, &step_s, &step_c);
    for (int dir = 1; dir >= -1; dir -= 2) {
        const double ss = dir * step_s;
        for (int32_t v = v0, t = 0; v >= lo && v <= hi; v += dir, ++t) {
            double* e = out + 2 * static_cast<int64_t>(v - lo);
            if (t % ANCHOR == 0) {
                if (v == 0) {
                    e[0] = 1.0;
                    e[1] = 0.0;
                } else {
                    sincos(q * static_cast<double>(v) * TWO_PI, &e[1], &e[0]);
                }
            } else {
                const double* prev = e - 2 * dir;
                e[0] = prev[0] * step_c - prev[1] * ss;
                e[1] = prev[0] * ss + prev[1] * step_c;
            }
        }
    }
}

}  // namespace

void fill_phase_table(const double* q, int64_t n, const double* vectors, const AxisSteps* axes,
                      double* axis_work, double* phases) {
    if (axes != nullptr) {
        double* axis[3];
        double* base = axis_work;
        for (int k = 0; k < 3; ++k) {
            axis[k] = base;
            fill_axis_phases(q[k], axes->lo[k], axes->span[k], base);
            base += 2 * axes->span[k];
        }
        for (int64_t u = 0; u < n; ++u) {
            const int32_t* st = axes->steps + 3 * u;
            double e01[2];
            cmult(axis[0] + 2 * st[0], axis[1] + 2 * st[1], e01);
            cmult(e01, axis[2] + 2 * st[2], phases + 2 * u);
        }
        return;
    }
    const double q0 = q[0];
    const double q1 = q[1];
    const double q2 = q[2];
    for (int64_t u = 0; u < n; ++u) {
        const double* r = vectors + 3 * u;
        const double phi = TWO_PI * ((q0 * r[0] + q1 * r[1]) + q2 * r[2]);
        sincos(phi, &phases[2 * u + 1], &phases[2 * u]);
    }
}

namespace {

// The summed blocks (i, j >= i) of one q-point's dipole correction before the
// Born charges, in the packed order of H_ab, real and imaginary parts apart so
// that the sums run over contiguous memory; with gradients, the q-gradient of
// the conjugated sums in the dynamical-matrix layout (54 N^2 doubles).
struct PairSums {
    int64_t n_atoms;
    int64_t packed;
    double* re;
    double* im;
    double* grad;  // null without gradients
};

// Real-space sum: sums -= s H_c e^{-i phi_c} over the cells, phi_c = 2 pi q.R_c;
// the tensors are read in one forward pass. cell_phases holds 2 n_dcells
// doubles and then the per-axis scratch of fill_phase_table.
void dipole_real_space_sum(const double* q_red, const double* H_ab, const double* cells,
                           int64_t n_dcells, const AxisSteps* cell_axes, double scale,
                           const double* inv_recip, double* cell_phases, const PairSums& s) {
    if (n_dcells <= 0) {
        return;
    }
    const int64_t n_atoms = s.n_atoms;
    const int64_t n3 = 3 * n_atoms;
    fill_phase_table(q_red, n_dcells, cells, cell_axes, cell_phases + 2 * n_dcells, cell_phases);
    for (int64_t c = 0; c < n_dcells; ++c) {
        const double* cell = cells + 3 * c;
        const double* __restrict h = H_ab + c * s.packed;
        const double cs = cell_phases[2 * c];
        const double sn = cell_phases[2 * c + 1];
        subtract_scaled_pair(s.packed, h, cs, sn, s.re, s.im);
        if (s.grad == nullptr) {
            continue;
        }
        double g_re[3];
        double g_im[3];
        for (int d = 0; d < 3; ++d) {
            const double r = TWO_PI * (inv_recip[3 * d] * cell[0] + inv_recip[3 * d + 1] * cell[1] +
                                       inv_recip[3 * d + 2] * cell[2]);
            // d/dq of conj(-s H e^{-i phi}) = s r (sin phi - i cos phi) H
            g_re[d] = scale * r * sn;
            g_im[d] = -scale * r * cs;
        }
        int64_t p = 0;
        for (int64_t i = 0; i < n_atoms; ++i) {
            for (int64_t j = i; j < n_atoms; ++j, ++p) {
                const int64_t e0 = 3 * i * n3 + 3 * j;
                for (int a = 0; a < 3; ++a) {
                    for (int b = 0; b < 3; ++b) {
                        const double hv = h[9 * p + 3 * a + b];
                        double* ge = s.grad + 6 * (e0 + a * n3 + b);
                        for (int d = 0; d < 3; ++d) {
                            ge[2 * d] += g_re[d] * hv;
                            ge[2 * d + 1] += g_im[d] * hv;
                        }
                    }
                }
            }
        }
    }
    // Scale what the sum filled.
    multiply_array(s.packed, s.re, scale);
    multiply_array(s.packed, s.im, scale);
}

// Reciprocal sum: sums += P f(k) k k^T t_i conj(t_j) over the G-vectors from
// g_start, k = q + G, f = exp(-x) / x, x = k.eps.k / (4 lambda^2),
// t_i = A_i conj(B_gi), A_i = e^{-i theta_i}. work holds 7N doubles.
void dipole_reciprocal_sum(const double* q_red, int64_t g_start, const double* cell_vectors,
                           const double* recip_vectors, const double* atom_r, double lambda,
                           const double* dielectric, const double* gvec_phases,
                           const double* gvecs_cart, int64_t n_gvecs, const double* inv_recip,
                           double* work, const PairSums& s) {
    const int64_t n_atoms = s.n_atoms;
    const int64_t n3 = 3 * n_atoms;
    const bool want_grads = s.grad != nullptr;
    double* phases = work;             // A_i, N complex
    double* t = work + 2 * n_atoms;    // t_j, N complex
    double* rho = work + 4 * n_atoms;  // Cartesian derivative of theta_i, N x 3
    const double lambda2 = lambda * lambda;
    double eps_s[9];
    for (int k = 0; k < 9; ++k) {
        eps_s[k] = dielectric[k] / (lambda2 * 4.0);
    }
    double q_cart[3];
    for (int c = 0; c < 3; ++c) {
        q_cart[c] = q_red[0] * recip_vectors[c] + q_red[1] * recip_vectors[3 + c] +
                    q_red[2] * recip_vectors[6 + c];
    }
    for (int64_t i = 0; i < n_atoms; ++i) {
        const double* r = atom_r + 3 * i;
        const double theta = (q_red[0] * r[0] + q_red[1] * r[1] + q_red[2] * r[2]) * TWO_PI;
        double sn;
        double cs;
        sincos(theta, &sn, &cs);
        phases[2 * i] = cs;
        phases[2 * i + 1] = -sn;
        if (want_grads) {
            for (int d = 0; d < 3; ++d) {
                rho[3 * i + d] = TWO_PI * (inv_recip[3 * d] * r[0] + inv_recip[3 * d + 1] * r[1] +
                                           inv_recip[3 * d + 2] * r[2]);
            }
        }
    }
    // The magnitude of the volume: a left-handed cell describes the same crystal.
    const double prefactor = PI / (std::fabs(cell_volume(cell_vectors)) * lambda2);

    for (int64_t g = g_start; g < n_gvecs; ++g) {
        const double* gv = gvecs_cart + 3 * g;
        const double k[3] = {q_cart[0] + gv[0], q_cart[1] + gv[1], q_cart[2] + gv[2]};
        double kk[9];
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                kk[3 * a + b] = k[a] * k[b];
            }
        }
        double x = 0.0;
        for (int ab = 0; ab < 9; ++ab) {
            x += eps_s[ab] * kk[ab];
        }
        const double f = std::exp(-x) / x;
        double kmat[9];
        for (int ab = 0; ab < 9; ++ab) {
            kmat[ab] = kk[ab] * f;
        }
        const double* bg = gvec_phases + 2 * g * n_atoms;
        for (int64_t j = 0; j < n_atoms; ++j) {
            cmult_conj(phases + 2 * j, bg + 2 * j, t + 2 * j);
        }
        int64_t p = 0;
        for (int64_t i = 0; i < n_atoms; ++i) {
            for (int64_t j = i; j < n_atoms; ++j, ++p) {
                double w[2];
                cmult_conj(t + 2 * i, t + 2 * j, w);
                const double pw_re = prefactor * w[0];
                const double pw_im = prefactor * w[1];
                double* __restrict b_re = s.re + 9 * p;
                double* __restrict b_im = s.im + 9 * p;
                for (int ab = 0; ab < 9; ++ab) {
                    b_re[ab] += pw_re * kmat[ab];
                    b_im[ab] += pw_im * kmat[ab];
                }
            }
        }
        if (!want_grads) {
            continue;
        }
        double dk[27];  // dK_ab / dk_d at [d][a][b]
        const double fp = -f * (1.0 + 1.0 / x);
        for (int d = 0; d < 3; ++d) {
            double dx = 0.0;
            for (int b = 0; b < 3; ++b) {
                dx += (eps_s[3 * d + b] + eps_s[3 * b + d]) * k[b];
            }
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) {
                    double v = kk[3 * a + b] * fp * dx;
                    if (a == d) v += k[b] * f;
                    if (b == d) v += k[a] * f;
                    dk[9 * d + 3 * a + b] = v;
                }
            }
        }
        for (int64_t i = 0; i < n_atoms; ++i) {
            for (int64_t j = i; j < n_atoms; ++j) {
                double w[2];
                cmult_conj(t + 2 * i, t + 2 * j, w);
                // d/dq of P conj(w) K = P [i (rho_i - rho_j) conj(w) K + conj(w) dK]
                const double cw_re = prefactor * w[0];
                const double cw_im = -prefactor * w[1];
                const int64_t e0 = 3 * i * n3 + 3 * j;
                for (int d = 0; d < 3; ++d) {
                    const double drho = rho[3 * i + d] - rho[3 * j + d];
                    for (int a = 0; a < 3; ++a) {
                        for (int b = 0; b < 3; ++b) {
                            const double kv = kmat[3 * a + b];
                            const double dv = dk[9 * d + 3 * a + b];
                            double* ge = s.grad + 6 * (e0 + a * n3 + b) + 2 * d;
                            ge[0] += -drho * cw_im * kv + cw_re * dv;
                            ge[1] += drho * cw_re * kv + cw_im * dv;
                        }
                    }
                }
            }
        }
    }
}

// Born charges on each summed block, T = Z_i M Z_j^T, written to the upper
// blocks of out, then the q = 0 term subtracted from the diagonal blocks; with
// gradients, the transformed gradient added to grad_out in both triangles.
void dipole_born_step(const double* born, const double* dipole_q0, const PairSums& s,
                      double* out, double* grad_out) {
    const int64_t n_atoms = s.n_atoms;
    const int64_t n3 = 3 * n_atoms;
    int64_t p = 0;
    for (int64_t i = 0; i < n_atoms; ++i) {
        const double* zi = born + 9 * i;
        for (int64_t j = i; j < n_atoms; ++j, ++p) {
            const double* zj = born + 9 * j;
            const int64_t e0 = 3 * i * n3 + 3 * j;
            double block[18];
            for (int ab = 0; ab < 9; ++ab) {
                block[2 * ab] = s.re[9 * p + ab];
                block[2 * ab + 1] = s.im[9 * p + ab];
            }
            double tb[18];
            born_transform(zi, zj, block, 6, 2, tb);
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) {
                    double* e = out + 2 * (e0 + a * n3 + b);
                    e[0] = tb[2 * (3 * a + b)];
                    e[1] = tb[2 * (3 * a + b) + 1];
                }
            }
            if (s.grad == nullptr) {
                continue;
            }
            for (int d = 0; d < 3; ++d) {
                born_transform(zi, zj, s.grad + 6 * e0 + 2 * d, 6 * n3, 6, tb);
                add_block_and_mirror(tb, n3, i, j, 6, 2 * d, grad_out);
            }
        }
        const double* q0 = dipole_q0 + 18 * i;
        const int64_t e0 = 3 * i * n3 + 3 * i;
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                double* e = out + 2 * (e0 + a * n3 + b);
                e[0] -= q0[2 * (3 * a + b)];
                e[1] -= q0[2 * (3 * a + b) + 1];
            }
        }
    }
}

}  // namespace

// The per-q-point path (the pipeline's with _dipole_kernel = "per_qpoint"):
// the two Ewald sums over the packed blocks, then the Born charges. The
// blocked path (dipole_block.h, the default) gives the same to rounding.
void calculate_dipole_correction(const double* q, int64_t n_atoms, const double* cell_vectors,
                                 const double* recip_vectors, const double* atom_r,
                                 const double* born, double lambda, const double* dielectric,
                                 const double* H_ab, const double* cells, int64_t n_dcells,
                                 const double* gvec_phases, const double* gvecs_cart,
                                 int64_t n_gvecs, const double* dipole_q0, double* out,
                                 double* phase_work, double* grad_out, double* grad_work,
                                 const AxisSteps* cell_axes) {
    const int64_t n3 = 3 * n_atoms;
    const int64_t len = 2 * n3 * n3;
    const bool want_grads = grad_out != nullptr;

    // Only q reduced into [-1/2, 1/2] enters; halfway cases round away from zero.
    double q_red[3];
    for (int k = 0; k < 3; ++k) {
        q_red[k] = q[k] - std::round(q[k]);
    }
    // The G = 0 entry has a zero denominator at Gamma and is left out there.
    const int64_t g_start = is_gamma(q_red) ? 1 : 0;

    for (int64_t k = 0; k < len; ++k) {
        out[k] = 0.0;
    }
    if (n_atoms <= 0) {
        return;
    }
    const int64_t packed = 9 * (n_atoms * (n_atoms + 1) / 2);
    const PairSums sums{n_atoms, packed, phase_work + 8 * n_atoms,
                        phase_work + 8 * n_atoms + packed, want_grads ? grad_work : nullptr};
    for (int64_t k = 0; k < packed; ++k) {
        sums.re[k] = 0.0;
        sums.im[k] = 0.0;
    }
    if (want_grads) {
        for (int64_t k = 0; k < 3 * len; ++k) {
            grad_work[k] = 0.0;
        }
    }
    // Cartesian derivative of a fractional phase 2 pi q.n is 2 pi inv(recip) n.
    double inv_recip[9] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    if (want_grads) {
        invert_3x3(recip_vectors, inv_recip);
    }
    const double scale = std::pow(lambda, 3) / std::sqrt(det_array(dielectric));
    dipole_real_space_sum(q_red, H_ab, cells, n_dcells, cell_axes, scale, inv_recip,
                          sums.im + packed, sums);
    dipole_reciprocal_sum(q_red, g_start, cell_vectors, recip_vectors, atom_r, lambda, dielectric,
                          gvec_phases, gvecs_cart, n_gvecs, inv_recip, phase_work, sums);
    dipole_born_step(born, dipole_q0, sums, out, grad_out);
}

void calculate_gamma_correction(const double* direction, int64_t n_atoms,
                                const double* cell_vectors, const double* recip_vectors,
                                const double* born, const double* dielectric, double* out,
                                double* scratch) {
    const int64_t n3 = 3 * n_atoms;
    const int64_t len = 2 * n3 * n3;
    for (int64_t k = 0; k < len; ++k) {
        out[k] = 0.0;
    }
    double qc[3];
    for (int c = 0; c < 3; ++c) {
        double sum = 0.0;
        for (int k = 0; k < 3; ++k) {
            sum += direction[k] * recip_vectors[3 * k + c];
        }
        qc[c] = sum;
    }
    // Only a direction of no length has no splitting; any integer multiple of
    // a reciprocal vector is a perfectly good direction.
    const double length2 = qc[0] * qc[0] + qc[1] * qc[1] + qc[2] * qc[2];
    if (!(length2 > 0.0) || !std::isfinite(length2)) {
        return;
    }
    double s = 0.0;
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            s += (dielectric[3 * a + b] * qc[a]) * qc[b];
        }
    }
    const double volume = std::fabs(cell_volume(cell_vectors));
    const double p = FOUR_PI / (volume * s);
    for (int64_t i = 0; i < n_atoms; ++i) {
        for (int a = 0; a < 3; ++a) {
            double sum = 0.0;
            for (int b = 0; b < 3; ++b) {
                sum += born[9 * i + 3 * a + b] * qc[b];
            }
            scratch[3 * i + a] = sum;
        }
    }
    for (int64_t i = 0; i < n_atoms; ++i) {
        for (int64_t j = i; j < n_atoms; ++j) {
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) {
                    const int64_t e = (3 * i + a) * n3 + 3 * j + b;
                    out[2 * e] = (scratch[3 * i + a] * p) * scratch[3 * j + b];
                }
            }
        }
    }
}

void mass_weight_dyn_mat(const double* mass_weights, int64_t n_atoms, int width, double* buf) {
    const int64_t n_elems = 9 * n_atoms * n_atoms;
    if (n_elems <= 0 || width <= 0) {
        return;
    }
    for (int64_t k = 0; k < n_elems; ++k) {
        const double w = mass_weights[k];
        double* e = buf + k * width;
        for (int l = 0; l < width; ++l) {
            e[l] *= w;
        }
    }
}

int query_zheevd_work(int64_t n_atoms, zheevd_fn zheevd, int* lwork, int* lrwork, int* liwork) {
    const char jobz = 'V';
    const char uplo = 'L';
    const int order = static_cast<int>(3 * n_atoms);
    const int query = -1;
    double dummy_a[2] = {0.0, 0.0};
    double dummy_w[1] = {0.0};
    double work[2] = {0.0, 0.0};
    double rwork[1] = {0.0};
    int iwork[1] = {0};
    int info = 0;
    zheevd(&jobz, &uplo, &order, dummy_a, &order, dummy_w, work, &query, rwork, &query, iwork,
           &query, &info);
    if (info == 0) {
        *lwork = static_cast<int>(work[0]);
        *lrwork = static_cast<int>(rwork[0]);
        *liwork = iwork[0];
    }
    return info;
}

int diagonalise_dyn_mat_zheevd(int64_t n_atoms, const double* q, double* dyn_mat, double* evals,
                               zheevd_fn zheevd, int query_info, const ZheevdWork* work) {
    if (query_info != 0) {
        std::printf("INFO: Zheevd failed querying workspace with info %i at q-point %f %f %f\n",
                    query_info, q[0], q[1], q[2]);
        std::fflush(stdout);
        return query_info;
    }
    const char jobz = 'V';
    const char uplo = 'L';
    const int order = static_cast<int>(3 * n_atoms);
    int info = 0;
    zheevd(&jobz, &uplo, &order, dyn_mat, &order, evals, work->work, &work->lwork, work->rwork,
           &work->lrwork, work->iwork, &work->liwork, &info);
    if (info != 0) {
        std::printf("INFO: Zheevd diagonalisation failed with info %i at q-point %f %f %f\n",
                    info, q[0], q[1], q[2]);
        std::fflush(stdout);
    }
    return info;
}

void evals_to_freqs(int64_t n_atoms, double* evals) {
    for (int64_t k = 0; k < 3 * n_atoms; ++k) {
        evals[k] = std::copysign(std::sqrt(std::fabs(evals[k])), evals[k]);
    }
}

int64_t mode_gradient_work_length(int64_t n_atoms) {
    if (n_atoms <= 0) {
        return 0;
    }
    const int64_t n3 = 3 * n_atoms;
    // the expectation values and the scratch of gradient_expectations; for a
    // degenerate set of up to 3N modes its columns of G_d E (6 (3N)^2), its
    // three gradient matrices (6 (3N)^2), its lifting matrix (2 (3N)^2) and
    // eigenvalues (3N)
    return 6 * n3 + gradient_expectation_work_length(n3) + 14 * n3 * n3 + n3;
}

namespace {

// Lifting direction: Cartesian (1, 2, 3) / sqrt(14), a direction no point
// group maps onto itself.
constexpr double LIFT_DIR[3] = {0.2672612419124244, 0.5345224838248488, 0.8017837257372732};

// Replaces the expectation values of modes first ... first + k - 1 (a set of
// degenerate modes; val as gradient_expectations leaves it, 3N modes per
// plane) by those of the basis of the set that diagonalises the gradient
// along LIFT_DIR: the eigenvalues of the set's lifting matrix in ascending
// order go to its modes in ascending order. When the set's eigenproblem
// fails, its modes get NaN. kernel_work is the work gradient_expectations
// has just used; cols, bmat, lift and levals hold 6 (3N) k, 6 k^2, 2 k^2
// and k doubles.
void lift_degenerate_set(int64_t n3, int64_t first, int64_t k, const double* evecs,
                         const double* grad, const double* kernel_work, double* val,
                         double* cols, double* bmat, double* lift, double* levals,
                         double* eig_work) {
    // B_d(a, b) = e_a^H G_d e_b within the set, from the set's columns of G_d E.
    gradient_columns(n3, grad, first, k, kernel_work, cols);
    for (int d = 0; d < 3; ++d) {
        const double* cr = cols + 2 * d * n3 * k;
        const double* ci = cr + n3 * k;
        for (int64_t a = 0; a < k; ++a) {
            const double* ea = evecs + 2 * n3 * (first + a);
            for (int64_t b = 0; b < k; ++b) {
                double re = 0.0;
                double im = 0.0;
                for (int64_t r = 0; r < n3; ++r) {
                    const double xr = cr[r * k + b];
                    const double xi = ci[r * k + b];
                    re += ea[2 * r] * xr + ea[2 * r + 1] * xi;
                    im += ea[2 * r] * xi - ea[2 * r + 1] * xr;
                }
                bmat[2 * ((d * k + a) * k + b)] = re;
                bmat[2 * ((d * k + a) * k + b) + 1] = im;
            }
        }
    }
    // The lifting matrix: the gradient along LIFT_DIR (upper triangle read).
    for (int64_t a = 0; a < k; ++a) {
        for (int64_t b = a; b < k; ++b) {
            for (int l = 0; l < 2; ++l) {
                double x = 0.0;
                for (int d = 0; d < 3; ++d) {
                    x += LIFT_DIR[d] * bmat[2 * ((d * k + a) * k + b) + l];
                }
                lift[2 * (a * k + b) + l] = x;
            }
        }
    }
    const int status = hermitian_eigen(k, lift, levals, true, eig_work);
    for (int64_t j = 0; j < k; ++j) {
        const int64_t m = first + j;
        double e[6];
        for (int d = 0; d < 3; ++d) {
            // v_j = sum_a u_j[a] e_a, row j of lift being conj(u_j):
            // v_j^H G_d v_j = sum_ab conj(u_j[a]) u_j[b] B_d(a, b).
            double re = 0.0;
            double im = 0.0;
            for (int64_t a = 0; a < k; ++a) {
                const double ua_re = lift[2 * (j * k + a)];
                const double ua_im = -lift[2 * (j * k + a) + 1];
                double t_re = 0.0;  // sum_b B_d(a, b) u_j[b]
                double t_im = 0.0;
                for (int64_t b = 0; b < k; ++b) {
                    const double ub_re = lift[2 * (j * k + b)];
                    const double ub_im = -lift[2 * (j * k + b) + 1];
                    const double* x = bmat + 2 * ((d * k + a) * k + b);
                    t_re += x[0] * ub_re - x[1] * ub_im;
                    t_im += x[0] * ub_im + x[1] * ub_re;
                }
                re += ua_re * t_re + ua_im * t_im;
                im += ua_re * t_im - ua_im * t_re;
            }
            e[2 * d] = status == 0 ? re : std::nan("");
            e[2 * d + 1] = status == 0 ? im : std::nan("");
        }
        for (int l = 0; l < 6; ++l) {
            val[l * n3 + m] = e[l];
        }
    }
}

}  // namespace

// The expectation values e_m^H G_d e_m of all modes come from the blocked
// products of gradient_expectations; degenerate sets are then recomputed in
// their lifted basis, and every value is scaled by 1 / (2 f_m) (a reciprocal
// per mode) and added to the output.
void calculate_mode_gradients(int64_t n_atoms, const double* freqs, const double* evecs,
                              const double* dyn_mat_grad, double* out, double* work,
                              double* eig_work) {
    if (n_atoms <= 0) {
        return;
    }
    const int64_t n3 = 3 * n_atoms;
    // val[l n3 + m]: component l / 2 of mode m, real (l even) or imaginary.
    double* val = work;
    double* kernel_work = val + 6 * n3;
    gradient_expectations(n3, evecs, dyn_mat_grad, val, kernel_work);
    // Scratch of the degenerate sets, sized for a set of all modes.
    double* cols = kernel_work + gradient_expectation_work_length(n3);
    double* bmat = cols + 6 * n3 * n3;
    double* lift = bmat + 6 * n3 * n3;
    double* levals = lift + 2 * n3 * n3;
    // Degenerate sets: runs of modes whose neighbouring frequencies differ by
    // less than DEGENERACY_TOL times the largest |frequency|. Frequencies are
    // ascending; a NaN anywhere leaves every mode on its own.
    const double tol = DEGENERACY_TOL * std::fmax(std::fabs(freqs[0]), std::fabs(freqs[n3 - 1]));
    int64_t first = 0;
    for (int64_t m = 1; m <= n3; ++m) {
        if (m < n3 && freqs[m] - freqs[m - 1] < tol) {
            continue;
        }
        if (m - first > 1) {
            lift_degenerate_set(n3, first, m - first, evecs, dyn_mat_grad, kernel_work, val,
                                cols, bmat, lift, levals, eig_work);
        }
        first = m;
    }
    // 0.5 / f is infinite for f = +-0, so such a mode gets infinities or NaNs,
    // and a negative f turns the sign, as a division would.
    for (int64_t m = 0; m < n3; ++m) {
        const double scale = 0.5 / freqs[m];
        for (int l = 0; l < 6; ++l) {
            out[6 * m + l] += val[l * n3 + m] * scale;
        }
    }
}
