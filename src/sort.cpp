// Descending order of the probabilities with their unit numbers.
//
// Rf_revsort is a heap sort: right, but slow on large vectors. A distinct
// value has the same position in every descending order, so a radix sort
// places it exactly where Rf_revsort would. Only among tied values does the
// order Rf_revsort leaves matter, and only for the units the draw ends up
// taking from a tie; the draw asks for it then (settle_ties).
#include "tovrek.h"
#include <stdint.h>
#include <string.h>

// Below this, Rf_revsort is as quick as setting up the radix sort.
static const int RADIX_MIN = 2048;

struct item {
    uint64_t key;  // complemented bits of a positive double: ascending key,
                   // descending value
    int unit;      // 1-based unit number
};

static inline uint64_t bits_of(double x)
{
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

static inline double double_of(uint64_t b)
{
    double x;
    memcpy(&x, &b, sizeof x);
    return x;
}

// Looks for a repeated positive value among the first ones. Data that is
// full of ties (integer weights, say) needs Rf_revsort anyway; catching it
// here saves the radix sort.
static bool early_tie(const double *p, int n)
{
    const int LOOK = 1024, SLOTS = 4096;  // table at most 1/4 full
    uint64_t seen[SLOTS];
    memset(seen, 0, sizeof seen);
    for (int i = 0, looked = 0; i < n && looked < LOOK; i++) {
        if (!(p[i] > 0))
            continue;
        looked++;
        uint64_t b = bits_of(p[i]);  // never 0 for a positive value
        uint32_t s = (uint32_t) ((b * 0x9E3779B97F4A7C15ull) >> 52);
        while (seen[s] != 0) {
            if (seen[s] == b)
                return true;
            s = (s + 1) & (SLOTS - 1);
        }
        seen[s] = b;
    }
    return false;
}

// LSD radix sort of a[0..m-1] into ascending key order, using b as the
// other buffer; returns the buffer that holds the result. Digits on which
// all keys agree are skipped.
static item *radix_sort(item *a, item *b, int m)
{
    const int DIGIT_BITS = 11, DIGITS = 6, BUCKETS = 1 << DIGIT_BITS;
    const uint64_t MASK = BUCKETS - 1;
    uint32_t *count = (uint32_t *) R_alloc(DIGITS * BUCKETS, sizeof(uint32_t));
    memset(count, 0, DIGITS * BUCKETS * sizeof(uint32_t));
    for (int i = 0; i < m; i++) {
        uint64_t key = a[i].key;
        for (int d = 0; d < DIGITS; d++)
            count[d * BUCKETS + ((key >> (d * DIGIT_BITS)) & MASK)]++;
    }
    for (int d = 0; d < DIGITS; d++) {
        uint32_t *c = count + d * BUCKETS;
        int shift = d * DIGIT_BITS;
        if (c[(a[0].key >> shift) & MASK] == (uint32_t) m)
            continue;
        uint32_t total = 0;
        for (int k = 0; k < BUCKETS; k++) {
            uint32_t here = c[k];
            c[k] = total;
            total += here;
        }
        for (int i = 0; i < m; i++)
            b[c[(a[i].key >> shift) & MASK]++] = a[i];
        item *t = a;
        a = b;
        b = t;
    }
    return a;
}

static int count_positive(const double *p, int n)
{
    int m = 0;
    for (int i = 0; i < n; i++)
        if (p[i] > 0)
            m++;
    return m;
}

// The radix path; p is left as it is.
static void rank_by_radix(const double *p, int *perm, int n, ranking *r)
{
    int m = count_positive(p, n);
    item *a = (item *) R_alloc((size_t) m, sizeof(item));
    item *b = (item *) R_alloc((size_t) m, sizeof(item));
    for (int i = 0, k = 0; i < n; i++)
        if (p[i] > 0) {
            a[k].key = ~bits_of(p[i]);
            a[k].unit = i + 1;
            k++;
        }
    item *s = radix_sort(a, b, m);

    double *value = (double *) R_alloc((size_t) m, sizeof(double));
    bool tied = false;
    for (int k = 0; k < m; k++) {
        value[k] = double_of(~s[k].key);
        perm[k] = s[k].unit;
        if (k > 0 && s[k].key == s[k - 1].key)
            tied = true;
    }
    r->value = value;
    r->unit = perm;
    r->m = m;
    r->unsure = tied;
}

static void rank_by_revsort(double *p, int *perm, int n, ranking *r)
{
    for (int k = 0; k < n; k++)
        perm[k] = k + 1;
    Rf_revsort(p, perm, n);
    r->value = p;
    r->unit = perm;
    r->m = count_positive(p, n);
    r->unsure = false;
}

void rank_descending(double *p, int *perm, int n, ranking *r)
{
    if (n >= RADIX_MIN && !early_tie(p, n))
        rank_by_radix(p, perm, n, r);
    else
        rank_by_revsort(p, perm, n, r);
}

void settle_ties(double *p, int *perm, int n, ranking *r)
{
    if (!r->unsure)
        return;
    // Same positive values at the same positions: only unit[] changes.
    rank_by_revsort(p, perm, n, r);
}
