#include "eigen_batch.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

#include "kernel_isa.h"

#define QUORVEL_INLINE inline __attribute__((always_inline))

// Vector arguments and results pass only between functions inlined into the
// two entry points below, each compiled for its instruction set: no call
// crosses the ABI that -Wpsabi warns about.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Iterations allowed per eigenvalue before the QL iteration gives up.
constexpr int MAX_SWEEPS = 30;

// The lane types, one matrix per double: SSE2 and AVX2 registers, loaded and
// stored unaligned.
typedef double V2 __attribute__((vector_size(16), aligned(8)));
typedef double V4 __attribute__((vector_size(32), aligned(8)));

template <class V>
constexpr int lanes_of() {
    return static_cast<int>(sizeof(V) / sizeof(double));
}

// The mask type of a lane type: all bits set in a lane where a comparison holds.
template <class V>
using Mask = decltype(V{} < V{});

template <class V>
QUORVEL_INLINE V splat(double x) {
    V v;
    for (int l = 0; l < lanes_of<V>(); ++l) {
        v[l] = x;
    }
    return v;
}

template <class V>
QUORVEL_INLINE V vabs(const V& x) {
    using M = Mask<V>;
    return (V)((M)x & ~(M)splat<V>(-0.0));
}

template <class V>
QUORVEL_INLINE V vsqrt(const V& x) {
    V r;
    for (int l = 0; l < lanes_of<V>(); ++l) {
        r[l] = __builtin_sqrt(x[l]);
    }
    return r;
}

template <class V>
QUORVEL_INLINE bool all_lanes(const Mask<V>& m) {
    bool all = true;
    for (int l = 0; l < lanes_of<V>(); ++l) {
        all = all && m[l] != 0;
    }
    return all;
}

// sqrt(x^2 + y^2) without overflow or harmful underflow, lane by lane: the
// plain formula where the squares are safe, a scaled one elsewhere.
template <class V>
QUORVEL_INLINE V norm2(const V& x, const V& y) {
    const V ax = vabs(x);
    const V ay = vabs(y);
    const V big = ax > ay ? ax : ay;
    const V plain = vsqrt(x * x + y * y);
    const Mask<V> safe = (big > 1e-150) & (big < 1e150);
    if (all_lanes<V>(safe)) {
        return plain;
    }
    const V small = ax > ay ? ay : ax;
    const V ratio = small / big;
    const V scaled = big * vsqrt(splat<V>(1.0) + ratio * ratio);
    return safe ? plain : (big == 0.0 ? splat<V>(0.0) : scaled);
}

// The same for one lane's numbers (the shifts, formed lane by lane).
QUORVEL_INLINE double norm2(double x, double y) {
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    const double big = ax > ay ? ax : ay;
    if (big > 1e-150 && big < 1e150) {
        return std::sqrt(x * x + y * y);
    }
    return std::hypot(x, y);
}

// The workspace, in lane vectors: element (i, j) of the n x n planes is
// at i * n + j, one matrix per lane.
template <class V>
struct Work {
    V* sr;  // upper triangle, real part; row k's tail becomes reflector k
    V* si;  // imaginary part
    V* d;   // diagonal of the tridiagonal matrix, then the eigenvalues
    V* e;   // off-diagonal (e[j] couples j and j + 1)
    V* tau; // reflector scales (0: no reflector)
    V* pr;  // the vector p, then w, of one reduction step
    V* pi;
    V* phr;  // the unitary diagonal that makes the tridiagonal matrix real
    V* phi;
    int64_t* idx;  // n x lanes: each lane's ascending order
    V* rc;   // cosines and sines of one QL sweep's rotations, and where they apply
    V* rs;
    V* rm;
    V* z;    // eigenvectors of the tridiagonal matrices, one per row
    V* yr;   // eigenvectors of the matrices, one per row
    V* yi;
};

template <class V>
int64_t work_length(int64_t n, bool vectors) {
    return lanes_of<V>() * (2 * n * n + 8 * n + (vectors ? 3 * n * n + 3 * n : 0));
}

template <class V>
Work<V> carve(int64_t n, bool vectors, double* work) {
    V* p = reinterpret_cast<V*>(work);
    auto take = [&p](int64_t count) {
        V* out = p;
        p += count;
        return out;
    };
    Work<V> w{};
    w.sr = take(n * n);
    w.si = take(n * n);
    w.d = take(n);
    w.e = take(n);
    w.tau = take(n);
    w.pr = take(n);
    w.pi = take(n);
    w.phr = take(n);
    w.phi = take(n);
    static_assert(sizeof(int64_t) == sizeof(double), "one index per double");
    w.idx = reinterpret_cast<int64_t*>(take(n));
    if (vectors) {
        w.rc = take(n);
        w.rs = take(n);
        w.rm = take(n);
        w.z = take(n * n);
        w.yr = take(n * n);
        w.yi = take(n * n);
    }
    return w;
}

// One Householder step, every lane: the reflector P = I - tau v v^H maps
// column k below the diagonal onto a multiple alpha of the first unit
// vector, and the trailing block becomes P S P. A lane whose column is
// already tridiagonal (its tail below rounding) gets tau = 0 and keeps its
// column as it is.
template <class V>
QUORVEL_INLINE void reduce_step(int64_t n, int64_t k, const Work<V>& w) {
    using M = Mask<V>;
    V* __restrict sr = w.sr;
    V* __restrict si = w.si;
    V* __restrict pr = w.pr;
    V* __restrict pim = w.pi;
    V* ur = sr + k * n;
    V* ui = si + k * n;
    const int64_t j0 = k + 1;
    V tail = splat<V>(0.0);
    for (int64_t j = j0 + 1; j < n; ++j) {
        tail += ur[j] * ur[j] + ui[j] * ui[j];
    }
    const V x0r = ur[j0];
    const V x0i = -ui[j0];
    const M skip = tail < 1e-300;
    const V a0 = norm2(x0r, x0i);
    const V xnorm = vsqrt(a0 * a0 + tail);
    const M pos = a0 > 0.0;
    const V cr = pos ? x0r / a0 : splat<V>(1.0);
    const V ci = pos ? x0i / a0 : splat<V>(0.0);
    const V one = splat<V>(1.0);
    const V beta = skip ? splat<V>(0.0) : one / (xnorm * (xnorm + a0));
    ur[j0] = skip ? ur[j0] : cr * (a0 + xnorm);
    ui[j0] = skip ? ui[j0] : ci * (a0 + xnorm);
    for (int64_t j = j0 + 1; j < n; ++j) {
        ui[j] = skip ? ui[j] : -ui[j];
    }
    const V* vr = ur;
    const V* vi = ui;
    // p = beta S v, S Hermitian with its upper triangle stored.
    for (int64_t j = j0; j < n; ++j) {
        pr[j] = splat<V>(0.0);
        pim[j] = splat<V>(0.0);
    }
    for (int64_t i = j0; i < n; ++i) {
        const V* rr = sr + i * n;
        const V* ri = si + i * n;
        const V vir = vr[i];
        const V vii = vi[i];
        V accr = rr[i] * vir;
        V acci = rr[i] * vii;
        for (int64_t j = i + 1; j < n; ++j) {
            accr += rr[j] * vr[j] - ri[j] * vi[j];
            acci += rr[j] * vi[j] + ri[j] * vr[j];
            pr[j] += rr[j] * vir + ri[j] * vii;
            pim[j] += rr[j] * vii - ri[j] * vir;
        }
        pr[i] += accr;
        pim[i] += acci;
    }
    V vp = splat<V>(0.0);
    for (int64_t j = j0; j < n; ++j) {
        pr[j] *= beta;
        pim[j] *= beta;
        vp += vr[j] * pr[j] + vi[j] * pim[j];
    }
    const V kk = 0.5 * beta * vp;
    for (int64_t j = j0; j < n; ++j) {
        pr[j] -= kk * vr[j];
        pim[j] -= kk * vi[j];
    }
    // S -= v w^H + w v^H, upper triangle only.
    for (int64_t i = j0; i < n; ++i) {
        V* rr = sr + i * n;
        V* ri = si + i * n;
        const V vir = vr[i];
        const V vii = vi[i];
        const V wir = pr[i];
        const V wii = pim[i];
        for (int64_t j = i; j < n; ++j) {
            rr[j] -= (vir * pr[j] + vii * pim[j]) + (wir * vr[j] + wii * vi[j]);
            ri[j] -= (vii * pr[j] - vir * pim[j]) + (wii * vr[j] - wir * vi[j]);
        }
    }
    w.tau[k] = beta;
    w.e[k] = skip ? splat<V>(0.0) : xnorm;
    // alpha, for the phases; the element itself where there is no reflector
    w.pr[k] = skip ? x0r : -cr * xnorm;
    w.pi[k] = skip ? x0i : -ci * xnorm;
}

// One lane's element j of a vector array.
template <class V>
QUORVEL_INLINE double& at(V* v, int64_t j, int lane) {
    return reinterpret_cast<double*>(v)[j * lanes_of<V>() + lane];
}

// The queued rotations of one sweep, rows lo ... hi, on the rows of z: rc, rs
// and rm (the lanes each rotation applies to) at the upper row's index.
template <class V>
QUORVEL_INLINE void rotate_rows(int64_t n, int64_t lo, int64_t hi, const Work<V>& w) {
    using M = Mask<V>;
    V* __restrict z = w.z;
    const V* __restrict rc = w.rc;
    const V* __restrict rs = w.rs;
    const V* __restrict rm = w.rm;
    int64_t k = 0;
    for (; k + 4 <= n; k += 4) {
        V c0 = z[hi * n + k];
        V c1 = z[hi * n + k + 1];
        V c2 = z[hi * n + k + 2];
        V c3 = z[hi * n + k + 3];
        for (int64_t i = hi - 1; i >= lo; --i) {
            const V c = rc[i];
            const V s = rs[i];
            const M on = (M)rm[i];
            V* row = z + i * n + k;
            V* below = z + (i + 1) * n + k;
            const V a0 = row[0];
            const V a1 = row[1];
            const V a2 = row[2];
            const V a3 = row[3];
            below[0] = on ? s * a0 + c * c0 : c0;
            below[1] = on ? s * a1 + c * c1 : c1;
            below[2] = on ? s * a2 + c * c2 : c2;
            below[3] = on ? s * a3 + c * c3 : c3;
            c0 = on ? c * a0 - s * c0 : a0;
            c1 = on ? c * a1 - s * c1 : a1;
            c2 = on ? c * a2 - s * c2 : a2;
            c3 = on ? c * a3 - s * c3 : a3;
        }
        V* first = z + lo * n + k;
        first[0] = c0;
        first[1] = c1;
        first[2] = c2;
        first[3] = c3;
    }
    for (; k < n; ++k) {
        V carry = z[hi * n + k];
        for (int64_t i = hi - 1; i >= lo; --i) {
            const M on = (M)rm[i];
            const V a = z[i * n + k];
            z[(i + 1) * n + k] = on ? rs[i] * a + rc[i] * carry : carry;
            carry = on ? rc[i] * a - rs[i] * carry : a;
        }
        z[lo * n + k] = carry;
    }
}

// Implicit QL with Wilkinson shifts on every lane's d and e (e[n-1] = 0),
// rotating the rows of z when vectors are asked for. Each lane deflates and
// shifts on its own numbers; a sweep runs over the union of the lanes'
// active ranges, and a rotation outside a lane's range (or after its
// iteration has ended) leaves that lane's values as they were. unconverged
// receives each lane's count of unconverged eigenvalues.
template <class V>
QUORVEL_INLINE void tridiagonal_ql(int64_t n, bool vectors, const Work<V>& w, int* unconverged) {
    using M = Mask<V>;
    constexpr int W = lanes_of<V>();
    constexpr double EPS2 = (DBL_EPSILON / 2) * (DBL_EPSILON / 2);
    constexpr double SAFMIN = DBL_MIN;
    V* __restrict d = w.d;
    V* __restrict e = w.e;
    int64_t first[W];
    int64_t last[W];
    int iter[W];
    for (int l = 0; l < W; ++l) {
        first[l] = 0;
        iter[l] = 0;
        unconverged[l] = 0;
    }
    for (;;) {
        // Each lane: deflate, then its range [first, last) and shift.
        V lo_v = splat<V>(-1.0);
        V hi_v = splat<V>(-1.0);
        V g = splat<V>(0.0);
        int64_t lo = n;
        int64_t hi = -1;
        for (int lane = 0; lane < W; ++lane) {
            int64_t l = first[lane];
            int64_t m = l;
            while (l < n) {
                m = l;
                for (; m < n - 1; ++m) {
                    const double em = std::fabs(at(e, m, lane));
                    const double dd = std::fabs(at(d, m, lane)) * std::fabs(at(d, m + 1, lane));
                    if (em * em <= EPS2 * dd + SAFMIN) {
                        at(e, m, lane) = 0.0;
                        break;
                    }
                }
                if (m != l) {
                    break;
                }
                ++l;
                iter[lane] = 0;
            }
            first[lane] = l;
            if (l >= n) {
                continue;
            }
            if (++iter[lane] > MAX_SWEEPS) {
                unconverged[lane] = static_cast<int>(n - l);
                first[lane] = n;
                continue;
            }
            const double el = at(e, l, lane);
            double gl = (at(d, l + 1, lane) - at(d, l, lane)) / (2.0 * el);
            const double r = norm2(gl, 1.0);
            gl = at(d, m, lane) - at(d, l, lane) + el / (gl + std::copysign(r, gl));
            g[lane] = gl;
            lo_v[lane] = static_cast<double>(l);
            hi_v[lane] = static_cast<double>(m);
            last[lane] = m;
            lo = l < lo ? l : lo;
            hi = m > hi ? m : hi;
        }
        if (hi < 0) {
            break;
        }
        V s = splat<V>(1.0);
        V c = splat<V>(1.0);
        V p = splat<V>(0.0);
        M stopped = lo_v < lo_v;  // none
        for (int64_t i = hi - 1; i >= lo; --i) {
            const double di = static_cast<double>(i);
            const M act = (lo_v <= di) & (hi_v > di) & ~stopped;
            const V ei = e[i];
            const V f = s * ei;
            const V b = c * ei;
            const V r = norm2(f, g);
            const M under = act & (r == 0.0);
            const M go = act & ~under;
            e[i + 1] = act ? r : e[i + 1];
            const V rinv = 1.0 / r;
            const V s2 = f * rinv;
            const V c2 = g * rinv;
            const V g2 = d[i + 1] - p;
            const V r2 = (d[i] - g2) * s2 + 2.0 * c2 * b;
            const V p2 = s2 * r2;
            d[i + 1] = go ? g2 + p2 : (under ? d[i + 1] - p : d[i + 1]);
            const V g3 = c2 * r2 - b;
            s = go ? s2 : s;
            c = go ? c2 : c;
            p = go ? p2 : p;
            g = go ? g3 : g;
            if (vectors) {
                w.rc[i] = c2;
                w.rs[i] = s2;
                w.rm[i] = (V)go;
            }
            stopped |= under;
        }
        for (int lane = 0; lane < W; ++lane) {
            if (lo_v[lane] < 0.0) {
                continue;
            }
            const int64_t l = first[lane];
            const int64_t m = last[lane];
            if (stopped[lane] == 0) {
                at(d, l, lane) -= p[lane];
                at(e, l, lane) = g[lane];
            }
            at(e, m, lane) = 0.0;
        }
        if (vectors) {
            rotate_rows(n, lo, hi, w);
        }
    }
}

// Y = Q D Z for every lane: the phases, then the reflectors, last first,
// on each eigenvector row.
template <class V>
QUORVEL_INLINE void back_transform(int64_t n, const Work<V>& w) {
    for (int64_t m = 0; m < n; ++m) {
        const V* zm = w.z + m * n;
        V* __restrict yr = w.yr + m * n;
        V* __restrict yi = w.yi + m * n;
        for (int64_t j = 0; j < n; ++j) {
            yr[j] = w.phr[j] * zm[j];
            yi[j] = w.phi[j] * zm[j];
        }
        for (int64_t k = n - 3; k >= 0; --k) {
            const V* __restrict vr = w.sr + k * n;
            const V* __restrict vi = w.si + k * n;
            V s0r = splat<V>(0.0);
            V s0i = splat<V>(0.0);
            V s1r = splat<V>(0.0);
            V s1i = splat<V>(0.0);
            int64_t j = k + 1;
            for (; j + 1 < n; j += 2) {
                s0r += vr[j] * yr[j] + vi[j] * yi[j];
                s0i += vr[j] * yi[j] - vi[j] * yr[j];
                s1r += vr[j + 1] * yr[j + 1] + vi[j + 1] * yi[j + 1];
                s1i += vr[j + 1] * yi[j + 1] - vi[j + 1] * yr[j + 1];
            }
            if (j < n) {
                s0r += vr[j] * yr[j] + vi[j] * yi[j];
                s0i += vr[j] * yi[j] - vi[j] * yr[j];
            }
            const V cr = w.tau[k] * (s0r + s1r);
            const V ci = w.tau[k] * (s0i + s1i);
            for (j = k + 1; j < n; ++j) {
                yr[j] -= cr * vr[j] - ci * vi[j];
                yi[j] -= cr * vi[j] + ci * vr[j];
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

// FIXED > 0: the body compiled for that one order, its loops unrolled.
template <class V, int64_t FIXED>
QUORVEL_INLINE void batch_body(int64_t order, int64_t count, double* const* a,
                               double* const* evals, bool vectors, double* work, int* status) {
    constexpr int W = lanes_of<V>();
    const int64_t n = FIXED > 0 ? FIXED : order;
    if (n <= 0) {
        for (int64_t l = 0; l < count; ++l) {
            status[l] = 0;
        }
        return;
    }
    // Each lane's largest magnitude of the upper triangle and scale, a power
    // of two taken as two factors so that neither overflows; the lanes past
    // count and the lanes holding a NaN or an infinity are zero matrices.
    int expo[W];
    bool bad[W];
    V f1 = splat<V>(1.0);
    V f2 = splat<V>(1.0);
    for (int l = 0; l < W; ++l) {
        expo[l] = 0;
        bad[l] = false;
        if (l >= count) {
            continue;
        }
        double amax = 0.0;
        bool finite = true;
        for (int64_t r = 0; r < n; ++r) {
            const double* row = a[l] + 2 * r * n;
            const double dr = std::fabs(row[2 * r]);
            finite = finite && std::isfinite(dr);
            amax = dr > amax ? dr : amax;
            for (int64_t c = 2 * (r + 1); c < 2 * n; ++c) {
                const double v = std::fabs(row[c]);
                finite = finite && std::isfinite(v);
                amax = v > amax ? v : amax;
            }
        }
        bad[l] = !finite;
        if (finite && amax > 0.0) {
            std::frexp(amax, &expo[l]);
            const int half = -expo[l] / 2;
            f1[l] = std::ldexp(1.0, half);
            f2[l] = std::ldexp(1.0, -expo[l] - half);
        }
    }
    const Work<V> w = carve<V>(n, vectors, work);
    for (int64_t r = 0; r < n; ++r) {
        for (int64_t c = r; c < n; ++c) {
            V re = splat<V>(0.0);
            V im = splat<V>(0.0);
            for (int l = 0; l < W; ++l) {
                if (l < count && !bad[l]) {
                    re[l] = a[l][2 * (r * n + c)];
                    im[l] = c > r ? a[l][2 * (r * n + c) + 1] : 0.0;
                }
            }
            w.sr[r * n + c] = (re * f1) * f2;
            w.si[r * n + c] = (im * f1) * f2;
        }
    }

    for (int64_t k = 0; k + 2 < n; ++k) {
        reduce_step(n, k, w);
    }
    // The last off-diagonal element is not reduced: T(n-1, n-2) = conj(S(n-2, n-1)).
    if (n >= 2) {
        w.pr[n - 2] = w.sr[(n - 2) * n + n - 1];
        w.pi[n - 2] = -w.si[(n - 2) * n + n - 1];
    }
    // The unitary diagonal D with D^H T D real: phase(j+1) = phase(j) e_j / |e_j|.
    w.phr[0] = splat<V>(1.0);
    w.phi[0] = splat<V>(0.0);
    for (int64_t j = 0; j + 1 < n; ++j) {
        const V er = w.pr[j];
        const V ei = w.pi[j];
        const V mag = norm2(er, ei);
        const Mask<V> pos = mag > 0.0;
        const V cr = er / mag;
        const V ci = ei / mag;
        const V nr = w.phr[j] * cr - w.phi[j] * ci;
        const V ni = w.phr[j] * ci + w.phi[j] * cr;
        w.phr[j + 1] = pos ? nr : w.phr[j];
        w.phi[j + 1] = pos ? ni : w.phi[j];
        w.e[j] = mag;
    }
    w.e[n - 1] = splat<V>(0.0);
    for (int64_t j = 0; j < n; ++j) {
        w.d[j] = w.sr[j * n + j];
    }
    if (vectors) {
        for (int64_t m = 0; m < n; ++m) {
            for (int64_t j = 0; j < n; ++j) {
                w.z[m * n + j] = splat<V>(m == j ? 1.0 : 0.0);
            }
        }
    }
    int unconverged[W];
    tridiagonal_ql(n, vectors, w, unconverged);

    // Each lane's ascending order (insertion sort; ties keep their order).
    for (int l = 0; l < W; ++l) {
        int64_t* idx = w.idx;
        for (int64_t k = 0; k < n; ++k) {
            int64_t j = k;
            const double dk = at(w.d, k, l);
            while (j > 0 && at(w.d, idx[(j - 1) * W + l], l) > dk) {
                idx[j * W + l] = idx[(j - 1) * W + l];
                --j;
            }
            idx[j * W + l] = k;
        }
    }
    if (vectors) {
        back_transform(n, w);
    }
    for (int l = 0; l < count; ++l) {
        if (bad[l] || unconverged[l] != 0) {
            status[l] = bad[l] ? -1 : unconverged[l];
            fill_nan(n, a[l], evals[l], vectors);
            continue;
        }
        status[l] = 0;
        for (int64_t k = 0; k < n; ++k) {
            evals[l][k] = std::ldexp(at(w.d, w.idx[k * W + l], l), expo[l]);
        }
        if (vectors) {
            for (int64_t m = 0; m < n; ++m) {
                const int64_t src = w.idx[m * W + l] * n;
                double* row = a[l] + 2 * m * n;
                for (int64_t j = 0; j < n; ++j) {
                    row[2 * j] = at(w.yr, src + j, l);
                    row[2 * j + 1] = -at(w.yi, src + j, l);
                }
            }
        }
    }
}

template <class V>
QUORVEL_INLINE void dispatch_order(int64_t order, int64_t count, double* const* a,
                                   double* const* evals, bool vectors, double* work,
                                   int* status) {
    switch (order) {
        case 6:
            return batch_body<V, 6>(order, count, a, evals, vectors, work, status);
        default:
            return batch_body<V, 0>(order, count, a, evals, vectors, work, status);
    }
}

// The solver compiled for two instruction sets: four lanes of AVX2 with FMA,
// two of plain x86-64 (SSE2).
__attribute__((target("avx2,fma"))) void batch_avx2(int64_t order, int64_t count,
                                                    double* const* a, double* const* evals,
                                                    bool vectors, double* work, int* status) {
    dispatch_order<V4>(order, count, a, evals, vectors, work, status);
}

void batch_generic(int64_t order, int64_t count, double* const* a, double* const* evals,
                   bool vectors, double* work, int* status) {
    dispatch_order<V2>(order, count, a, evals, vectors, work, status);
}

using BatchFn = void (*)(int64_t, int64_t, double* const*, double* const*, bool, double*, int*);

struct Build {
    BatchFn fn;
    int lanes;
    int64_t (*length)(int64_t, bool);
};

// There is no AVX-512 build: with it, the AVX2 one runs, as for hermitian_eigen.
Build pick_build() {
    if (kernel_isa() == KernelIsa::generic) {
        return {batch_generic, lanes_of<V2>(), work_length<V2>};
    }
    return {batch_avx2, lanes_of<V4>(), work_length<V4>};
}

const Build& build() {
    static const Build chosen = pick_build();
    return chosen;
}

static_assert(MAX_BATCH_LANES >= 4, "the widest build's lanes");

}  // namespace

int64_t batch_lanes() { return build().lanes; }

int64_t batch_work_length(int64_t order, bool vectors) {
    return order <= 0 ? 0 : build().length(order, vectors);
}

void hermitian_eigen_batch(int64_t order, int64_t count, double* const* a, double* const* evals,
                           bool vectors, double* work, int* status) {
    build().fn(order, count, a, evals, vectors, work, status);
}

void diagonalise_batch_native(int64_t n_atoms, int64_t count, const double* q, double* const* mats,
                              double* const* evals, bool vectors, double* work, int* status) {
    hermitian_eigen_batch(3 * n_atoms, count, mats, evals, vectors, work, status);
    for (int64_t l = 0; l < count; ++l) {
        if (status[l] != 0) {
            const double* ql = q + 3 * l;
            std::printf("INFO: Eigen-solver failed with info %i at q-point %f %f %f\n", status[l],
                        ql[0], ql[1], ql[2]);
            std::fflush(stdout);
        }
    }
}
