// The instruction set of the kernels compiled more than once.
//
// The eigen-solver, the blocked dipole sums and the mode-gradient products are
// each compiled for plain x86-64 and AVX2 with FMA, the last two also for
// AVX-512. One process uses one instruction set for all of them, chosen here,
// once: the widest the processor runs, or the one the environment variable
// QUORVEL_ISA names ("generic", "avx2" or "avx512"). A name the processor
// cannot run, or an unknown name, is refused: the module's import then raises
// ImportError with kernel_isa_error()'s text, rather than running another
// build than the one asked for. Results of one build are identical for any
// thread count; different builds agree to rounding.
#ifndef QUORVEL_KERNEL_ISA_H
#define QUORVEL_KERNEL_ISA_H

enum class KernelIsa : int { generic = 0, avx2 = 1, avx512 = 2 };

// The instruction set every kernel with variants uses in this process. When
// QUORVEL_ISA was refused, the widest the processor runs (the import fails
// before any kernel is called).
KernelIsa kernel_isa();

// "generic", "avx2" or "avx512".
const char* kernel_isa_name(KernelIsa isa);

// Whether this processor (and its operating system) runs the given build.
bool processor_runs(KernelIsa isa);

// Null when the choice stands; else why QUORVEL_ISA was refused.
const char* kernel_isa_error();

#endif  // QUORVEL_KERNEL_ISA_H
