// Sampford's rejective draw: the first unit with probabilities p, the others
// with replacement with weights p / (1 - size p), the whole attempt thrown
// away as soon as a unit repeats.
#include "tovrek.h"
#include <string.h>
#include <limits.h>

static inline int three_way(int x, int y)
{
    return x > y ? 1 : (x < y ? -1 : 0);
}

int compare_integers(const void *a, const void *b)
{
    return three_way(*(const int *) a, *(const int *) b);
}

// The index a left-to-right walk over the cumulative sums stops at: the
// smallest j <= m-2 with cum[j] >= t, else m-1. The sums never decrease,
// so a binary search over cum[0..m-2] finds it; written without branches
// on the data, which the processor could only guess.
static inline int walk(const double *cum, int m, double t)
{
    int len = m - 1;
    if (len == 0)
        return 0;
    const double *base = cum;
    while (len > 1) {
        int half = len / 2;
        base = base[half] < t ? base + half : base;
        len -= half;
    }
    return (int) (base - cum) + (*base < t);
}

// Up to this sample size a linear search for repeats beats marking.
static const int LINEAR_MAX = 32;

static inline bool in_sample(const int *sample, int k, int pos)
{
    for (int i = 0; i < k; i++)
        if (three_way(sample[i], pos) == 0)
            return true;
    return false;
}

static inline double value_at(const ranking *r, int k)
{
    return r->value[(size_t) k * r->stride];
}

static bool takes_tied(const ranking *r, const int *sample, int size)
{
    for (int i = 0; i < size; i++) {
        int j = sample[i];
        double v = value_at(r, j);
        if ((j > 0 && value_at(r, j - 1) == v) || (j + 1 < r->m && value_at(r, j + 1) == v))
            return true;
    }
    return false;
}

// Repeats in sorted positions are repeats in units, so the attempts run on
// positions in sample[] and the positions become units at the end.
void rejective_draw(int n, double *p, int *perm, int size, int *sample)
{
    ranking r;
    rank_descending(p, perm, n, &r);

    // The running sums of the probabilities and of the weights, built once:
    // the same doubles, added in the same order, as a walk would build.
    // Units of probability 0 are left out: the weights add nothing for
    // them, and a walk over the probabilities that reached them (rounding
    // can leave the sum of the sorted values below the deviate) would take
    // a unit that must never be drawn.
    int m = r.m;
    double *cp = r.spare ? (double *) r.spare : (double *) R_alloc((size_t) m, sizeof(double));
    double *cw = r.spare ? cp + m : (double *) R_alloc((size_t) m, sizeof(double));
    double s = (double) size, W = 0.0, c = 0.0;
    for (int k = 0; k < m; k++) {
        double pk = value_at(&r, k);
        c = c + pk;
        cp[k] = c;
        W = W + pk / (1.0 - pk * s);
        cw[k] = W;
    }

    // mark[j] == stamp while position j is in the current attempt, so a
    // fresh attempt only moves the stamp on.
    int *mark = NULL, stamp = 0;
    if (size > LINEAR_MAX) {
        mark = (int *) R_alloc((size_t) m, sizeof(int));
        memset(mark, 0, (size_t) m * sizeof(int));
    }

    unsigned drawn = 0;
    int k;
    do {
        if (mark && stamp == INT_MAX) {
            memset(mark, 0, (size_t) m * sizeof(int));
            stamp = 0;
        }
        stamp++;

        int j = walk(cp, m, unif_rand());
        count_deviate(&drawn);
        if (size >= 1)
            sample[0] = j;
        if (mark)
            mark[j] = stamp;

        for (k = 1; k < size; k++) {
            j = walk(cw, m, unif_rand() * W);
            count_deviate(&drawn);
            if (mark ? mark[j] == stamp : in_sample(sample, k, j))
                break;
            if (mark)
                mark[j] = stamp;
            sample[k] = j;
        }
    } while (k < size);

    if (r.unsure && takes_tied(&r, sample, size))
        settle_ties(p, perm, n, &r);
    for (int i = 0; i < size; i++)
        sample[i] = r.unit[sample[i]];
}
