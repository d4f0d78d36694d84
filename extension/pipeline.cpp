#include "pipeline.h"

#include <omp.h>
#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "dipole_block.h"
#include "dyn_mat.h"
#include "eigen_batch.h"
#include "eigen_solver.h"
#include "phase_tables.h"
#include "util.h"

namespace {

// Largest thread team a call starts; more threads than this only add overhead.
constexpr int64_t MAX_TEAM = 256;

// 2 pi, rounded to the nearest double.
constexpr double TWO_PI = 6.283185307179586;

// ---------------------------------------------------------------------------
// Per-thread buffers, all allocated before any q-point is processed.

// One span of a thread's block: its size in doubles, and its start (null
// when the size is 0: not used by this call).
struct Span {
    uint64_t size;
    double* at;
};

// A thread's buffers, named; size_buffers writes each size once, and the
// block's layout (lay_out) follows from the sizes alone.
struct ThreadBuffers {
    Span corr;       // 18 N^2: dipole (per-q-point path), then Gamma correction
    Span dyn_mat;    // 18 N^2 per batch lane: the matrix when no eigenvectors are returned
    Span grad;       // 54 N^2 per batch lane: q-gradient of the matrix
    Span phase;      // 8 N + 9 N (N + 1) + cell phases: sums of the per-q-point dipole path
    Span dip_grad;   // 54 N^2: scratch of the per-q-point dipole correction's gradient
    Span gamma;      // 3 N: per-atom vectors of the Gamma correction
    Span modes;      // scratch of the mode gradients (mode_gradient_work_length)
    Span phases;     // 2 n_lattice + axis phases: cos and sin of each distinct lattice vector
    Span eig;        // workspace of the own solver, batched or not (also of the mode
                     // gradients' small problems)
    Span gauge;      // 2 N: exp(-2 pi i q.tau_j) of the gauge positions
    Span zheevd;     // zheevd's workspace: lwork complex, lrwork doubles, liwork ints
    Span dip_block;  // the dipole sums of a block of q-points (dipole_block_work_length)
    ZheevdWork zw;   // the parts of the zheevd span
    void* block;     // the one allocation behind all spans
};

// The spans of ThreadBuffers, in the order of the block.
constexpr Span ThreadBuffers::*SPANS[] = {
    &ThreadBuffers::corr,   &ThreadBuffers::dyn_mat, &ThreadBuffers::grad,
    &ThreadBuffers::phase,  &ThreadBuffers::dip_grad, &ThreadBuffers::gamma,
    &ThreadBuffers::modes,  &ThreadBuffers::phases,  &ThreadBuffers::eig,
    &ThreadBuffers::gauge,  &ThreadBuffers::zheevd,  &ThreadBuffers::dip_block,
};

// Doubles of per-axis phases that fill_phase_table needs for these axes.
uint64_t axis_work_length(const AxisSteps* axes) {
    return axes == nullptr ? 0
                           : 2 * (static_cast<uint64_t>(axes->span[0]) + axes->span[1] +
                                  axes->span[2]);
}

// The dipole tables of a call, as the blocked sums read them.
DipoleTables dipole_tables(const PipelineInput& in) {
    return DipoleTables{in.n_atoms,  in.cell_vectors, in.recip_vectors, in.atom_r, in.born,
                        in.lambda,   in.dielectric,   in.H_ab,          in.cells,  in.n_dcells,
                        in.gvec_phases, in.gvecs_cart, in.n_gvecs,      in.dipole_q0,
                        in.cell_axes,   in.want_grads};
}

// The dipole correction (and its gradient) is summed for blocks of q-points,
// unless the object asked for the per-q-point kernel.
bool dipole_in_blocks(const PipelineInput& in) {
    return in.use_dipole && !in.dipole_per_qpoint;
}

// The own solver diagonalises small orders in batches (eigen_batch.h).
bool solved_in_batches(const PipelineInput& in) {
    return in.native_solver && in.n_atoms > 0 && 3 * in.n_atoms <= BATCH_MAX_ORDER;
}

// Doubles in one 64-byte cache line: every span of a thread's block starts on
// a line of its own.
constexpr uint64_t LINE_DOUBLES = 8;

// Doubles a span of `count` occupies: whole lines, and one line more, so that
// a kernel's vector access just past its span never reaches the next one.
constexpr uint64_t piece_span(uint64_t count) {
    return (count + LINE_DOUBLES - 1) / LINE_DOUBLES * LINE_DOUBLES + LINE_DOUBLES;
}

// The size of every span for this call (sizes: zheevd's lwork, lrwork, liwork).
void size_buffers(const PipelineInput& in, const int* sizes, ThreadBuffers* b) {
    const uint64_t n = static_cast<uint64_t>(in.n_atoms);
    const uint64_t mat = 18 * n * n;
    const bool blocked = dipole_in_blocks(in);
    const bool per_qpoint = in.use_dipole && !blocked;
    // The correction buffer holds the per-q-point dipole correction and the
    // Gamma correction; the blocked sums add into the matrix directly.
    const bool need_corr = per_qpoint || in.use_splitting;
    const bool vectors = in.want_evecs || in.want_grads;
    b->corr.size = need_corr ? mat : 0;
    // With batches, a matrix and a gradient per lane.
    const uint64_t lanes = solved_in_batches(in) ? static_cast<uint64_t>(batch_lanes()) : 1;
    b->dyn_mat.size = in.want_evecs ? 0 : lanes * mat;
    b->grad.size = in.want_grads ? 3 * mat * lanes : 0;
    b->phase.size = per_qpoint ? 8 * n + 9 * n * (n + 1) +
                                     2 * static_cast<uint64_t>(in.n_dcells) +
                                     axis_work_length(in.cell_axes)
                               : 0;
    b->dip_grad.size = (per_qpoint && in.want_grads) ? 3 * mat : 0;
    b->gamma.size = in.use_splitting ? 3 * n : 0;
    b->modes.size =
        in.want_grads ? static_cast<uint64_t>(mode_gradient_work_length(in.n_atoms)) : 0;
    b->phases.size = in.phase_index != nullptr ? 2 * static_cast<uint64_t>(in.n_lattice) +
                                                     axis_work_length(in.lattice_axes)
                                               : 0;
    b->eig.size = (in.native_solver || in.want_grads)
                      ? static_cast<uint64_t>(hermitian_work_length(3 * in.n_atoms, vectors))
                      : 0;
    if (solved_in_batches(in)) {
        const uint64_t batch = static_cast<uint64_t>(batch_work_length(3 * in.n_atoms, vectors));
        b->eig.size = batch > b->eig.size ? batch : b->eig.size;
    }
    b->gauge.size = in.gauge_positions != nullptr ? 2 * n : 0;
    b->zheevd.size = in.native_solver ? 0
                                      : 2 * static_cast<uint64_t>(sizes[0]) +
                                            static_cast<uint64_t>(sizes[1]) +
                                            (static_cast<uint64_t>(sizes[2]) + 1) / 2;
    b->dip_block.size =
        blocked ? static_cast<uint64_t>(dipole_block_work_length(dipole_tables(in))) : 0;
    b->zw.lwork = sizes[0];
    b->zw.lrwork = sizes[1];
    b->zw.liwork = sizes[2];
}

// Allocates the block of the sized spans and points each span into it;
// returns false when the sizes overflow or the allocation fails.
bool lay_out(ThreadBuffers* b) {
    uint64_t total = 0;
    for (Span ThreadBuffers::*span : SPANS) {
        total += piece_span((b->*span).size);
    }
    if (total > (UINT64_MAX / 16) || total * sizeof(double) > static_cast<uint64_t>(SIZE_MAX)) {
        return false;
    }
    double* base = static_cast<double*>(std::aligned_alloc(
        LINE_DOUBLES * sizeof(double), static_cast<size_t>(total * sizeof(double))));
    if (base == nullptr) {
        return false;
    }
    b->block = base;
    double* p = base;
    for (Span ThreadBuffers::*span : SPANS) {
        Span& s = b->*span;
        s.at = s.size > 0 ? p : nullptr;
        p += piece_span(s.size);
    }
    double* z = b->zheevd.at;
    b->zw.work = z;
    b->zw.rwork = z != nullptr ? z + 2 * static_cast<uint64_t>(b->zw.lwork) : nullptr;
    b->zw.iwork = z != nullptr ? reinterpret_cast<int*>(b->zw.rwork + b->zw.lrwork) : nullptr;
    return true;
}

// ---------------------------------------------------------------------------
// The pipeline.

// GNU OpenMP's thread pool does not survive fork(): a child that starts a team
// of more than one thread waits for ever on workers that do not exist. The
// child handler marks the process, and a child then computes on one thread.
bool FORKED_CHILD = false;
pthread_once_t FORK_HANDLER_ONCE = PTHREAD_ONCE_INIT;

void mark_forked_child() { FORKED_CHILD = true; }

void install_fork_handler() { pthread_atfork(nullptr, nullptr, mark_forked_child); }

// Multiplies atom j's components of every row of the matrix of eigenvector
// rows by exp(-2 pi i (q.tau_j + turns[j])), turns[j] = 0 when turns is null;
// phase holds 2N doubles of scratch.
void apply_gauge(const double* q, int64_t n, const double* positions, const double* turns,
                 double* phase, double* rows) {
    for (int64_t j = 0; j < n; ++j) {
        const double* t = positions + 3 * j;
        const double extra = turns != nullptr ? turns[j] : 0.0;
        const double arg = -TWO_PI * ((q[0] * t[0] + q[1] * t[1] + q[2] * t[2]) + extra);
        sincos(arg, &phase[2 * j + 1], &phase[2 * j]);
    }
    const int64_t n3 = 3 * n;
    for (int64_t m = 0; m < n3; ++m) {
        double* row = rows + 2 * n3 * m;
        for (int64_t j = 0; j < n; ++j) {
            const double pr = phase[2 * j];
            const double pi = phase[2 * j + 1];
            for (int64_t a = 0; a < 3; ++a) {
                double* e = row + 2 * (3 * j + a);
                const double re = e[0] * pr - e[1] * pi;
                const double im = e[0] * pi + e[1] * pr;
                e[0] = re;
                e[1] = im;
            }
        }
    }
}

// The q-point's matrix (interpolated, corrected and weighted) into mat, and
// its weighted gradient into grad when gradients are wanted. With the dipole
// correction, lane >= 0 is the q-point's place in the block whose sums
// dip_block holds; lane < 0 computes its correction here.
void build_matrix(const PipelineInput& in, const ThreadBuffers& b, int64_t i,
                  const DipoleTables& tables, int64_t lane, double* mat, double* grad) {
    const int64_t n = in.n_atoms;
    const int64_t len = 18 * n * n;
    const double* q = in.qpts + 3 * i;

    if (in.phase_index != nullptr) {
        fill_phase_table(q, in.n_lattice, in.lattice_vectors, in.lattice_axes,
                         b.phases.at + 2 * in.n_lattice, b.phases.at);
    }
    calculate_dyn_mat_at_q(q, n, in.n_cells, in.max_images, in.n_sc_images, in.sc_image_i,
                           in.cell_origins, in.image_origins, in.fc_mats, in.image_vecs_cart,
                           in.want_grads ? 1 : 0, mat, grad, in.phase_index, b.phases.at);
    if (in.use_dipole && lane >= 0) {
        dipole_block_add(tables, b.dip_block.at, lane, mat, grad);
    } else if (in.use_dipole) {
        calculate_dipole_correction(q, n, in.cell_vectors, in.recip_vectors, in.atom_r, in.born,
                                    in.lambda, in.dielectric, in.H_ab, in.cells, in.n_dcells,
                                    in.gvec_phases, in.gvecs_cart, in.n_gvecs, in.dipole_q0,
                                    b.corr.at, b.phase.at, grad, b.dip_grad.at, in.cell_axes);
        add_arrays(len, b.corr.at, mat);
    }
    if (in.use_offset) {
        add_arrays(len, in.dyn_mat_offset, mat);
    }
    if (in.use_splitting && is_gamma(q)) {
        int64_t split_row = -1;
        for (int64_t j = 0; j < in.n_split; ++j) {
            if (in.split_indices[j] == i) {
                split_row = j;
                break;
            }
        }
        // Every Gamma-equivalent row was checked to be listed before the run.
        if (split_row >= 0) {
            calculate_gamma_correction(in.split_dirs + 3 * split_row, n, in.cell_vectors,
                                       in.recip_vectors, in.born, in.dielectric, b.corr.at,
                                       b.gamma.at);
            add_arrays(len, b.corr.at, mat);
        }
    }
    mass_weight_dyn_mat(in.mass_weights, n, 2, mat);
}

// The steps after the diagonalisation: frequencies, mode gradients, gauge.
void finish_qpoint(const PipelineInput& in, const ThreadBuffers& b, int64_t i, double* mat,
                   double* grad) {
    const int64_t n = in.n_atoms;
    const double* q = in.qpts + 3 * i;
    double* freqs = in.freqs_out + 3 * n * i;
    evals_to_freqs(n, freqs);
    if (in.want_grads) {
        mass_weight_dyn_mat(in.mass_weights, n, 6, grad);
        calculate_mode_gradients(n, freqs, mat, grad, in.grads_out + 18 * n * i, b.modes.at,
                                 b.eig.at);
    }
    if (in.want_evecs && in.gauge_positions != nullptr) {
        apply_gauge(q, n, in.gauge_positions,
                    in.gauge_turns != nullptr ? in.gauge_turns + n * i : nullptr, b.gauge.at,
                    mat);
    }
}

// Runs every step of one q-point; returns the solver's status (0: success).
int process_qpoint(const PipelineInput& in, const ThreadBuffers& b, int64_t i, int query_info,
                   const DipoleTables& tables, int64_t lane) {
    const int64_t n = in.n_atoms;
    const int64_t len = 18 * n * n;
    const double* q = in.qpts + 3 * i;
    double* freqs = in.freqs_out + 3 * n * i;
    double* mat = in.want_evecs ? in.evecs_out + len * i : b.dyn_mat.at;
    double* grad = in.want_grads ? b.grad.at : nullptr;
    build_matrix(in, b, i, tables, lane, mat, grad);
    const int info =
        in.native_solver
            ? diagonalise_dyn_mat_native(n, q, mat, freqs, in.want_evecs || in.want_grads, b.eig.at)
            : diagonalise_dyn_mat_zheevd(n, q, mat, freqs, in.zheevd, query_info, &b.zw);
    finish_qpoint(in, b, i, mat, grad);
    return info;
}

// The q-points i0 ... i0 + count - 1 (count <= batch_lanes()) diagonalised
// together by the batched solver; lane0 is i0's place in the dipole block
// (< 0: no blocked sums). Adds the failures to f.
void process_batch(const PipelineInput& in, const ThreadBuffers& b, int64_t i0, int64_t count,
                   const DipoleTables& tables, int64_t lane0, Failures* f) {
    const int64_t n = in.n_atoms;
    const int64_t len = 18 * n * n;
    double* mats[MAX_BATCH_LANES];
    double* grads[MAX_BATCH_LANES];
    double* evals[MAX_BATCH_LANES];
    int status[MAX_BATCH_LANES];
    for (int64_t l = 0; l < count; ++l) {
        const int64_t i = i0 + l;
        mats[l] = in.want_evecs ? in.evecs_out + len * i : b.dyn_mat.at + len * l;
        grads[l] = in.want_grads ? b.grad.at + 3 * len * l : nullptr;
        evals[l] = in.freqs_out + 3 * n * i;
        build_matrix(in, b, i, tables, lane0 >= 0 ? lane0 + l : -1, mats[l], grads[l]);
    }
    diagonalise_batch_native(n, count, in.qpts + 3 * i0, mats, evals,
                             in.want_evecs || in.want_grads, b.eig.at, status);
    for (int64_t l = 0; l < count; ++l) {
        finish_qpoint(in, b, i0 + l, mats[l], grads[l]);
        if (status[l] != 0) {
            f->first = f->count == 0 ? i0 + l : f->first;
            ++f->count;
        }
    }
}

void run_pipeline(const PipelineInput& in, ThreadBuffers* buffers, int team, int query_info,
                  Failures* failures) {
#pragma omp parallel num_threads(team)
    {
        const int64_t n_team = omp_get_num_threads();
        const int64_t t = omp_get_thread_num();
        const ThreadBuffers& b = buffers[t];
        // Static contiguous blocks: the first `extra` threads take one more.
        const int64_t base = in.n_qpts / n_team;
        const int64_t extra = in.n_qpts % n_team;
        const int64_t start = t < extra ? t * (base + 1) : t * base + extra;
        const int64_t count = t < extra ? base + 1 : base;
        const DipoleTables tables = dipole_tables(in);
        const bool blocked = dipole_in_blocks(in);
        const bool batched = solved_in_batches(in);
        const int64_t lanes = batched ? batch_lanes() : 1;
        Failures f{0, -1};
        // With the blocked dipole kernel, the dipole sums of each block of
        // q-points first, then every other step q-point by q-point; with the
        // per-q-point kernel, every step q-point by q-point.
        for (int64_t i0 = start; i0 < start + count; i0 += DIPOLE_BLOCK) {
            const int64_t n_block =
                start + count - i0 < DIPOLE_BLOCK ? start + count - i0 : DIPOLE_BLOCK;
            if (blocked) {
                dipole_block_sums(tables, in.qpts + 3 * i0, n_block, b.dip_block.at);
            }
            if (batched) {
                // Every q-point through the batched solver, the last batch
                // of a block filled up with zero matrices.
                for (int64_t l = 0; l < n_block; l += lanes) {
                    const int64_t n_batch = n_block - l < lanes ? n_block - l : lanes;
                    process_batch(in, b, i0 + l, n_batch, tables, blocked ? l : -1, &f);
                }
                continue;
            }
            for (int64_t l = 0; l < n_block; ++l) {
                const int64_t i = i0 + l;
                if (process_qpoint(in, b, i, query_info, tables, blocked ? l : -1) != 0) {
                    f.first = f.count == 0 ? i : f.first;
                    ++f.count;
                }
            }
        }
        failures[t] = f;
    }
}

// The thread team of a call: n_threads, but no more threads than q-points or
// MAX_TEAM, and one in a forked child.
int64_t team_size(int64_t n_threads, int64_t n_qpts) {
    pthread_once(&FORK_HANDLER_ONCE, install_fork_handler);
    int64_t team = FORKED_CHILD ? 1 : n_threads;
    team = team < n_qpts ? team : n_qpts;
    team = team < MAX_TEAM ? team : MAX_TEAM;
    return team > 1 ? team : 1;
}

// The per-call tables of the phases: the ones built here, freed by free_tables.
struct CallTables {
    int32_t* built_index = nullptr;
    double* built_lattice = nullptr;
    int32_t* lattice_steps = nullptr;
    int32_t* cell_steps = nullptr;
    AxisSteps lattice_axes{};
    AxisSteps cell_axes{};
};

// The phase tables come with the object (checked) or are built here, and
// the lattice vectors and the dipole cells as integer steps where they can be.
void prepare_tables(PipelineInput* in, CallTables* t) {
    if (in->phase_index == nullptr) {
        const ImageEntries images{in->n_atoms,     in->n_cells,      in->max_images,
                                  in->n_sc_images, in->sc_image_i,   in->cell_origins,
                                  in->image_origins};
        build_phase_index(images, &in->n_lattice, &t->built_index, &t->built_lattice);
        in->phase_index = t->built_index;
        in->lattice_vectors = t->built_lattice;
    } else if (in->n_lattice == 0) {
        // No image entry is read: nothing to share.
        in->phase_index = nullptr;
        in->lattice_vectors = nullptr;
    }
    t->lattice_steps = build_axis_steps(in->lattice_vectors, in->n_lattice, &t->lattice_axes);
    in->lattice_axes = t->lattice_steps != nullptr ? &t->lattice_axes : nullptr;
    t->cell_steps = in->use_dipole ? build_axis_steps(in->cells, in->n_dcells, &t->cell_axes)
                                   : nullptr;
    in->cell_axes = t->cell_steps != nullptr ? &t->cell_axes : nullptr;
}

void free_tables(CallTables* t) {
    std::free(t->built_index);
    std::free(t->built_lattice);
    std::free(t->lattice_steps);
    std::free(t->cell_steps);
}

}  // namespace

// Allocates the buffers of the thread team, runs the pipeline and frees them.
PipelineStatus compute(PipelineInput in, int64_t n_threads, Failures* failed) {
    const int64_t team = team_size(n_threads, in.n_qpts);
    CallTables tables;
    prepare_tables(&in, &tables);

    int sizes[3] = {0, 0, 0};
    const int query_info =
        in.native_solver
            ? 0
            : query_zheevd_work(in.n_atoms, in.zheevd, &sizes[0], &sizes[1], &sizes[2]);
    ThreadBuffers* buffers =
        static_cast<ThreadBuffers*>(std::calloc(static_cast<size_t>(team), sizeof(ThreadBuffers)));
    bool ok = buffers != nullptr;
    for (int64_t t = 0; ok && t < team; ++t) {
        size_buffers(in, sizes, &buffers[t]);
        ok = lay_out(&buffers[t]);
    }
    Failures* failures =
        ok ? static_cast<Failures*>(std::calloc(static_cast<size_t>(team), sizeof(Failures)))
           : nullptr;
    ok = ok && failures != nullptr;
    if (ok) {
        run_pipeline(in, buffers, static_cast<int>(team), query_info, failures);
        *failed = Failures{0, -1};
        for (int64_t t = 0; t < team; ++t) {
            if (failures[t].count > 0 && failed->count == 0) {
                failed->first = failures[t].first;
            }
            failed->count += failures[t].count;
        }
    }
    std::free(failures);
    if (buffers != nullptr) {
        for (int64_t t = 0; t < team; ++t) {
            std::free(buffers[t].block);
        }
        std::free(buffers);
    }
    free_tables(&tables);
    return ok ? PipelineStatus::done : PipelineStatus::out_of_memory;
}
