// Run-time binding of LAPACK's zheevd, borrowed from SciPy's capsule table.
#ifndef QUORVEL_LOAD_LIBS_H
#define QUORVEL_LOAD_LIBS_H

// LAPACK zheevd with every argument passed by address, in LAPACK order:
// JOBZ, UPLO, N, A, LDA, W, WORK, LWORK, RWORK, LRWORK, IWORK, LIWORK, INFO.
typedef void (*zheevd_fn)(const char* jobz, const char* uplo, const int* n, double* a,
                          const int* lda, double* w, double* work, const int* lwork,
                          double* rwork, const int* lrwork, int* iwork, const int* liwork,
                          int* info);

// Finds zheevd in "scipy.linalg.cython_lapack".__pyx_capi__ once per process
// and caches it; a failed lookup is tried again at the next call. Call with the
// interpreter lock held. Returns null when it cannot be had.
zheevd_fn get_zheevd();

#endif  // QUORVEL_LOAD_LIBS_H
