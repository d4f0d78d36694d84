#include "eigen_dc.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#define QUORVEL_INLINE inline __attribute__((always_inline))

namespace {

// Leaves of the divide and conquer at most this order are solved by QL.
constexpr int64_t LEAF = 24;
// Reflectors per block of the back-transformation (a multiple of 6).
constexpr int64_t DC_BLOCK = 24;
// Iterations of the secular-equation root finder (bisection bounds them anyway).
constexpr int MAX_ROOT_STEPS = 80;

constexpr double EPS = DBL_EPSILON / 2;

int64_t pad4(int64_t n) { return (n + 3) & ~int64_t{3}; }

// Four doubles as one value, loaded and stored unaligned.
typedef double Vec4 __attribute__((vector_size(32), aligned(8)));

// (Macros, not functions: a function returning a vector changes the ABI
// between the two builds.)
#define load4(p) (*reinterpret_cast<const Vec4*>(p))
#define store4(p, v) (*reinterpret_cast<Vec4*>(p) = (v))
#define splat(x) (Vec4{(x), (x), (x), (x)})

struct DcWork {
    double* b;     // n x ld: d_i - lambda_j of one merge, then its eigenvectors
    double* dv;    // n: the merge's diagonal
    double* z;     // n: the merge's rank-one vector
    double* dn;    // n: the diagonal left after deflation
    double* zn;
    double* dd;    // n: distances to the root finder's origin
    double* lam;   // n: the roots
    double* vals;  // n: the merged eigenvalues before sorting
    double* nrm;   // n
    int64_t* perm;  // n
    int64_t* nd;    // n: columns left after deflation
    int64_t* ot;    // n: the same in the order of their kind (top, both, bottom)
    int64_t* kind;  // n: 1 top rows only, 2 both, 3 bottom rows only
    int64_t* src;   // n: what makes the merged column (root j >= 0, deflated column -1 - c)
    int64_t* pos;   // n
    double* leafz;  // LEAF x pad4(LEAF)
    double* leafd;  // pad4(LEAF)
    double* leafe;
    double* vbr;    // n x DC_BLOCK: one block of reflectors, one per column
    double* vbi;
    double* tr;     // DC_BLOCK x DC_BLOCK: the block's triangular factor
    double* ti;
    double* vtr;    // n x DC_BLOCK: V T
    double* vti;
    double* gr;     // DC_BLOCK x DC_BLOCK: the block's V^H V
    double* gi;
};

DcWork carve_dc(int64_t n, int64_t ld, double* work) {
    DcWork w{};
    double* p = work;
    auto take = [&p](int64_t count) {
        double* out = p;
        p += pad4(count);
        return out;
    };
    auto take_index = [&take](int64_t count) { return reinterpret_cast<int64_t*>(take(count)); };
    w.b = take(n * ld);
    w.dv = take(n);
    w.z = take(n);
    w.dn = take(n);
    w.zn = take(n);
    w.dd = take(n);
    w.lam = take(n);
    w.vals = take(n);
    w.nrm = take(n);
    w.perm = take_index(n);
    w.nd = take_index(n);
    w.ot = take_index(n);
    w.kind = take_index(n);
    w.src = take_index(n);
    w.pos = take_index(n);
    w.leafz = take(LEAF * pad4(LEAF));
    w.leafd = take(LEAF);
    w.leafe = take(LEAF);
    w.vbr = take(n * DC_BLOCK);
    w.vbi = take(n * DC_BLOCK);
    w.tr = take(DC_BLOCK * DC_BLOCK);
    w.ti = take(DC_BLOCK * DC_BLOCK);
    w.vtr = take(n * DC_BLOCK);
    w.vti = take(n * DC_BLOCK);
    w.gr = take(DC_BLOCK * DC_BLOCK);
    w.gi = take(DC_BLOCK * DC_BLOCK);
    return w;
}

using QlFn = int (*)(int64_t, int64_t, double*, double*, double*, double*, double*);

struct Dc {
    const DcInput* in;
    DcWork w;
    QlFn ql;
};

// Indices 0 ... n-1 in ascending order of v (ties in index order).
QUORVEL_INLINE void sort_indices(int64_t n, const double* v, int64_t* idx) {
    for (int64_t k = 0; k < n; ++k) {
        idx[k] = k;
    }
    std::sort(idx, idx + n, [v](int64_t a, int64_t b) { return v[a] < v[b] || (v[a] == v[b] && a < b); });
}

// A leaf: QL on rows and columns lo ... lo+n-1, its eigenvectors (sorted by
// eigenvalue) written as the columns of that diagonal block of q.
QUORVEL_INLINE int solve_leaf(Dc& c, int64_t lo, int64_t n) {
    const DcInput& in = *c.in;
    const int64_t ldl = pad4(LEAF);
    double* zl = c.w.leafz;
    double* dl = c.w.leafd;
    double* el = c.w.leafe;
    for (int64_t i = 0; i < n; ++i) {
        dl[i] = in.d[lo + i];
        el[i] = i + 1 < n ? in.e[lo + i] : 0.0;
        for (int64_t j = 0; j < ldl; ++j) {
            zl[i * ldl + j] = i == j ? 1.0 : 0.0;
        }
    }
    const int info = c.ql(n, ldl, dl, el, zl, in.rc, in.rs);
    if (info != 0) {
        return info;
    }
    int64_t* idx = c.w.perm;
    sort_indices(n, dl, idx);
    for (int64_t m = 0; m < n; ++m) {
        in.d[lo + m] = dl[idx[m]];
    }
    for (int64_t j = 0; j < n; ++j) {
        double* row = in.q + (lo + j) * in.ld + lo;
        for (int64_t m = 0; m < n; ++m) {
            row[m] = zl[idx[m] * ldl + j];
        }
    }
    return 0;
}

// C[r][0 .. width) = sum_p A[r][p] B[row[p]][0 .. width) for rows r0 ... r1-1
// and p in [p0, p1); width a multiple of 4, rows of A, B and C with stride ld.
template <int R, int NV>
QUORVEL_INLINE void gemm_tile(int64_t ld, const double* a, const double* b, const int64_t* row,
                              int64_t p0, int64_t p1, double* c) {
    Vec4 acc[R][NV];
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        #pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) {
            acc[r][v] = splat(0.0);
        }
    }
    for (int64_t p = p0; p < p1; ++p) {
        const double* bp = b + row[p] * ld;
        Vec4 bv[NV];
        #pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) {
            bv[v] = load4(bp + 4 * v);
        }
        #pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const Vec4 av = splat(a[r * ld + p]);
            #pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) {
                acc[r][v] += av * bv[v];
            }
        }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        #pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) {
            store4(c + r * ld + 4 * v, acc[r][v]);
        }
    }
}

QUORVEL_INLINE void gemm(int64_t ld, const double* a, const double* b, const int64_t* row,
                         int64_t p0, int64_t p1, int64_t r0, int64_t r1, int64_t width,
                         double* c) {
    int64_t r = r0;
    for (; r + 6 <= r1; r += 6) {
        int64_t j = 0;
        for (; j + 8 <= width; j += 8) {
            gemm_tile<6, 2>(ld, a + r * ld, b + j, row, p0, p1, c + r * ld + j);
        }
        for (; j < width; j += 4) {
            gemm_tile<6, 1>(ld, a + r * ld, b + j, row, p0, p1, c + r * ld + j);
        }
    }
    for (; r < r1; ++r) {
        int64_t j = 0;
        for (; j + 8 <= width; j += 8) {
            gemm_tile<1, 2>(ld, a + r * ld, b + j, row, p0, p1, c + r * ld + j);
        }
        for (; j < width; j += 4) {
            gemm_tile<1, 1>(ld, a + r * ld, b + j, row, p0, p1, c + r * ld + j);
        }
    }
}

// Root j of 1/rho + sum_i zn_i^2 / (dn_i - lambda) = 0 (dn ascending, rho > 0);
// writes dn_i - lambda_j to b[i * ld + j] and returns lambda_j.
QUORVEL_INLINE double secular_root(int64_t k, int64_t j, const double* dn, const double* zn,
                                   double rho, double znorm2, double* dd, double* b,
                                   int64_t ld) {
    const double rinv = 1.0 / rho;
    const bool last = j == k - 1;
    int64_t org = j;
    double lo = 0.0;
    double hi = 0.0;
    if (last) {
        hi = rho * znorm2;
    } else {
        const double half = 0.5 * (dn[j + 1] - dn[j]);
        double w = rinv;
#pragma omp simd reduction(+ : w)
        for (int64_t i = 0; i < k; ++i) {
            w += zn[i] * zn[i] / ((dn[i] - dn[j]) - half);
        }
        if (w >= 0.0) {
            hi = half;
        } else {
            org = j + 1;
            lo = -half;
        }
    }
    const double base = dn[org];
    for (int64_t i = 0; i < k; ++i) {
        dd[i] = dn[i] - base;
    }
    double tau = 0.5 * (lo + hi);
    const int64_t split = last ? k - 1 : j;  // psi: i <= split, phi: i > split
    for (int step = 0; step < MAX_ROOT_STEPS; ++step) {
        double psi = 0.0;
        double dpsi = 0.0;
        double phi = 0.0;
        double dphi = 0.0;
#pragma omp simd reduction(+ : psi, dpsi)
        for (int64_t i = 0; i <= split; ++i) {
            const double t = zn[i] / (dd[i] - tau);
            psi += zn[i] * t;
            dpsi += t * t;
        }
#pragma omp simd reduction(+ : phi, dphi)
        for (int64_t i = split + 1; i < k; ++i) {
            const double t = zn[i] / (dd[i] - tau);
            phi += zn[i] * t;
            dphi += t * t;
        }
        const double w = rinv + psi + phi;
        if (std::fabs(w) <= 8.0 * EPS * (rinv + std::fabs(psi) + std::fabs(phi))) {
            break;
        }
        if (w > 0.0) {
            hi = tau;
        } else {
            lo = tau;
        }
        double next = 0.5 * (lo + hi);
        const double dw = dpsi + dphi;
        double eta = 0.0;
        bool have = false;
        if (last) {
            // One pole at dn[k-1] fitted to the value and slope.
            const double del = dd[k - 1] - tau;
            const double cc = w - del * dw;
            if (cc != 0.0) {
                eta = del + del * del * dw / cc;
                have = true;
            }
        } else {
            // Two poles, at dn[j] and dn[j+1], each fitted to its half's value and slope.
            const double d1 = dd[j] - tau;
            const double d2 = dd[j + 1] - tau;
            const double a = (d1 + d2) * w - d1 * d2 * dw;
            const double bb = d1 * d2 * w;
            const double cc = w - d1 * dpsi - d2 * dphi;
            const double disc = std::sqrt(std::fabs(a * a - 4.0 * bb * cc));
            const double qq = 0.5 * (a + std::copysign(disc, a));
            const double r1 = cc != 0.0 ? qq / cc : 0.0;
            const double r2 = qq != 0.0 ? bb / qq : 0.0;
            if (qq != 0.0 && r2 > d1 && r2 < d2) {
                eta = r2;
                have = true;
            } else if (cc != 0.0 && r1 > d1 && r1 < d2) {
                eta = r1;
                have = true;
            }
        }
        if (!have || w * eta >= 0.0) {
            eta = -w / dw;  // Newton
        }
        if (tau + eta > lo && tau + eta < hi) {
            next = tau + eta;
        }
        if (next == tau || hi - lo <= 2.0 * EPS * std::max(std::fabs(lo), std::fabs(hi))) {
            tau = next;
            break;
        }
        tau = next;
    }
    for (int64_t i = 0; i < k; ++i) {
        b[i * ld + j] = dd[i] - tau;
    }
    return base + tau;
}

// Merges the solved halves [lo, lo+h) and [lo+h, lo+n) of a block coupled by beta.
QUORVEL_INLINE void merge(Dc& c, int64_t lo, int64_t n, int64_t h, double beta) {
    const DcInput& in = *c.in;
    const DcWork& w = c.w;
    const int64_t ld = in.ld;
    double* q = in.q + lo * ld + lo;  // the block: q[r * ld + col]
    const double rho = 2.0 * std::fabs(beta);
    const double sgn = beta >= 0.0 ? 1.0 : -1.0;
    const double rs2 = std::sqrt(0.5);
    double dmax = 0.0;
    double zmax = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        w.dv[i] = in.d[lo + i];
        w.z[i] = i < h ? q[(h - 1) * ld + i] * rs2 : sgn * q[h * ld + i] * rs2;
        w.kind[i] = i < h ? 1 : 3;
        dmax = std::max(dmax, std::fabs(w.dv[i]));
        zmax = std::max(zmax, std::fabs(w.z[i]));
    }
    // Both halves are sorted: merge their orders.
    {
        int64_t a = 0;
        int64_t b = h;
        for (int64_t p = 0; p < n; ++p) {
            if (b >= n || (a < h && w.dv[a] <= w.dv[b])) {
                w.perm[p] = a++;
            } else {
                w.perm[p] = b++;
            }
        }
    }
    const double tol = 8.0 * EPS * std::max(dmax, zmax);
    // Deflation, in ascending order of the diagonal.
    int64_t nk = 0;     // columns left
    int64_t ndef = 0;   // deflated columns, recorded in src from the end
    int64_t prev = -1;
    auto deflate = [&](int64_t col) {
        ++ndef;
        w.src[n - ndef] = col;
    };
    for (int64_t p = 0; p < n; ++p) {
        const int64_t col = w.perm[p];
        if (rho * std::fabs(w.z[col]) <= tol) {
            deflate(col);
            continue;
        }
        if (prev < 0) {
            prev = col;
            continue;
        }
        const double zp = w.z[prev];
        const double zc = w.z[col];
        const double r = std::hypot(zp, zc);
        const double cs = zc / r;
        const double sn = -zp / r;
        const double t = w.dv[col] - w.dv[prev];
        if (std::fabs(t * cs * sn) <= tol) {
            // Rotate so that z[prev] = 0: prev becomes an eigenvector.
            for (int64_t row = 0; row < n; ++row) {
                const double a = q[row * ld + prev];
                const double b = q[row * ld + col];
                q[row * ld + prev] = cs * a + sn * b;
                q[row * ld + col] = cs * b - sn * a;
            }
            w.z[col] = r;
            w.z[prev] = 0.0;
            const double dp = w.dv[prev] * cs * cs + w.dv[col] * sn * sn;
            w.dv[col] = w.dv[prev] * sn * sn + w.dv[col] * cs * cs;
            w.dv[prev] = dp;
            if (w.kind[prev] != w.kind[col]) {
                w.kind[prev] = 2;
                w.kind[col] = 2;
            }
            deflate(prev);
        } else {
            w.nd[nk++] = prev;
        }
        prev = col;
    }
    if (prev >= 0) {
        w.nd[nk++] = prev;
    }
    // The secular equation of the columns left.
    double znorm2 = 0.0;
    for (int64_t i = 0; i < nk; ++i) {
        w.dn[i] = w.dv[w.nd[i]];
        w.zn[i] = w.z[w.nd[i]];
        znorm2 += w.zn[i] * w.zn[i];
    }
    for (int64_t j = 0; j < nk; ++j) {
        w.lam[j] = secular_root(nk, j, w.dn, w.zn, rho, znorm2, w.dd, w.b, ld);
    }
    // z recomputed from the roots (Loewner), then the eigenvectors
    // v_j = zhat / (dn - lambda_j), one per column of b.
    const int64_t width = pad4(nk);
    for (int64_t j = 0; j < width; ++j) {
        w.nrm[j] = 0.0;
    }
    for (int64_t i = 0; i < nk; ++i) {
        double* bi = w.b + i * ld;
        // Every factor is in (0, 1): a partial product is never below the whole.
        double prod = -bi[nk - 1] / rho;
        const double di = w.dn[i];
#pragma omp simd reduction(* : prod)
        for (int64_t j = 0; j < i; ++j) {
            prod *= bi[j] / (di - w.dn[j]);
        }
#pragma omp simd reduction(* : prod)
        for (int64_t j = i; j < nk - 1; ++j) {
            prod *= -bi[j] / (w.dn[j + 1] - di);
        }
        const double zh = std::copysign(std::sqrt(prod), w.zn[i]);
#pragma omp simd
        for (int64_t j = 0; j < nk; ++j) {
            bi[j] = zh / bi[j];
            w.nrm[j] += bi[j] * bi[j];
        }
        for (int64_t j = nk; j < width; ++j) {
            bi[j] = 0.0;
        }
    }
    for (int64_t j = 0; j < nk; ++j) {
        w.nrm[j] = 1.0 / std::sqrt(w.nrm[j]);
    }
    for (int64_t i = 0; i < nk; ++i) {
        double* bi = w.b + i * ld;
#pragma omp simd
        for (int64_t j = 0; j < nk; ++j) {
            bi[j] *= w.nrm[j];
        }
    }
    // Columns left, grouped by kind, and the deflated ones after them, copied
    // to a (the yr plane); the products into the yi plane.
    int64_t count[4] = {0, 0, 0, 0};
    for (int64_t i = 0; i < nk; ++i) {
        ++count[w.kind[w.nd[i]]];
    }
    int64_t start[4] = {0, 0, count[1], count[1] + count[2]};
    for (int64_t i = 0; i < nk; ++i) {
        w.ot[start[w.kind[w.nd[i]]]++] = i;
    }
    int64_t* col = w.perm;  // free again: the columns copied, in that order
    for (int64_t p = 0; p < nk; ++p) {
        col[p] = w.nd[w.ot[p]];
    }
    for (int64_t t = 0; t < ndef; ++t) {
        col[nk + t] = w.src[n - 1 - t];
    }
    double* a = in.yr;
    double* cm = in.yi;
    for (int64_t row = 0; row < n; ++row) {
        const double* qr = q + row * ld;
        double* ar = a + row * ld;
        for (int64_t p = 0; p < n; ++p) {
            ar[p] = qr[col[p]];
        }
    }
    if (nk > 0) {
        const int64_t n12 = count[1] + count[2];
        gemm(ld, a, w.b, w.ot, 0, n12, 0, h, width, cm);
        gemm(ld, a, w.b, w.ot, count[1], nk, h, n, width, cm);
    }
    // The merged eigenpairs in ascending order.
    for (int64_t j = 0; j < nk; ++j) {
        w.vals[j] = w.lam[j];
    }
    for (int64_t t = 0; t < ndef; ++t) {
        w.vals[nk + t] = w.dv[w.src[n - 1 - t]];
    }
    sort_indices(n, w.vals, w.pos);
    for (int64_t m = 0; m < n; ++m) {
        in.d[lo + m] = w.vals[w.pos[m]];
    }
    for (int64_t row = 0; row < n; ++row) {
        double* qr = q + row * ld;
        const double* ar = a + row * ld;
        const double* cr = cm + row * ld;
        for (int64_t m = 0; m < n; ++m) {
            const int64_t s = w.pos[m];
            qr[m] = s < nk ? cr[s] : ar[s];
        }
    }
}

// The blocks' tree walked depth first without recursion: each block is torn
// in two (its halves' touching diagonal elements lowered by |beta|), the
// halves are solved, then merged.
QUORVEL_INLINE int solve_tree(Dc& c, int64_t n) {
    struct Frame {
        int64_t lo;
        int64_t n;
        int stage;
    };
    Frame stack[64];
    int top = 0;
    stack[0] = Frame{0, n, 0};
    while (top >= 0) {
        Frame& f = stack[top];
        if (f.n <= LEAF) {
            const int info = solve_leaf(c, f.lo, f.n);
            if (info != 0) {
                return info;
            }
            --top;
            continue;
        }
        const int64_t h = f.n / 2;
        if (f.stage == 0) {
            const double beta = std::fabs(c.in->e[f.lo + h - 1]);
            c.in->d[f.lo + h - 1] -= beta;
            c.in->d[f.lo + h] -= beta;
            f.stage = 1;
            stack[++top] = Frame{f.lo, h, 0};
        } else if (f.stage == 1) {
            f.stage = 2;
            stack[++top] = Frame{f.lo + h, f.n - h, 0};
        } else {
            merge(c, f.lo, f.n, h, c.in->e[f.lo + h - 1]);
            --top;
        }
    }
    return 0;
}

// W[t0 .. t0+6) = V^H Y on four columns: V's column t is zero above its row
// t. Twelve accumulators, each with one fused multiply-add per product term.
QUORVEL_INLINE void wy_project(int64_t rows, int64_t ld, int64_t t0, const double* vbr,
                               const double* vbi, const double* yr, const double* yi, Vec4* wr,
                               Vec4* wi) {
    constexpr int64_t NB = DC_BLOCK;
    Vec4 ar[6];
    Vec4 ai[6];
    #pragma GCC unroll 8
    for (int u = 0; u < 6; ++u) {
        ar[u] = splat(0.0);
        ai[u] = splat(0.0);
    }
    for (int64_t j = t0; j < rows; ++j) {
        const Vec4 y1 = load4(yr + j * ld);
        const Vec4 y2 = load4(yi + j * ld);
        const double* pr = vbr + j * NB + t0;
        const double* pi = vbi + j * NB + t0;
        #pragma GCC unroll 8
        for (int u = 0; u < 6; ++u) {
            const Vec4 vr = splat(pr[u]);
            ar[u] += vr * y1;
            ai[u] += vr * y2;
            const Vec4 vi = splat(pi[u]);
            ar[u] += vi * y2;
            ai[u] -= vi * y1;
        }
    }
    #pragma GCC unroll 8
    for (int u = 0; u < 6; ++u) {
        wr[t0 + u] = ar[u];
        wi[t0 + u] = ai[u];
    }
}

// Y[j0 .. j0+R) -= (V T) W on four columns.
template <int R>
QUORVEL_INLINE void wy_update(int64_t ld, int64_t j0, const double* vbr, const double* vbi,
                              const Vec4* wr, const Vec4* wi, double* yr, double* yi) {
    constexpr int64_t NB = DC_BLOCK;
    Vec4 cr[R];
    Vec4 ci[R];
    #pragma GCC unroll 8
    for (int u = 0; u < R; ++u) {
        cr[u] = load4(yr + (j0 + u) * ld);
        ci[u] = load4(yi + (j0 + u) * ld);
    }
    for (int64_t t = 0; t < NB; ++t) {
        const Vec4 xr = wr[t];
        const Vec4 xi = wi[t];
        #pragma GCC unroll 8
        for (int u = 0; u < R; ++u) {
            const Vec4 vr = splat(vbr[(j0 + u) * NB + t]);
            cr[u] -= vr * xr;
            ci[u] -= vr * xi;
            const Vec4 vi = splat(vbi[(j0 + u) * NB + t]);
            cr[u] += vi * xi;
            ci[u] -= vi * xr;
        }
    }
    #pragma GCC unroll 8
    for (int u = 0; u < R; ++u) {
        store4(yr + (j0 + u) * ld, cr[u]);
        store4(yi + (j0 + u) * ld, ci[u]);
    }
}

// Y <- Y - (V T) (V^H Y) on the rows r0 ... n-1 of the planes (yr, yi), four
// columns at a time; V (rows x DC_BLOCK, zero outside each reflector) and V T the block's.
QUORVEL_INLINE void apply_block(int64_t n, int64_t ld, int64_t r0, const DcWork& w, double* yr,
                                double* yi) {
    constexpr int64_t NB = DC_BLOCK;
    static_assert(NB % 6 == 0, "the block is a whole number of six-row tiles");
    const int64_t rows = n - r0;
    for (int64_t m = 0; m < ld; m += 4) {
        double* yrm = yr + r0 * ld + m;
        double* yim = yi + r0 * ld + m;
        Vec4 wr[NB];
        Vec4 wi[NB];
        for (int64_t t0 = 0; t0 < NB; t0 += 6) {
            wy_project(rows, ld, t0, w.vbr, w.vbi, yrm, yim, wr, wi);
        }
        int64_t j = 0;
        for (; j + 6 <= rows; j += 6) {
            wy_update<6>(ld, j, w.vtr, w.vti, wr, wi, yrm, yim);
        }
        switch (rows - j) {
            case 5: wy_update<5>(ld, j, w.vtr, w.vti, wr, wi, yrm, yim); break;
            case 4: wy_update<4>(ld, j, w.vtr, w.vti, wr, wi, yrm, yim); break;
            case 3: wy_update<3>(ld, j, w.vtr, w.vti, wr, wi, yrm, yim); break;
            case 2: wy_update<2>(ld, j, w.vtr, w.vti, wr, wi, yrm, yim); break;
            case 1: wy_update<1>(ld, j, w.vtr, w.vti, wr, wi, yrm, yim); break;
            default: break;
        }
    }
}

// Y = Q D Z with Q = P_0 P_1 ... P_{n-3}, the reflectors applied in blocks, last block first.
QUORVEL_INLINE void back_transform_wy(const DcInput& in, const DcWork& w) {
    constexpr int64_t NB = DC_BLOCK;
    const int64_t n = in.n;
    const int64_t ld = in.ld;
    for (int64_t j = 0; j < n; ++j) {
        const double* zr = in.q + j * ld;
        double* yr = in.yr + j * ld;
        double* yi = in.yi + j * ld;
        const double pr = in.phr[j];
        const double pi = in.phi[j];
        for (int64_t m = 0; m < n; ++m) {
            yr[m] = pr * zr[m];
            yi[m] = pi * zr[m];
        }
        for (int64_t m = n; m < ld; ++m) {
            yr[m] = 0.0;
            yi[m] = 0.0;
        }
    }
    for (int64_t hi = n - 3; hi >= 0; hi -= NB) {
        const int64_t lo = std::max<int64_t>(0, hi - NB + 1);
        const int64_t b = hi - lo + 1;
        const int64_t r0 = lo + 1;
        const int64_t rows = n - r0;
        // V: column t is reflector lo + t, from row lo + t + 1 (local row t) on.
        for (int64_t j = 0; j < rows; ++j) {
            for (int64_t t = 0; t < NB; ++t) {
                const int64_t k = lo + t;
                const bool on = t < b && j >= t && in.tau[k] != 0.0;
                w.vbr[j * NB + t] = on ? in.sr[k * ld + r0 + j] : 0.0;
                w.vbi[j * NB + t] = on ? in.si[k * ld + r0 + j] : 0.0;
            }
        }
        // T: H_0 H_1 ... H_{b-1} = I - V T V^H, column by column.
        for (int64_t t = 0; t < NB * NB; ++t) {
            w.tr[t] = 0.0;
            w.ti[t] = 0.0;
        }
        // G = V^H V (upper part), one pass over the rows, then T column by column.
        double* gr = w.gr;
        double* gi = w.gi;
        for (int64_t t = 0; t < NB * NB; ++t) {
            gr[t] = 0.0;
            gi[t] = 0.0;
        }
        for (int64_t j = 0; j < rows; ++j) {
            const double* pr = w.vbr + j * NB;
            const double* pi = w.vbi + j * NB;
            const int64_t umax = std::min<int64_t>(b, j + 1);
            for (int64_t u = 0; u < umax; ++u) {
                const double xr = pr[u];
                const double xi = pi[u];
                double* g1 = gr + u * NB;
                double* g2 = gi + u * NB;
#pragma omp simd
                for (int64_t t = u + 1; t < NB; ++t) {
                    g1[t] += xr * pr[t] + xi * pi[t];
                    g2[t] += xr * pi[t] - xi * pr[t];
                }
            }
        }
        for (int64_t t = 0; t < b; ++t) {
            const double tau = in.tau[lo + t];
            if (tau == 0.0) {
                continue;
            }
            for (int64_t u = 0; u < t; ++u) {
                double sr = 0.0;
                double si = 0.0;
                for (int64_t s = u; s < t; ++s) {
                    const double tr = w.tr[u * NB + s];
                    const double ti = w.ti[u * NB + s];
                    sr += tr * gr[s * NB + t] - ti * gi[s * NB + t];
                    si += tr * gi[s * NB + t] + ti * gr[s * NB + t];
                }
                w.tr[u * NB + t] = -tau * sr;
                w.ti[u * NB + t] = -tau * si;
            }
            w.tr[t * NB + t] = tau;
        }
        // V T, row by row.
        for (int64_t j = 0; j < rows; ++j) {
            const double* pr = w.vbr + j * NB;
            const double* pi = w.vbi + j * NB;
            double* qr = w.vtr + j * NB;
            double* qi = w.vti + j * NB;
            for (int64_t t = 0; t < NB; ++t) {
                qr[t] = 0.0;
                qi[t] = 0.0;
            }
            const int64_t umax = std::min<int64_t>(b, j + 1);
            for (int64_t u = 0; u < umax; ++u) {
                const double xr = pr[u];
                const double xi = pi[u];
                const double* t1 = w.tr + u * NB;
                const double* t2 = w.ti + u * NB;
#pragma omp simd
                for (int64_t t = u; t < NB; ++t) {
                    qr[t] += xr * t1[t] - xi * t2[t];
                    qi[t] += xr * t2[t] + xi * t1[t];
                }
            }
        }
        apply_block(n, ld, r0, w, in.yr, in.yi);
    }
}

// sqrt(x^2 + y^2) without overflow or harmful underflow.
QUORVEL_INLINE double norm2(double x, double y) {
    const double big = std::max(std::fabs(x), std::fabs(y));
    if (big > 1e-150 && big < 1e150) {
        return std::sqrt(x * x + y * y);
    }
    return std::hypot(x, y);
}

// Row i (columns i ... n-1) of the trailing block: the pending rank-two change
// S -= v w^H + w v^H of the previous step applied (PREV), then, with MATVEC,
// its share of p = S u (u the new reflector): the row's dot product returned
// in (*sr, *si), the conjugate column's added to p.
template <bool PREV, bool MATVEC>
QUORVEL_INLINE void fused_row(int64_t n, int64_t i, double* __restrict rr, double* __restrict ri,
                              const double* __restrict vr, const double* __restrict vi,
                              const double* __restrict wr, const double* __restrict wi,
                              const double* __restrict ur, const double* __restrict ui,
                              double* __restrict pr, double* __restrict pim, double* acc_r,
                              double* acc_i) {
    const double vir = PREV ? vr[i] : 0.0;
    const double vii = PREV ? vi[i] : 0.0;
    const double wir = PREV ? wr[i] : 0.0;
    const double wii = PREV ? wi[i] : 0.0;
    double dii = rr[i];
    if (PREV) {
        dii -= 2.0 * (vir * wir + vii * wii);
        rr[i] = dii;
        ri[i] = 0.0;
    }
    if (!MATVEC) {
#pragma omp simd
        for (int64_t j = i + 1; j < n; ++j) {
            rr[j] -= (vir * wr[j] + vii * wi[j]) + (wir * vr[j] + wii * vi[j]);
            ri[j] -= (vii * wr[j] - vir * wi[j]) + (wii * vr[j] - wir * vi[j]);
        }
        return;
    }
    const double uir = ur[i];
    const double uii = ui[i];
    double a1 = dii * uir;
    double a2 = 0.0;
    double b1 = dii * uii;
    double b2 = 0.0;
#pragma omp simd reduction(+ : a1, a2, b1, b2)
    for (int64_t j = i + 1; j < n; ++j) {
        double x = rr[j];
        double y = ri[j];
        if (PREV) {
            x -= (vir * wr[j] + vii * wi[j]) + (wir * vr[j] + wii * vi[j]);
            y -= (vii * wr[j] - vir * wi[j]) + (wii * vr[j] - wir * vi[j]);
            rr[j] = x;
            ri[j] = y;
        }
        a1 += x * ur[j];
        a2 += y * ui[j];
        b1 += x * ui[j];
        b2 += y * ur[j];
        pr[j] += x * uir + y * uii;
        pim[j] += x * uii - y * uir;
    }
    *acc_r = a1 - a2;
    *acc_i = b1 + b2;
}

// fused_row<PREV, true> on rows i and i+1 together: the columns' vectors (v,
// w, u) are loaded and p is read and written once for both rows.
template <bool PREV>
QUORVEL_INLINE void fused_pair(int64_t n, int64_t i, int64_t ld, double* __restrict rr,
                               double* __restrict ri, const double* __restrict vr,
                               const double* __restrict vi, const double* __restrict wr,
                               const double* __restrict wi, const double* __restrict ur,
                               const double* __restrict ui, double* __restrict pr,
                               double* __restrict pim) {
    double* __restrict r0 = rr;
    double* __restrict q0 = ri;
    double* __restrict r1 = rr + ld;
    double* __restrict q1 = ri + ld;
    const int64_t i1 = i + 1;
    const double v0r = PREV ? vr[i] : 0.0;
    const double v0i = PREV ? vi[i] : 0.0;
    const double w0r = PREV ? wr[i] : 0.0;
    const double w0i = PREV ? wi[i] : 0.0;
    const double v1r = PREV ? vr[i1] : 0.0;
    const double v1i = PREV ? vi[i1] : 0.0;
    const double w1r = PREV ? wr[i1] : 0.0;
    const double w1i = PREV ? wi[i1] : 0.0;
    double d0 = r0[i];
    double d1 = r1[i1];
    // Row i's elements i and i+1, row i+1's element i+1.
    double x01 = r0[i1];
    double y01 = q0[i1];
    if (PREV) {
        d0 -= 2.0 * (v0r * w0r + v0i * w0i);
        d1 -= 2.0 * (v1r * w1r + v1i * w1i);
        x01 -= (v0r * wr[i1] + v0i * wi[i1]) + (w0r * vr[i1] + w0i * vi[i1]);
        y01 -= (v0i * wr[i1] - v0r * wi[i1]) + (w0i * vr[i1] - w0r * vi[i1]);
        r0[i] = d0;
        q0[i] = 0.0;
        r1[i1] = d1;
        q1[i1] = 0.0;
        r0[i1] = x01;
        q0[i1] = y01;
    }
    const double u0r = ur[i];
    const double u0i = ui[i];
    const double u1r = ur[i1];
    const double u1i = ui[i1];
    double a1 = d0 * u0r + x01 * u1r;
    double a2 = y01 * u1i;
    double b1 = d0 * u0i + x01 * u1i;
    double b2 = y01 * u1r;
    double c1 = d1 * u1r;
    double c2 = 0.0;
    double e1 = d1 * u1i;
    double e2 = 0.0;
    double p1r = x01 * u0r + y01 * u0i;  // row i's share of p[i+1]
    double p1i = x01 * u0i - y01 * u0r;
#pragma omp simd reduction(+ : a1, a2, b1, b2, c1, c2, e1, e2)
    for (int64_t j = i + 2; j < n; ++j) {
        double x = r0[j];
        double y = q0[j];
        double s = r1[j];
        double t = q1[j];
        if (PREV) {
            const double vjr = vr[j];
            const double vji = vi[j];
            const double wjr = wr[j];
            const double wji = wi[j];
            x -= (v0r * wjr + v0i * wji) + (w0r * vjr + w0i * vji);
            y -= (v0i * wjr - v0r * wji) + (w0i * vjr - w0r * vji);
            s -= (v1r * wjr + v1i * wji) + (w1r * vjr + w1i * vji);
            t -= (v1i * wjr - v1r * wji) + (w1i * vjr - w1r * vji);
            r0[j] = x;
            q0[j] = y;
            r1[j] = s;
            q1[j] = t;
        }
        const double ujr = ur[j];
        const double uji = ui[j];
        a1 += x * ujr;
        a2 += y * uji;
        b1 += x * uji;
        b2 += y * ujr;
        c1 += s * ujr;
        c2 += t * uji;
        e1 += s * uji;
        e2 += t * ujr;
        pr[j] += (x * u0r + y * u0i) + (s * u1r + t * u1i);
        pim[j] += (x * u0i - y * u0r) + (s * u1i - t * u1r);
    }
    pr[i] += a1 - a2;
    pim[i] += b1 + b2;
    pr[i1] += (c1 - c2) + p1r;
    pim[i1] += (e1 + e2) + p1i;
}

// Householder reduction of the Hermitian matrix in (sr, si) (upper triangles,
// leading dimension ld) to real-symmetric-tridiagonal form up to a unitary
// diagonal, with the same results as the solver's step-by-step reduction but
// one pass over the trailing block per step: step k's rank-two change is
// applied to each row just before the row's product with reflector k+1.
// Reflector k (scale tau[k], 0: none) is left in row k from column k+1 on,
// |alpha_k| in e[k], and alpha_k (or, without a reflector, the element itself)
// in (ar[k], ai[k]). work: 4 pad4(n) doubles.
QUORVEL_INLINE void reduce_fused(int64_t n, int64_t ld, double* sr, double* si, double* tau,
                                 double* e, double* ar, double* ai, double* work) {
    double* pbuf[2] = {work, work + 2 * pad4(n)};
    int cur = 0;
    bool prev = false;
    const double* vr = nullptr;  // the pending change: v (a row of the planes) and w
    const double* vi = nullptr;
    const double* wr = nullptr;
    const double* wi = nullptr;
    for (int64_t k = 0; k + 2 < n; ++k) {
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
        if (tail < 1e-300) {
            tau[k] = 0.0;
            e[k] = 0.0;
            ar[k] = x0r;
            ai[k] = x0i;
            if (prev) {
                for (int64_t i = j0; i < n; ++i) {
                    fused_row<true, false>(n, i, sr + i * ld, si + i * ld, vr, vi, wr, wi,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
                }
            }
            prev = false;
            continue;
        }
        const double a0 = norm2(x0r, x0i);
        const double xnorm = std::sqrt(a0 * a0 + tail);
        double cr = 1.0;
        double ci = 0.0;
        if (a0 > 0.0) {
            cr = x0r / a0;
            ci = x0i / a0;
        }
        const double beta = 1.0 / (xnorm * (xnorm + a0));
        ur[j0] = cr * (a0 + xnorm);
        ui[j0] = ci * (a0 + xnorm);
        for (int64_t j = j0 + 1; j < n; ++j) {
            ui[j] = -ui[j];
        }
        double* pr = pbuf[cur];
        double* pim = pbuf[cur] + pad4(n);
        for (int64_t j = j0; j < n; ++j) {
            pr[j] = 0.0;
            pim[j] = 0.0;
        }
        int64_t i = j0;
        for (; i + 2 <= n; i += 2) {
            if (prev) {
                fused_pair<true>(n, i, ld, sr + i * ld, si + i * ld, vr, vi, wr, wi, ur, ui, pr,
                                 pim);
            } else {
                fused_pair<false>(n, i, ld, sr + i * ld, si + i * ld, vr, vi, wr, wi, ur, ui, pr,
                                  pim);
            }
        }
        for (; i < n; ++i) {
            double accr = 0.0;
            double acci = 0.0;
            if (prev) {
                fused_row<true, true>(n, i, sr + i * ld, si + i * ld, vr, vi, wr, wi, ur, ui, pr,
                                      pim, &accr, &acci);
            } else {
                fused_row<false, true>(n, i, sr + i * ld, si + i * ld, vr, vi, wr, wi, ur, ui,
                                       pr, pim, &accr, &acci);
            }
            pr[i] += accr;
            pim[i] += acci;
        }
        double vp = 0.0;
#pragma omp simd reduction(+ : vp)
        for (int64_t j = j0; j < n; ++j) {
            pr[j] *= beta;
            pim[j] *= beta;
            vp += ur[j] * pr[j] + ui[j] * pim[j];
        }
        const double kk = 0.5 * beta * vp;
        for (int64_t j = j0; j < n; ++j) {
            pr[j] -= kk * ur[j];
            pim[j] -= kk * ui[j];
        }
        tau[k] = beta;
        e[k] = xnorm;
        ar[k] = -cr * xnorm;
        ai[k] = -ci * xnorm;
        prev = true;
        vr = ur;
        vi = ui;
        wr = pr;
        wi = pim;
        cur ^= 1;
        // Row k+1 is the next step's column: bring it up to date now.
        fused_row<true, false>(n, j0, sr + j0 * ld, si + j0 * ld, vr, vi, wr, wi, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    if (prev && n >= 2) {
        fused_row<true, false>(n, n - 1, sr + (n - 1) * ld, si + (n - 1) * ld, vr, vi, wr, wi,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

QUORVEL_INLINE int dc_body(const DcInput& in, double* evals, double* out, QlFn ql) {
    const int64_t n = in.n;
    const int64_t ld = in.ld;
    Dc c{&in, carve_dc(n, ld, in.work), ql};
    for (int64_t k = 0; k < n * ld; ++k) {
        in.q[k] = 0.0;
    }
    const int info = solve_tree(c, n);
    if (info != 0) {
        return info;
    }
    back_transform_wy(in, c.w);
    for (int64_t m = 0; m < n; ++m) {
        evals[m] = in.d[m];
    }
    // Transposed in bands of eight rows of Y, whose cache lines stay in use
    // while the band's columns are copied.
    for (int64_t jb = 0; jb < n; jb += 8) {
        const int64_t je = std::min(n, jb + 8);
        for (int64_t m = 0; m < n; ++m) {
            double* row = out + 2 * m * n;
            for (int64_t j = jb; j < je; ++j) {
                row[2 * j] = in.yr[j * ld + m];
                row[2 * j + 1] = -in.yi[j * ld + m];
            }
        }
    }
    return 0;
}

}  // namespace

int64_t dc_reduce_length(int64_t n) { return n > 0 ? 4 * pad4(n) : 0; }

int64_t dc_work_length(int64_t n) {
    if (n <= 0) {
        return 0;
    }
    return n * pad4(n) + 8 * pad4(n) + 6 * pad4(n) + LEAF * pad4(LEAF) + 2 * pad4(LEAF) +
           4 * n * DC_BLOCK + 4 * DC_BLOCK * DC_BLOCK;
}

__attribute__((target("avx2,fma"))) void dc_reduce_avx2(int64_t n, int64_t ld, double* sr,
                                                        double* si, double* tau, double* e,
                                                        double* ar, double* ai, double* work) {
    reduce_fused(n, ld, sr, si, tau, e, ar, ai, work);
}

void dc_reduce_generic(int64_t n, int64_t ld, double* sr, double* si, double* tau, double* e,
                       double* ar, double* ai, double* work) {
    reduce_fused(n, ld, sr, si, tau, e, ar, ai, work);
}

__attribute__((target("avx2,fma"))) int dc_vectors_avx2(const DcInput& in, double* evals,
                                                        double* out) {
    return dc_body(in, evals, out, tridiagonal_ql_avx2);
}

int dc_vectors_generic(const DcInput& in, double* evals, double* out) {
    return dc_body(in, evals, out, tridiagonal_ql_generic);
}
