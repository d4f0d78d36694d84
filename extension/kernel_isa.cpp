// The one place that reads the processor's features and QUORVEL_ISA.
#include "kernel_isa.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct IsaChoice {
    KernelIsa isa;
    bool refused;
    char error[256];
};

// What each build needs: AVX2 with FMA; AVX-512 Foundation and DQ beside them.
// GCC's feature test also checks that the operating system saves the wider
// registers.
bool runs(KernelIsa isa) {
    // Fills the feature data that the tests below read. GCC requires the call when such a test may
    // run before static constructors have, and repeating it does no harm.
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    switch (isa) {
        case KernelIsa::generic:
            return true;
        case KernelIsa::avx2:
            return avx2;
        case KernelIsa::avx512:
            return avx2 && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512dq");
    }
    // Reached only by a value outside the enumerators, which counts as not runnable.
    return false;
}

// Narrowest first: widest() keeps the last entry that runs, so a new build must be inserted by
// width.
constexpr KernelIsa ALL[] = {KernelIsa::generic, KernelIsa::avx2, KernelIsa::avx512};

KernelIsa widest() {
    KernelIsa best = KernelIsa::generic;
    for (KernelIsa isa : ALL) {
        if (runs(isa)) {
            best = isa;
        }
    }
    return best;
}

// "generic, avx2": the builds this processor runs.
void list_runnable(char* out, size_t len) {
    out[0] = '\0';
    for (KernelIsa isa : ALL) {
        if (runs(isa)) {
            // Each name is appended at the current end, so the buffer must already hold a
            // terminated string. The longest result, "generic, avx2, avx512", takes 22 bytes with
            // its terminator, within the 64 that choose() gives.
            const size_t used = std::strlen(out);
            std::snprintf(out + used, len - used, "%s%s", used > 0 ? ", " : "",
                          kernel_isa_name(isa));
        }
    }
}

IsaChoice choose() {
    IsaChoice c{widest(), false, {0}};
    const char* asked = std::getenv("QUORVEL_ISA");
    // An empty value counts as unset and keeps the widest build.
    if (asked == nullptr || asked[0] == '\0') {
        return c;
    }
    char runnable[64];
    list_runnable(runnable, sizeof runnable);
    for (KernelIsa isa : ALL) {
        if (std::strcmp(asked, kernel_isa_name(isa)) != 0) {
            continue;
        }
        if (runs(isa)) {
            c.isa = isa;
        } else {
            // c.isa keeps the widest runnable build, so kernel_isa() still returns something the
            // processor can execute.
            c.refused = true;
            std::snprintf(c.error, sizeof c.error,
                          "QUORVEL_ISA=%s asks for kernels this processor cannot run "
                          "(it runs: %s); set one of those or unset QUORVEL_ISA",
                          asked, runnable);
        }
        return c;
    }
    c.refused = true;
    // The name is unknown here and may have any length, so at most 64 bytes of it are quoted,
    // which leaves room for the rest of the message.
    std::snprintf(c.error, sizeof c.error,
                  "QUORVEL_ISA must be generic, avx2 or avx512 (or unset for the widest this "
                  "processor runs: %s), got '%.64s'",
                  runnable, asked);
    return c;
}

const IsaChoice& choice() {
    // Initialised once, at the first call, even with several threads calling. Later changes to the
    // environment have no effect, and the error text stays valid until the process ends.
    static const IsaChoice chosen = choose();
    return chosen;
}

}  // namespace

KernelIsa kernel_isa() { return choice().isa; }

const char* kernel_isa_name(KernelIsa isa) {
    switch (isa) {
        case KernelIsa::generic:
            return "generic";
        case KernelIsa::avx2:
            return "avx2";
        case KernelIsa::avx512:
            return "avx512";
    }
    return "generic";
}

bool processor_runs(KernelIsa isa) { return runs(isa); }

const char* kernel_isa_error() { return choice().refused ? choice().error : nullptr; }
