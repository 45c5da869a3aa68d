// Internal declarations shared by the entry routine and the samplers.
#ifndef TOVREK_H
#define TOVREK_H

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
// the running sums and the repeat check reuse; and room for the indices of
// one large bucket, so that sorting it leaves tunit untouched. When each
// value travels as one word, the buckets sort in the first 64 KiB of tunit.
struct layout {
    unsigned *unit;
    uint64_t *key, *tkey;
    unsigned *tunit;
    unsigned *spare;
    int spare_len;    // entries in spare

    void *words;      // after the attempts: 8 (n + 1) bytes from key on
    int *list;        // and 8 size bytes after them
};

void rank_units(const weights *w, int size, const layout *a, ranking *r);

// The most stack rank_units takes at its deepest (its counters and small
// copies live there, in the cache), with room to spare: about 595 KiB by
// g++ -fstack-usage, along its deepest chain of frames, through a bucket of
// keys beside indices and one bucket within it; no bucket nests deeper.
const size_t ORDER_STACK = (size_t) 640 << 10;

// True when the unit at position j may stand elsewhere in Rf_revsort's order.
inline bool is_tied(const ranking *r, int j)
{
    return (r->unit[j] & TIED) || (j + 1 < r->m && (r->unit[j + 1] & TIED));
}

// Turns the sampled positions into units, as Rf_revsort would order the
// scaled values with their unit numbers.
void units_of_positions(const ranking *r, int n, int *sample, int size,
                        const layout *a);

// Deviates between interrupt polls: often enough to stop within a
// fraction of a second, rare enough to cost nothing measurable.
const unsigned POLL_MASK = (1u << 16) - 1;

// Counts one deviate and polls for an interrupt (or a time limit) now and
// then. Polling draws no deviate, so the stream is the same either way.
inline void count_deviate(unsigned *drawn)
{
    if ((++*drawn & POLL_MASK) == 0)
        R_CheckUserInterrupt();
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
