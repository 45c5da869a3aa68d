// The weighted draw's plain ordering, which defines what the fast one in
// order-radix.cpp must give: built instead of it with -DTOVREK_PLAIN_ORDER.
//
// Public: rank_units and order_counter_bytes (tovrek.h). The units with a
// positive value are sorted by value, largest first, with std::sort; each
// is scaled, p = x / sum (or (x / largest) / sum), in order, its weight q =
// p / (1 - p size) computed, and both added to the running sums one at a
// time; the ranking ends before the first unit whose p is 0. A unit whose p
// equals the one before is marked TIED: where tied units stand among
// themselves is left to ties.cpp, so the sort need not be stable.
#ifdef TOVREK_PLAIN_ORDER

#include "tovrek.h"
#include <algorithm>

size_t order_counter_bytes(int m)
{
    (void) m;
    return 0;
}

void rank_units(const weights *w, int size, const layout *a, ranking *r)
{
    // The 0-based indices of the positive values, in tunit, which is free
    // until the attempts.
    unsigned *index = a->tunit;
    int m = 0;
    for (int i = 0; i < w->n; i++) {
        double x = w->real ? w->real[i] : (double) w->integer[i];
        if (x > 0)
            index[m++] = (unsigned) i;
    }
    const double *real = w->real;
    const int *integer = w->integer;
    std::sort(index, index + m, [real, integer](unsigned i, unsigned j) {
        return real ? real[i] > real[j] : integer[i] > integer[j];
    });

    double *cp = (double *) (void *) a->key, *cw = (double *) (void *) a->tkey;
    double c = 0.0, W = 0.0, prev = -1.0, s = (double) size;
    bool tied = false;
    int k = 0;
    for (; k < m; k++) {
        double x = real ? real[index[k]] : (double) integer[index[k]];
        double p = scaled(w, x);
        if (!(p > 0))
            break;
        double q = p / (1.0 - p * s);
        unsigned tie = p == prev ? TIED : 0u;
        tied = tied || tie != 0;
        a->unit[k] = (index[k] + 1) | tie;
        prev = p;
        c = c + p;
        W = W + q;
        cp[k] = c;
        cw[k] = W;
    }
    r->unit = a->unit;
    r->cp = cp;
    r->cw = cw;
    r->m = k;
    r->W = W;
    r->tied = tied;
}

#endif
