// Internal declarations shared by the entry routine and the samplers.
#ifndef TOVREK_H
#define TOVREK_H

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>
#include <R_ext/Visibility.h>

extern "C" {
// The only two symbols the shared library exports.
attribute_visible SEXP tovdraw(SEXP args);
attribute_visible int compare_integers(const void *a, const void *b);
}

void uniform_draw(int n, int size, int *result);
void rejective_draw(int n, double *p, int *perm, int size, int *sample);

// The positive probabilities in non-increasing order, as Rf_revsort(p, perm,
// n) leaves them with perm set to 1..n beforehand; zeros, which are never
// drawn, are left out.
struct ranking {
    const double *value;  // the m positive values, largest first, ...
    int stride;           // ... value[k * stride] the k-th of them
    int *unit;            // unit[k]: the 1-based unit of the k-th value
    int m;
    bool unsure;          // among tied values, unit[] may not be in
                          // Rf_revsort's order yet
    void *spare;          // scratch of 2 m doubles left over, or NULL
};

void rank_descending(double *p, int *perm, int n, ranking *r);
// Brings unit[] into Rf_revsort's order, which only an unsure ranking
// needs; p must be as rank_descending got it.
void settle_ties(double *p, int *perm, int n, ranking *r);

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

#endif
