// The fused pass of the fast ordering: sorted words in, ranked units and
// running sums out, in one template over the lane width.
//
// Each word carries the key of a positive value (top minus the value's key,
// so that ascending words are descending values) above its low ub bits and
// the unit's index in those bits. For each word in turn the pass scales the
// value, p = x / sum (or (x / largest) / sum when prescaled), computes its
// weight q = p / (1 - p size), and appends p and q to the running sums.
//
// What must hold: every p, q and running sum is the very double that a
// left-to-right walk over Rf_revsort's order computes, so
//   - each lane rounds exactly as the scalar code does: one IEEE division,
//     product or difference per operation, in the same order, never fused
//     into a multiply-add (vector lanes have no reassociation);
//   - the sums are added one term at a time in position order; only the
//     divisions, which depend on no sum, run several lanes at once.
// The pass stops at the first value that scales to 0: that value and all
// after it are never drawn and are left out of the ranking.
#ifndef TOVREK_FUSE_H
#define TOVREK_FUSE_H

#include "tovrek.h"
#include <string.h>

#if defined(__GNUC__) && defined(__x86_64__) && defined(__SSE2__)
#define TOVREK_AVX 1  // four lanes on processors that have AVX
#endif
#if defined(__SSE2__) || defined(__ARM_NEON)
const int FUSE_LANES = 2;
#else
const int FUSE_LANES = 1;
#endif

// Always inlined: the AVX kernel's optimize attribute differs from the
// rest of the file's (tovrek.h), and GCC inlines such calls only when told.
static inline __attribute__((always_inline)) double double_of(uint64_t b)
{
    double x;
    memcpy(&x, &b, sizeof x);
    return x;
}

// Where a run of words goes, and how its values scale.
struct fuse_target {
    uint64_t top, base;     // a word's key is base + (word >> ub)
    int ub;
    uint64_t low;           // (1 << ub) - 1
    const unsigned *index;  // unit of word & low when given, else word & low
    unsigned *unit;         // the run's first position in each output
    double *cp, *cw;
    double sum, largest, size;
};

// What the running sums carry from one run to the next.
struct fuse_sums {
    double c, W, prev;  // the two sums; the last scaled value (-1 at first)
    unsigned any;       // TIED when some value equalled the one before
    int k;              // positions written in this run
};

template <bool INTEGER>
static inline __attribute__((always_inline)) double value_of(const fuse_target &f, uint64_t word)
{
    uint64_t raw = f.top - (f.base + (word >> f.ub));
    return INTEGER ? (double) (int) raw : double_of(raw);
}

// Appends the word's unit with scaled value p and weight q; false, and
// nothing written, when p is 0.
template <bool INDIRECT>
static inline __attribute__((always_inline)) bool append(const fuse_target &f, fuse_sums &r,
                                                         uint64_t word, double p, double q)
{
    if (!(p > 0))
        return false;
    unsigned tie = p == r.prev ? TIED : 0u;
    r.any |= tie;
    unsigned u = INDIRECT ? f.index[word & f.low] : (unsigned) (word & f.low);
    f.unit[r.k] = (u + 1) | tie;
    r.prev = p;
    r.c = r.c + p;
    r.W = r.W + q;
    // cp and cw lie over the words being read, behind the reading position.
    memcpy(f.cp + r.k, &r.c, sizeof r.c);
    memcpy(f.cw + r.k, &r.W, sizeof r.W);
    r.k++;
    return true;
}

template <int LANES>
struct lanes {
    typedef double vec __attribute__((vector_size(LANES * sizeof(double))));
};

// LANES values scaled at once, then appended one by one; the last count %
// LANES one lane at a time. The target and sums are copied into locals,
// which the stores through cp and cw cannot alias, so that they stay in
// registers. False when a value scaled to 0.
template <int LANES, bool INTEGER, bool PRESCALED, bool INDIRECT>
static inline __attribute__((always_inline)) bool fuse_lanes(const fuse_target &target,
                                                             fuse_sums &sums, const uint64_t *w,
                                                             int count)
{
    typedef typename lanes<LANES>::vec vec;
    const fuse_target f = target;
    fuse_sums r = sums;
    const vec zero = {};
    const vec vsum = zero + f.sum, vlargest = zero + f.largest, vsize = zero + f.size,
              one = zero + 1.0;
    int i = 0;
    for (; i + LANES <= count; i += LANES) {
        vec x;
#pragma GCC unroll 4
        for (int j = 0; j < LANES; j++)
            x[j] = value_of<INTEGER>(f, w[i + j]);
        if (PRESCALED)
            x = x / vlargest;
        x = x / vsum;
        vec y = x / (one - x * vsize);
        bool go = true;
#pragma GCC unroll 4
        for (int j = 0; j < LANES; j++)
            go = go && append<INDIRECT>(f, r, w[i + j], x[j], y[j]);
        if (!go) {
            sums = r;
            return false;
        }
    }
    for (; i < count; i++) {
        double x = value_of<INTEGER>(f, w[i]);
        x = PRESCALED ? (x / f.largest) / f.sum : x / f.sum;
        if (!append<INDIRECT>(f, r, w[i], x, x / (1.0 - x * f.size))) {
            sums = r;
            return false;
        }
    }
    sums = r;
    return true;
}

#ifdef TOVREK_AVX
// The two sums must stay two scalar chains: GCC's straight-line vectorizer
// would pack them into one register, which costs shuffles for every value.
#if defined(__GNUC__) && !defined(__clang__)
#define TOVREK_AVX_KERNEL __attribute__((target("avx"), optimize("no-tree-slp-vectorize")))
#else
#define TOVREK_AVX_KERNEL __attribute__((target("avx")))
#endif
template <bool INTEGER, bool PRESCALED, bool INDIRECT>
TOVREK_AVX_KERNEL static bool fuse_avx(const fuse_target &f, fuse_sums &r, const uint64_t *w,
                                       int count)
{
    return fuse_lanes<4, INTEGER, PRESCALED, INDIRECT>(f, r, w, count);
}
#endif

// The pass over count sorted words, four lanes wide when avx (the
// processor has AVX), else FUSE_LANES wide. False when a value scaled to 0.
template <bool INTEGER, bool PRESCALED, bool INDIRECT>
static bool fuse_words(const fuse_target &f, fuse_sums &r, const uint64_t *w, int count, bool avx)
{
#ifdef TOVREK_AVX
    if (avx)
        return fuse_avx<INTEGER, PRESCALED, INDIRECT>(f, r, w, count);
#else
    (void) avx;
#endif
    return fuse_lanes<FUSE_LANES, INTEGER, PRESCALED, INDIRECT>(f, r, w, count);
}

#endif
