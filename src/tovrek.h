// Internal declarations shared by the entry routine and the samplers.
#ifndef TOVREK_H
#define TOVREK_H

// No multiply-add may be fused: the running sums and weights must round as
// one IEEE operation each, whatever -march or -mfma the build is given
// (fuse.h). Every source includes this header first, so the pragma covers
// all of the module's code and what it includes. R CMD check calls
// -ffp-contract=off in Makevars non-portable, hence the pragmas: clang
// honours the standard one, GCC ignores it (and warns of it).
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>
#include <R_ext/Visibility.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {
// The only two symbols the shared library exports.
attribute_visible SEXP tovdraw(SEXP args);
attribute_visible int compare_integers(const void *a, const void *b);
}

void uniform_draw(int n, int size, int *result);

// The checked probability vector as the weighted draw reads it: the
// caller's values, never copied or changed, and how they scale. A value x
// scales to x / sum, or to (x / largest) / sum when its plain sum overflows.
struct weights {
    const double *real;     // the values when they are doubles, else NULL
    const int *integer;     // the values when integer or logical, else NULL
    int n;
    int positive;           // values above 0
    bool prescaled;         // divide by largest before dividing by sum
    double sum;
    double largest;         // the largest value
    double smallest;        // the smallest positive value
};

inline double scaled(const weights *w, double x)
{
    return w->prescaled ? (x / w->largest) / w->sum : x / w->sum;
}

void rejective_draw(const weights *w, int size, int *sample);

// Per-call scratch: one block, 64-byte aligned, released by scratch_close
// on every way out (the draw runs under R_UnwindProtect).
struct scratch {
    void *base;     // what to release
    void *data;     // the aligned block
    size_t bytes;
    int how;
};
void *scratch_open(scratch *s, size_t bytes);
void scratch_close(scratch *s);
// A scratch with nothing open, which scratch_close leaves alone.
void scratch_none(scratch *s);

// Set in a ranked unit number when its scaled value equals the one before.
const unsigned TIED = 0x80000000u;

// The drawable units (scaled value above 0) in non-increasing order of
// their scaled values, with the running sums a left-to-right walk builds.
struct ranking {
    unsigned *unit;   // m entries: 1-based unit number, | TIED
    double *cp;       // cp[k]: sum of the first k + 1 probabilities
    double *cw;       // cw[k]: sum of the first k + 1 weights p / (1 - size p)
    int m;
    double W;         // cw[m - 1]
    bool tied;        // some unit carries TIED
};

// Regions of the scratch block, each 64-byte aligned, for p positive
// values: unit (4 p bytes), key and tkey (8 p each) and tunit (4 p), which
// the running sums and the repeat check reuse; room for the indices of one
// large bucket (spare), right after tunit, and the fast ordering's
// counters, or none (then the ordering opens extra for them). After the
// attempts, ties.cpp's words and list take the block from key on.
struct layout {
    unsigned *unit;
    uint64_t *key, *tkey;
    unsigned *tunit;
    unsigned *spare;
    int spare_len;    // entries in spare
    void *counters;
    size_t counters_len;   // bytes at counters
    scratch *extra;        // closed with the block

    void *words;      // after the attempts: 8 (n + 1) bytes from key on
    int *list;        // and 8 size bytes after them
};

// The ordering (order-radix.cpp, or order-plain.cpp when built with
// -DTOVREK_PLAIN_ORDER): the ranking of the drawable units, and the bytes
// of counters it needs for m positive values. Both give the same units at
// untied positions, the same sums and the same TIED marks; the order of
// units within a tie is free, for units_of_positions does not read it.
void rank_units(const weights *w, int size, const layout *a, ranking *r);
size_t order_counter_bytes(int m);

// True when the unit at position j may stand elsewhere in Rf_revsort's order.
inline bool is_tied(const ranking *r, int j)
{
    return (r->unit[j] & TIED) || (j + 1 < r->m && (r->unit[j + 1] & TIED));
}

// Turns the sampled positions into units, as Rf_revsort would order the
// scaled values with their unit numbers.
void units_of_positions(const ranking *r, int n, int *sample, int size,
                        const layout *a);

// Deviates between interrupt polls: a power of two, so that the test is a
// mask; small enough to stop within a fraction of a second, large enough
// that the polls are a negligible part of the deviates' cost.
const unsigned POLL_MASK = (1u << 16) - 1;

// Counts one deviate and polls for an interrupt (or a time limit) now and
// then. Polling draws no deviate, so the stream is the same either way.
inline void count_deviate(unsigned *drawn)
{
    if ((++*drawn & POLL_MASK) == 0)
        R_CheckUserInterrupt();
}

// Bits in x above its leading zeros.
inline int bit_length(uint64_t x)
{
    return x ? 64 - __builtin_clzll(x) : 0;
}

// A hint to fetch memory that will be read soon.
inline void prefetch(const void *p)
{
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void) p;
#endif
}

// The same for memory that will be written soon.
inline void prefetch_write(const void *p)
{
#if defined(__GNUC__)
    __builtin_prefetch(p, 1);
#else
    (void) p;
#endif
}

#endif
