#include "eigen_solver.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

#include "eigen_dc.h"
#include "kernel_isa.h"

#define QUORVEL_INLINE inline __attribute__((always_inline))

namespace {

// Rows of the working planes start at multiples of 4 doubles.
int64_t leading_dim(int64_t n) { return (n + 3) & ~int64_t{3}; }

// Iterations allowed per eigenvalue before the QL iteration gives up.
constexpr int MAX_SWEEPS = 30;
// Reflectors applied together in the back-transformation.
constexpr int64_t BLOCK = 4;
// QL sweeps whose rotations are applied to the eigenvectors together, and
// the columns of the eigenvector rows they are applied to at a time: the
// strip stays in the first-level cache while all queued sweeps pass over it.
constexpr int64_t QUEUE = 8;
constexpr int64_t STRIP = 16;

// sqrt(x^2 + y^2) without overflow or harmful underflow: the plain formula
// where the squares are safe, the library's hypot elsewhere.
QUORVEL_INLINE double norm2(double x, double y) {
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    const double big = ax > ay ? ax : ay;
    if (big > 1e-150 && big < 1e150) {
        return std::sqrt(x * x + y * y);
    }
    return std::hypot(x, y);
}

struct Workspace {
    double* sr;   // n x ld: real plane of the upper triangle; row k's tail becomes reflector k
    double* si;   // n x ld: imaginary plane
    double* d;    // n: diagonal of the tridiagonal matrix, then the eigenvalues
    double* e;    // n: off-diagonal (e[j] couples j and j + 1)
    double* tau;  // n: reflector scales (0: no reflector)
    double* pr;   // n: the vector p, then w, of one reduction step
    double* pi;
    double* phr;  // n: the unitary diagonal that makes the tridiagonal matrix real
    double* phi;
    int64_t* idx; // n: the eigenvalues' ascending order
    double* rc;   // QUEUE x n: cosines and sines of the queued QL sweeps' rotations
    double* rs;
    double* br;   // BLOCK x ld: one block of reflectors, zero before their first element
    double* bi;
    double* z;    // n x ld: eigenvectors of the real tridiagonal matrix, one per row
    double* yr;   // n x ld: eigenvectors of the matrix, one per row
    double* yi;
    double* dc;   // the divide-and-conquer path's own workspace (larger orders)
};

Workspace carve(int64_t n, bool vectors, double* work) {
    const int64_t ld = leading_dim(n);
    Workspace w{};
    double* p = work;
    auto take = [&p](int64_t count) {
        double* out = p;
        p += (count + 3) & ~int64_t{3};
        return out;
    };
    w.sr = take(n * ld);
    w.si = take(n * ld);
    w.d = take(n);
    w.e = take(n);
    w.tau = take(n);
    w.pr = take(n);
    w.pi = take(n);
    w.phr = take(n);
    w.phi = take(n);
    w.idx = reinterpret_cast<int64_t*>(take(n));
    if (vectors) {
        w.rc = take(QUEUE * n);
        w.rs = take(QUEUE * n);
        w.br = take(BLOCK * ld);
        w.bi = take(BLOCK * ld);
        w.z = take(n * ld);
        w.yr = take(n * ld);
        w.yi = take(n * ld);
        if (n >= DC_MIN_ORDER) {
            w.dc = take(dc_work_length(n));
        }
    } else if (n >= DC_MIN_ORDER) {
        w.dc = take(dc_reduce_length(n));
    }
    return w;
}

// One Householder step on the trailing block of rows and columns k+1 ... n-1:
// the reflector P = I - tau v v^H maps column k below the diagonal onto a
// multiple alpha of the first unit vector, and the block becomes P S P.
QUORVEL_INLINE void reduce_step(int64_t n, int64_t ld, int64_t k, const Workspace& w) {
    double* __restrict sr = w.sr;
    double* __restrict si = w.si;
    double* __restrict pr = w.pr;
    double* __restrict pim = w.pi;
    // Row k's tail is the conjugate of column k below the diagonal, x.
    double* ur = sr + k * ld;
    double* ui = si + k * ld;
    const int64_t j0 = k + 1;
    double tail = 0.0;
#pragma omp simd reduction(+ : tail)
    for (int64_t j = j0 + 1; j < n; ++j) {
        tail += ur[j] * ur[j] + ui[j] * ui[j];
    }
    const double x0r = ur[j0];
    const double x0i = -ui[j0];
    // The matrix is scaled to a largest element near 1: a tail this small is
    // below rounding and is dropped, and 1 / (|x| (|x| + |x0|)) cannot overflow.
    if (tail < 1e-300) {
        // Tridiagonal in this column; the complex element is made real by the
        // unitary diagonal later.
        w.tau[k] = 0.0;
        w.e[k] = 0.0;
        w.pr[k] = x0r;  // kept here until the phases are formed
        w.pi[k] = x0i;
        return;
    }
    const double a0 = norm2(x0r, x0i);
    const double xnorm = std::sqrt(a0 * a0 + tail);
    double cr = 1.0;  // x0 / |x0|
    double ci = 0.0;
    if (a0 > 0.0) {
        cr = x0r / a0;
        ci = x0i / a0;
    }
    // v = x - alpha e1 with alpha = -(x0/|x0|) |x|: no cancellation in v0.
    const double beta = 1.0 / (xnorm * (xnorm + a0));
    ur[j0] = cr * (a0 + xnorm);
    ui[j0] = ci * (a0 + xnorm);
    for (int64_t j = j0 + 1; j < n; ++j) {
        ui[j] = -ui[j];
    }
    const double* vr = ur;
    const double* vi = ui;
    // p = beta S v, S Hermitian with its upper triangle stored.
    for (int64_t j = j0; j < n; ++j) {
        pr[j] = 0.0;
        pim[j] = 0.0;
    }
    for (int64_t i = j0; i < n; ++i) {
        const double* rr = sr + i * ld;
        const double* ri = si + i * ld;
        const double vir = vr[i];
        const double vii = vi[i];
        double accr = rr[i] * vir;
        double acci = rr[i] * vii;
#pragma omp simd reduction(+ : accr, acci)
        for (int64_t j = i + 1; j < n; ++j) {
            accr += rr[j] * vr[j] - ri[j] * vi[j];
            acci += rr[j] * vi[j] + ri[j] * vr[j];
            pr[j] += rr[j] * vir + ri[j] * vii;
            pim[j] += rr[j] * vii - ri[j] * vir;
        }
        pr[i] += accr;
        pim[i] += acci;
    }
    double vp = 0.0;
#pragma omp simd reduction(+ : vp)
    for (int64_t j = j0; j < n; ++j) {
        pr[j] *= beta;
        pim[j] *= beta;
        vp += vr[j] * pr[j] + vi[j] * pim[j];
    }
    const double kk = 0.5 * beta * vp;
    for (int64_t j = j0; j < n; ++j) {
        pr[j] -= kk * vr[j];
        pim[j] -= kk * vi[j];
    }
    // S -= v w^H + w v^H, upper triangle only.
    for (int64_t i = j0; i < n; ++i) {
        double* rr = sr + i * ld;
        double* ri = si + i * ld;
        const double vir = vr[i];
        const double vii = vi[i];
        const double wir = pr[i];
        const double wii = pim[i];
#pragma omp simd
        for (int64_t j = i; j < n; ++j) {
            rr[j] -= (vir * pr[j] + vii * pim[j]) + (wir * vr[j] + wii * vi[j]);
            ri[j] -= (vii * pr[j] - vir * pim[j]) + (wii * vr[j] - wir * vi[j]);
        }
    }
    w.tau[k] = beta;
    w.e[k] = xnorm;     // |alpha|
    w.pr[k] = -cr * xnorm;  // alpha itself, for the phases
    w.pi[k] = -ci * xnorm;
}

// Rotations of QL sweeps not yet applied to the eigenvectors. Sweep q
// rotates rows i and i+1 for i = hi[q]-1 down to lo[q], with cosine
// rc[q n + i] and sine rs[q n + i].
struct SweepQueue {
    int64_t count;
    int64_t lo[QUEUE];
    int64_t hi[QUEUE];
    double* rc;
    double* rs;
};

// Four doubles as one value, loaded and stored unaligned: the strip of
// eigenvector columns that a sweep's rotations carry along stays in registers.
typedef double Vec4 __attribute__((vector_size(32), aligned(8)));

// One sweep's rotations on STRIP columns of z: row hi is carried along while
// the rows above it are visited once.
QUORVEL_INLINE void rotate_strip(int64_t ld, int64_t lo, int64_t hi, const double* rc,
                                 const double* rs, double* z) {
    static_assert(STRIP == 16, "the strip is four vectors of four");
    const Vec4* top = reinterpret_cast<const Vec4*>(z + hi * ld);
    Vec4 c0 = top[0];
    Vec4 c1 = top[1];
    Vec4 c2 = top[2];
    Vec4 c3 = top[3];
    for (int64_t i = hi - 1; i >= lo; --i) {
        Vec4* row = reinterpret_cast<Vec4*>(z + i * ld);
        Vec4* below = reinterpret_cast<Vec4*>(z + (i + 1) * ld);
        const double c = rc[i];
        const double s = rs[i];
        const Vec4 a0 = row[0];
        const Vec4 a1 = row[1];
        const Vec4 a2 = row[2];
        const Vec4 a3 = row[3];
        below[0] = s * a0 + c * c0;
        below[1] = s * a1 + c * c1;
        below[2] = s * a2 + c * c2;
        below[3] = s * a3 + c * c3;
        c0 = c * a0 - s * c0;
        c1 = c * a1 - s * c1;
        c2 = c * a2 - s * c2;
        c3 = c * a3 - s * c3;
    }
    Vec4* first = reinterpret_cast<Vec4*>(z + lo * ld);
    first[0] = c0;
    first[1] = c1;
    first[2] = c2;
    first[3] = c3;
}

// The same on the last width < STRIP columns.
QUORVEL_INLINE void rotate_tail(int64_t ld, int64_t lo, int64_t hi, const double* rc,
                                const double* rs, double* z, int64_t width) {
    for (int64_t k = 0; k < width; ++k) {
        double carry = z[hi * ld + k];
        for (int64_t i = hi - 1; i >= lo; --i) {
            const double a = z[i * ld + k];
            z[(i + 1) * ld + k] = rs[i] * a + rc[i] * carry;
            carry = rc[i] * a - rs[i] * carry;
        }
        z[lo * ld + k] = carry;
    }
}

// Applies the queued sweeps, in order, to the rows of z, and empties the queue.
QUORVEL_INLINE void flush_sweeps(int64_t n, int64_t ld, SweepQueue* q, double* z) {
    for (int64_t k0 = 0; k0 < n; k0 += STRIP) {
        const int64_t width = n - k0 < STRIP ? n - k0 : STRIP;
        for (int64_t t = 0; t < q->count; ++t) {
            if (width == STRIP) {
                rotate_strip(ld, q->lo[t], q->hi[t], q->rc + t * n, q->rs + t * n, z + k0);
            } else {
                rotate_tail(ld, q->lo[t], q->hi[t], q->rc + t * n, q->rs + t * n, z + k0, width);
            }
        }
    }
    q->count = 0;
}

// Implicit QL with Wilkinson shifts on d (diagonal) and e (off-diagonal, e[n-1]
// = 0), rotating the rows of z (one eigenvector per row) when z is not null;
// rc and rs hold QUEUE x n doubles each for the rotations. Returns the number
// of eigenvalues left unconverged (0 on success).
QUORVEL_INLINE int tridiagonal_ql(int64_t n, int64_t ld, double* d, double* e, double* z,
                                  double* rc, double* rs) {
    SweepQueue queue{};
    queue.rc = rc;
    queue.rs = rs;
    constexpr double EPS2 = (DBL_EPSILON / 2) * (DBL_EPSILON / 2);
    constexpr double SAFMIN = DBL_MIN;
    for (int64_t l = 0; l < n; ++l) {
        int iter = 0;
        for (;;) {
            int64_t m = l;
            for (; m < n - 1; ++m) {
                const double em = std::fabs(e[m]);
                if (em * em <= EPS2 * std::fabs(d[m]) * std::fabs(d[m + 1]) + SAFMIN) {
                    e[m] = 0.0;
                    break;
                }
            }
            if (m == l) {
                break;
            }
            if (++iter > MAX_SWEEPS) {
                return static_cast<int>(n - l);
            }
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = norm2(g, 1.0);
            g = d[m] - d[l] + e[l] / (g + std::copysign(r, g));
            double s = 1.0;
            double c = 1.0;
            double p = 0.0;
            int64_t i = m - 1;
            bool underflow = false;
            double* qc = z != nullptr ? rc + queue.count * n : nullptr;
            double* qs = z != nullptr ? rs + queue.count * n : nullptr;
            for (; i >= l; --i) {
                const double f = s * e[i];
                const double b = c * e[i];
                r = norm2(f, g);
                e[i + 1] = r;
                if (r == 0.0) {
                    d[i + 1] -= p;
                    e[m] = 0.0;
                    underflow = true;
                    break;
                }
                const double rinv = 1.0 / r;
                s = f * rinv;
                c = g * rinv;
                g = d[i + 1] - p;
                r = (d[i] - g) * s + 2.0 * c * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
                if (z != nullptr) {
                    qc[i] = c;
                    qs[i] = s;
                }
            }
            if (z != nullptr && i + 1 < m) {
                // The rotations i+1 ... m-1 of this sweep (all of them unless it
                // stopped early on an underflow).
                queue.lo[queue.count] = i + 1;
                queue.hi[queue.count] = m;
                if (++queue.count == QUEUE) {
                    flush_sweeps(n, ld, &queue, z);
                }
            }
            if (underflow) {
                continue;
            }
            d[l] -= p;
            e[l] = g;
            e[m] = 0.0;
        }
    }
    if (z != nullptr && queue.count > 0) {
        flush_sweeps(n, ld, &queue, z);
    }
    return 0;
}

// Eigenvalues of the symmetric 2 x 2 matrix [[a, b], [b, c]]: rt1 the one of
// larger magnitude, rt2 the other, without overflow or cancellation.
QUORVEL_INLINE void symmetric_2x2(double a, double b, double c, double* rt1, double* rt2) {
    const double sm = a + c;
    const double df = a - c;
    const double adf = std::fabs(df);
    const double tb = b + b;
    const double ab = std::fabs(tb);
    const double acmx = std::fabs(a) > std::fabs(c) ? a : c;
    const double acmn = std::fabs(a) > std::fabs(c) ? c : a;
    double rt;
    if (adf > ab) {
        rt = adf * std::sqrt(1.0 + (ab / adf) * (ab / adf));
    } else if (adf < ab) {
        rt = ab * std::sqrt(1.0 + (adf / ab) * (adf / ab));
    } else {
        rt = ab * std::sqrt(2.0);
    }
    if (sm != 0.0) {
        *rt1 = 0.5 * (sm + std::copysign(rt, sm));
        *rt2 = (acmx / *rt1) * acmn - (b / *rt1) * b;
    } else {
        *rt1 = 0.5 * rt;
        *rt2 = -0.5 * rt;
    }
}

// Eigenvalues only: the square-root-free QL iteration (Pal, Walker and Kahan)
// with Wilkinson shifts on d and the squares of e, which it overwrites.
// Returns the number of eigenvalues left unconverged (0 on success).
QUORVEL_INLINE int tridiagonal_values(int64_t n, double* d, double* e) {
    constexpr double EPS2 = (DBL_EPSILON / 2) * (DBL_EPSILON / 2);
    constexpr double SAFMIN = DBL_MIN;
    for (int64_t j = 0; j + 1 < n; ++j) {
        e[j] = e[j] * e[j];
    }
    e[n - 1] = 0.0;
    int64_t l = 0;
    int iter = 0;
    while (l < n) {
        int64_t m = l;
        for (; m < n - 1; ++m) {
            if (e[m] <= EPS2 * std::fabs(d[m] * d[m + 1]) + SAFMIN) {
                e[m] = 0.0;
                break;
            }
        }
        if (m == l) {
            ++l;
            iter = 0;
            continue;
        }
        if (m == l + 1) {
            double rt1 = 0.0;
            double rt2 = 0.0;
            symmetric_2x2(d[l], std::sqrt(e[l]), d[l + 1], &rt1, &rt2);
            d[l] = rt1;
            d[l + 1] = rt2;
            e[l] = 0.0;
            l += 2;
            iter = 0;
            continue;
        }
        if (++iter > MAX_SWEEPS) {
            return static_cast<int>(n - l);
        }
        const double rte = std::sqrt(e[l]);
        double sigma = (d[l + 1] - d[l]) / (2.0 * rte);
        const double r = norm2(sigma, 1.0);
        sigma = d[l] - rte / (sigma + std::copysign(r, sigma));
        double c = 1.0;
        double s = 0.0;
        double gamma = d[m] - sigma;
        double p = gamma * gamma;
        for (int64_t i = m - 1; i >= l; --i) {
            const double bb = e[i];
            const double rr = p + bb;
            if (i != m - 1) {
                e[i + 1] = s * rr;
            }
            const double oldc = c;
            c = p / rr;
            s = bb / rr;
            const double oldgam = gamma;
            const double alpha = d[i];
            gamma = c * (alpha - sigma) - s * oldgam;
            d[i + 1] = oldgam + (alpha - gamma);
            p = c != 0.0 ? (gamma * gamma) / c : oldc * bb;
        }
        e[l] = s * p;
        d[l] = sigma + gamma;
    }
    return 0;
}

// Y = Q D Z: the phases, then the reflectors, last first, on every row, in
// blocks of BLOCK reflectors so that each row is read and written once per
// block. Within a block the reflectors u_1 ... u_b (in the order applied)
// give y - sum_i tau_i s_i u_i with s_i = u_i^H y - sum_{j<i} tau_j s_j u_i^H u_j.
QUORVEL_INLINE void back_transform(int64_t n, int64_t ld, const Workspace& w) {
    for (int64_t m = 0; m < n; ++m) {
        const double* zm = w.z + m * ld;
        double* __restrict yr = w.yr + m * ld;
        double* __restrict yi = w.yi + m * ld;
#pragma omp simd
        for (int64_t j = 0; j < n; ++j) {
            yr[j] = w.phr[j] * zm[j];
            yi[j] = w.phi[j] * zm[j];
        }
    }
    for (int64_t hi = n - 3; hi >= 0; hi -= BLOCK) {
        // Reflectors hi, hi-1, ..., lo: the block's columns start at lo + 1.
        const int64_t lo = hi - BLOCK + 1 > 0 ? hi - BLOCK + 1 : 0;
        const int64_t b = hi - lo + 1;
        const int64_t j0 = lo + 1;
        double beta[BLOCK];
        for (int64_t t = 0; t < b; ++t) {
            const int64_t k = hi - t;
            beta[t] = w.tau[k];
            double* ur = w.br + t * ld;
            double* ui = w.bi + t * ld;
            for (int64_t j = j0; j <= k; ++j) {
                ur[j] = 0.0;
                ui[j] = 0.0;
            }
            for (int64_t j = k + 1; j < n; ++j) {
                ur[j] = w.sr[k * ld + j];
                ui[j] = w.si[k * ld + j];
            }
        }
        // g[i][j] = u_i^H u_j for j < i.
        double gr[BLOCK][BLOCK] = {};
        double gi[BLOCK][BLOCK] = {};
        for (int64_t t = 1; t < b; ++t) {
            for (int64_t u = 0; u < t; ++u) {
                double re = 0.0;
                double im = 0.0;
                const double* ar = w.br + t * ld;
                const double* ai = w.bi + t * ld;
                const double* cr = w.br + u * ld;
                const double* ci = w.bi + u * ld;
                for (int64_t j = j0; j < n; ++j) {
                    re += ar[j] * cr[j] + ai[j] * ci[j];
                    im += ar[j] * ci[j] - ai[j] * cr[j];
                }
                gr[t][u] = re;
                gi[t][u] = im;
            }
        }
        const double* __restrict u0r = w.br;
        const double* __restrict u0i = w.bi;
        const double* __restrict u1r = w.br + ld;
        const double* __restrict u1i = w.bi + ld;
        const double* __restrict u2r = w.br + 2 * ld;
        const double* __restrict u2i = w.bi + 2 * ld;
        const double* __restrict u3r = w.br + 3 * ld;
        const double* __restrict u3i = w.bi + 3 * ld;
        for (int64_t m = 0; m < n; ++m) {
            double* __restrict yr = w.yr + m * ld;
            double* __restrict yi = w.yi + m * ld;
            double sr[BLOCK] = {};
            double si[BLOCK] = {};
            if (b == BLOCK) {
                double s0r = 0.0, s0i = 0.0, s1r = 0.0, s1i = 0.0;
                double s2r = 0.0, s2i = 0.0, s3r = 0.0, s3i = 0.0;
#pragma omp simd reduction(+ : s0r, s0i, s1r, s1i, s2r, s2i, s3r, s3i)
                for (int64_t j = j0; j < n; ++j) {
                    s0r += u0r[j] * yr[j] + u0i[j] * yi[j];
                    s0i += u0r[j] * yi[j] - u0i[j] * yr[j];
                    s1r += u1r[j] * yr[j] + u1i[j] * yi[j];
                    s1i += u1r[j] * yi[j] - u1i[j] * yr[j];
                    s2r += u2r[j] * yr[j] + u2i[j] * yi[j];
                    s2i += u2r[j] * yi[j] - u2i[j] * yr[j];
                    s3r += u3r[j] * yr[j] + u3i[j] * yi[j];
                    s3i += u3r[j] * yi[j] - u3i[j] * yr[j];
                }
                sr[0] = s0r, si[0] = s0i, sr[1] = s1r, si[1] = s1i;
                sr[2] = s2r, si[2] = s2i, sr[3] = s3r, si[3] = s3i;
            } else {
                for (int64_t t = 0; t < b; ++t) {
                    const double* ur = w.br + t * ld;
                    const double* ui = w.bi + t * ld;
                    double re = 0.0;
                    double im = 0.0;
                    for (int64_t j = j0; j < n; ++j) {
                        re += ur[j] * yr[j] + ui[j] * yi[j];
                        im += ur[j] * yi[j] - ui[j] * yr[j];
                    }
                    sr[t] = re;
                    si[t] = im;
                }
            }
            // s_i -= sum_{j<i} g_ij (tau_j s_j), then c_i = tau_i s_i.
            double cr[BLOCK] = {};
            double ci[BLOCK] = {};
            for (int64_t t = 0; t < b; ++t) {
                double re = sr[t];
                double im = si[t];
                for (int64_t u = 0; u < t; ++u) {
                    re -= gr[t][u] * cr[u] - gi[t][u] * ci[u];
                    im -= gr[t][u] * ci[u] + gi[t][u] * cr[u];
                }
                cr[t] = beta[t] * re;
                ci[t] = beta[t] * im;
            }
            if (b == BLOCK) {
                const double c0r = cr[0], c0i = ci[0], c1r = cr[1], c1i = ci[1];
                const double c2r = cr[2], c2i = ci[2], c3r = cr[3], c3i = ci[3];
#pragma omp simd
                for (int64_t j = j0; j < n; ++j) {
                    yr[j] -= (c0r * u0r[j] - c0i * u0i[j]) + (c1r * u1r[j] - c1i * u1i[j]) +
                             (c2r * u2r[j] - c2i * u2i[j]) + (c3r * u3r[j] - c3i * u3i[j]);
                    yi[j] -= (c0r * u0i[j] + c0i * u0r[j]) + (c1r * u1i[j] + c1i * u1r[j]) +
                             (c2r * u2i[j] + c2i * u2r[j]) + (c3r * u3i[j] + c3i * u3r[j]);
                }
            } else {
                for (int64_t t = 0; t < b; ++t) {
                    const double* ur = w.br + t * ld;
                    const double* ui = w.bi + t * ld;
                    for (int64_t j = j0; j < n; ++j) {
                        yr[j] -= cr[t] * ur[j] - ci[t] * ui[j];
                        yi[j] -= cr[t] * ui[j] + ci[t] * ur[j];
                    }
                }
            }
        }
    }
}

void fill_nan(int64_t n, double* a, double* evals, bool vectors) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int64_t k = 0; k < n; ++k) {
        evals[k] = nan;
    }
    if (vectors) {
        for (int64_t k = 0; k < 2 * n * n; ++k) {
            a[k] = nan;
        }
    }
}

}  // namespace

int64_t hermitian_work_length(int64_t order, bool vectors) {
    if (order <= 0) {
        return 0;
    }
    const int64_t n = order;
    const int64_t plane = n * leading_dim(n);
    const int64_t vec = (n + 3) & ~int64_t{3};
    const int64_t dc = n < DC_MIN_ORDER ? 0 : (vectors ? dc_work_length(n) : dc_reduce_length(n)) + 4;
    return 2 * plane + 8 * vec + (vectors ? 3 * plane + 2 * QUEUE * n + 8 + 2 * BLOCK * vec : 0) +
           dc;
}

namespace {

// FIXED > 0: the body compiled for that one order, its loops unrolled; AVX2:
// the build of the divide-and-conquer path to call.
template <int64_t FIXED, bool AVX2>
QUORVEL_INLINE int eigen_body(int64_t order, double* a, double* evals, bool vectors,
                              double* work) {
    const int64_t n = FIXED > 0 ? FIXED : order;
    if (n <= 0) {
        return 0;
    }
    // Largest magnitude of the upper triangle; any NaN or infinity fails.
    double amax = 0.0;
    bool finite = true;
    for (int64_t r = 0; r < n; ++r) {
        const double* row = a + 2 * r * n;
        const double dr = std::fabs(row[2 * r]);
        finite = finite && std::isfinite(dr);
        amax = dr > amax ? dr : amax;
        for (int64_t c = 2 * (r + 1); c < 2 * n; ++c) {
            const double v = std::fabs(row[c]);
            finite = finite && std::isfinite(v);
            amax = v > amax ? v : amax;
        }
    }
    if (!finite) {
        fill_nan(n, a, evals, vectors);
        return -1;
    }
    if (amax == 0.0) {
        for (int64_t k = 0; k < n; ++k) {
            evals[k] = 0.0;
        }
        if (vectors) {
            for (int64_t k = 0; k < 2 * n * n; ++k) {
                a[k] = 0.0;
            }
            for (int64_t k = 0; k < n; ++k) {
                a[2 * (k * n + k)] = 1.0;
            }
        }
        return 0;
    }
    // Scale by a power of two (exact) to a largest magnitude in [0.5, 1).
    int expo = 0;
    std::frexp(amax, &expo);
    // A product with a power of two is exact; ldexp where the factor itself
    // would overflow.
    const bool plain = expo > -1000 && expo < 1000;
    const double down = plain ? std::ldexp(1.0, -expo) : 1.0;
    const int64_t ld = leading_dim(n);
    const Workspace w = carve(n, vectors, work);
    for (int64_t r = 0; r < n; ++r) {
        const double* row = a + 2 * r * n;
        double* rr = w.sr + r * ld;
        double* ri = w.si + r * ld;
        ri[r] = 0.0;
        if (plain) {
            rr[r] = row[2 * r] * down;
            for (int64_t c = r + 1; c < n; ++c) {
                rr[c] = row[2 * c] * down;
                ri[c] = row[2 * c + 1] * down;
            }
        } else {
            rr[r] = std::ldexp(row[2 * r], -expo);
            for (int64_t c = r + 1; c < n; ++c) {
                rr[c] = std::ldexp(row[2 * c], -expo);
                ri[c] = std::ldexp(row[2 * c + 1], -expo);
            }
        }
    }

    // Divide and conquer with eigenvectors only in the AVX2 build: compiled for
    // plain x86-64 its blocked merges and back-transformation ran 2-4x slower
    // than the QL path (AMD EPYC, 3N = 96-162), whose reduction it then keeps.
    const bool dc = n >= DC_MIN_ORDER && (AVX2 || !vectors);
    if (dc) {
        if (AVX2) {
            dc_reduce_avx2(n, ld, w.sr, w.si, w.tau, w.e, w.pr, w.pi, w.dc);
        } else {
            dc_reduce_generic(n, ld, w.sr, w.si, w.tau, w.e, w.pr, w.pi, w.dc);
        }
    } else {
        for (int64_t k = 0; k + 2 < n; ++k) {
            reduce_step(n, ld, k, w);
        }
    }
    // The last off-diagonal element is not reduced: T(n-1, n-2) = conj(S(n-2, n-1)).
    if (n >= 2) {
        w.pr[n - 2] = w.sr[(n - 2) * ld + n - 1];
        w.pi[n - 2] = -w.si[(n - 2) * ld + n - 1];
    }
    // The unitary diagonal D with D^H T D real: phase(j+1) = phase(j) e_j / |e_j|.
    w.phr[0] = 1.0;
    w.phi[0] = 0.0;
    for (int64_t j = 0; j + 1 < n; ++j) {
        const double er = w.pr[j];
        const double ei = w.pi[j];
        const double mag = norm2(er, ei);
        double nr = w.phr[j];
        double ni = w.phi[j];
        if (mag > 0.0) {
            const double cr = er / mag;
            const double ci = ei / mag;
            nr = w.phr[j] * cr - w.phi[j] * ci;
            ni = w.phr[j] * ci + w.phi[j] * cr;
        }
        w.phr[j + 1] = nr;
        w.phi[j + 1] = ni;
        w.e[j] = mag;
    }
    w.e[n - 1] = 0.0;
    for (int64_t j = 0; j < n; ++j) {
        w.d[j] = w.sr[j * ld + j];
    }

    if (vectors && dc) {
        const DcInput in{n,     ld,   w.sr, w.si, w.tau, w.phr, w.phi, w.d,
                         w.e,   w.z,  w.yr, w.yi, w.rc,  w.rs,  w.dc};
        const int info = AVX2 ? dc_vectors_avx2(in, evals, a) : dc_vectors_generic(in, evals, a);
        if (info != 0) {
            fill_nan(n, a, evals, vectors);
            return info;
        }
        for (int64_t k = 0; k < n; ++k) {
            evals[k] = std::ldexp(evals[k], expo);
        }
        return 0;
    }
    if (vectors) {
        for (int64_t m = 0; m < n; ++m) {
            double* zm = w.z + m * ld;
            for (int64_t j = 0; j < n; ++j) {
                zm[j] = 0.0;
            }
            zm[m] = 1.0;
        }
    }
    const int unconverged = vectors ? tridiagonal_ql(n, ld, w.d, w.e, w.z, w.rc, w.rs)
                                    : tridiagonal_values(n, w.d, w.e);
    if (unconverged != 0) {
        fill_nan(n, a, evals, vectors);
        return unconverged;
    }

    // Ascending order (insertion sort of the indices; ties keep their order).
    for (int64_t k = 0; k < n; ++k) {
        int64_t j = k;
        while (j > 0 && w.d[w.idx[j - 1]] > w.d[k]) {
            w.idx[j] = w.idx[j - 1];
            --j;
        }
        w.idx[j] = k;
    }
    for (int64_t k = 0; k < n; ++k) {
        evals[k] = std::ldexp(w.d[w.idx[k]], expo);
    }
    if (vectors) {
        back_transform(n, ld, w);
        for (int64_t m = 0; m < n; ++m) {
            const double* yr = w.yr + w.idx[m] * ld;
            const double* yi = w.yi + w.idx[m] * ld;
            double* row = a + 2 * m * n;
            for (int64_t j = 0; j < n; ++j) {
                row[2 * j] = yr[j];
                row[2 * j + 1] = -yi[j];
            }
        }
    }
    return 0;
}

// Two-atom cells, the most common, have a body of their own.
template <bool AVX2>
QUORVEL_INLINE int dispatch_order(int64_t order, double* a, double* evals, bool vectors,
                                  double* work) {
    switch (order) {
        case 6:
            return eigen_body<6, AVX2>(order, a, evals, vectors, work);
        default:
            return eigen_body<0, AVX2>(order, a, evals, vectors, work);
    }
}

// The same solver compiled for two instruction sets.
__attribute__((target("avx2,fma"))) int eigen_avx2(int64_t order, double* a, double* evals,
                                                   bool vectors, double* work) {
    return dispatch_order<true>(order, a, evals, vectors, work);
}

int eigen_generic(int64_t order, double* a, double* evals, bool vectors, double* work) {
    return dispatch_order<false>(order, a, evals, vectors, work);
}

using EigenFn = int (*)(int64_t, double*, double*, bool, double*);

// There is no AVX-512 build: with it, the AVX2 one runs.
EigenFn pick_eigen() {
    return kernel_isa() == KernelIsa::generic ? eigen_generic : eigen_avx2;
}

}  // namespace

int hermitian_eigen(int64_t order, double* a, double* evals, bool vectors, double* work) {
    static const EigenFn chosen = pick_eigen();
    return chosen(order, a, evals, vectors, work);
}

// The QL iteration for the leaves of the divide and conquer, in both builds.
__attribute__((target("avx2,fma"))) int tridiagonal_ql_avx2(int64_t n, int64_t ld, double* d,
                                                            double* e, double* z, double* rc,
                                                            double* rs) {
    return tridiagonal_ql(n, ld, d, e, z, rc, rs);
}

int tridiagonal_ql_generic(int64_t n, int64_t ld, double* d, double* e, double* z, double* rc,
                           double* rs) {
    return tridiagonal_ql(n, ld, d, e, z, rc, rs);
}

int diagonalise_dyn_mat_native(int64_t n_atoms, const double* q, double* dyn_mat, double* evals,
                               bool vectors, double* work) {
    const int info = hermitian_eigen(3 * n_atoms, dyn_mat, evals, vectors, work);
    if (info != 0) {
        std::printf("INFO: Eigen-solver failed with info %i at q-point %f %f %f\n", info, q[0],
                    q[1], q[2]);
        std::fflush(stdout);
    }
    return info;
}
