// Descending order of the probabilities with their unit numbers.
//
// Rf_revsort is a heap sort: right, but slow on large vectors. A distinct
// value has the same position in every descending order, so any sort
// places it exactly where Rf_revsort would. Only among tied values does the
// order Rf_revsort leaves matter, and only for the units the draw ends up
// taking from a tie; the draw asks for it then (settle_ties).
#include "tovrek.h"
#include <stdint.h>
#include <string.h>

// Below this many units Rf_revsort is as quick as anything else.
static const int BUCKET_MIN = 256;

struct item {
    uint64_t key;  // complemented bits of a positive double: ascending key,
                   // descending value; the value itself once sorted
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
// here saves the bucket sort.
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

static void insertion_sort(item *a, int m)
{
    for (int i = 1; i < m; i++) {
        item x = a[i];
        int j = i - 1;
        while (j >= 0 && a[j].key > x.key) {
            a[j + 1] = a[j];
            j--;
        }
        a[j + 1] = x;
    }
}

// At most 2^BUCKET_BITS buckets a level: their counts stay in the cache,
// which a single pass over many more buckets would not.
static const int BUCKET_BITS = 12;

// Sorts a[0..m-1] into ascending key order, with tmp (as large) as
// scratch: one pass spreads the keys over about m/2 buckets by their
// leading bits above the smallest key, and each bucket is sorted the same
// way on its remaining bits.
static void bucket_sort(item *a, item *tmp, int m)
{
    if (m <= 32) {
        insertion_sort(a, m);
        return;
    }
    uint64_t lo = a[0].key, hi = a[0].key;
    for (int i = 1; i < m; i++) {
        if (a[i].key < lo)
            lo = a[i].key;
        if (a[i].key > hi)
            hi = a[i].key;
    }
    if (lo == hi)
        return;
    int bucket_bits = 1;
    while (bucket_bits < BUCKET_BITS && (1 << bucket_bits) < m / 2)
        bucket_bits++;
    int range_bits = 64 - __builtin_clzll(hi - lo);
    int shift = range_bits > bucket_bits ? range_bits - bucket_bits : 0;
    uint32_t buckets = (uint32_t) ((hi - lo) >> shift) + 1;

    uint32_t start[(1 << BUCKET_BITS) + 1];
    memset(start, 0, (buckets + 1) * sizeof(uint32_t));
    for (int i = 0; i < m; i++)
        start[((a[i].key - lo) >> shift) + 1]++;
    for (uint32_t k = 0; k < buckets; k++)
        start[k + 1] += start[k];
    uint32_t end[1 << BUCKET_BITS];
    memcpy(end, start, buckets * sizeof(uint32_t));
    for (int i = 0; i < m; i++)
        tmp[end[(a[i].key - lo) >> shift]++] = a[i];
    for (uint32_t k = 0; k < buckets; k++) {
        int from = (int) start[k], size = (int) (start[k + 1] - start[k]);
        if (size == 0)
            continue;
        bucket_sort(tmp + from, a + from, size);
        memcpy(a + from, tmp + from, (size_t) size * sizeof(item));
    }
}

static int count_positive(const double *p, int n)
{
    int m = 0;
    for (int i = 0; i < n; i++)
        if (p[i] > 0)
            m++;
    return m;
}

// The bucket-sort path; p is left as it is.
static void rank_by_buckets(const double *p, int *perm, int n, ranking *r)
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
    bucket_sort(a, b, m);

    // Values in place of the keys: the sorted values are read with a
    // stride of one item.
    bool tied = false;
    for (int k = 0; k < m; k++) {
        uint64_t key = a[k].key;
        if (k + 1 < m && a[k + 1].key == key)
            tied = true;
        perm[k] = a[k].unit;
        double v = double_of(~key);
        memcpy(&a[k].key, &v, sizeof v);
    }
    r->value = (const double *) a;
    r->stride = sizeof(item) / sizeof(double);
    r->unit = perm;
    r->m = m;
    r->unsure = tied;
    r->spare = b;
}

static void rank_by_revsort(double *p, int *perm, int n, ranking *r)
{
    for (int k = 0; k < n; k++)
        perm[k] = k + 1;
    Rf_revsort(p, perm, n);
    r->value = p;
    r->stride = 1;
    r->unit = perm;
    r->m = count_positive(p, n);
    r->unsure = false;
    r->spare = NULL;
}

void rank_descending(double *p, int *perm, int n, ranking *r)
{
    if (n >= BUCKET_MIN && !early_tie(p, n))
        rank_by_buckets(p, perm, n, r);
    else
        rank_by_revsort(p, perm, n, r);
}

void settle_ties(double *p, int *perm, int n, ranking *r)
{
    // Same positive values at the same positions: only unit[] changes.
    rank_by_revsort(p, perm, n, r);
}
