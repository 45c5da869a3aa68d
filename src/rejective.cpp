// Sampford's rejective draw: the first unit with probabilities p, the others
// with replacement with weights p / (1 - size p), the whole attempt thrown
// away as soon as a unit repeats.
#include "tovrek.h"
#include <string.h>

static inline int three_way(int x, int y)
{
    return x > y ? 1 : (x < y ? -1 : 0);
}

int compare_integers(const void *a, const void *b)
{
    return three_way(*(const int *) a, *(const int *) b);
}

// The index a left-to-right walk over the running sums stops at: the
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

// Deviates drawn ahead at most, and searches run side by side.
static const int DEVIATES_AHEAD = 64;

// The same walk for count targets at once, in step: the steps of a search
// depend only on m, and the probes of different searches are independent,
// so their cache misses overlap.
static void walks(const double *cum, int m, const double *t, int *out, int count)
{
    int len0 = m - 1;
    if (len0 == 0) {
        for (int q = 0; q < count; q++)
            out[q] = 0;
        return;
    }
    int at[DEVIATES_AHEAD];
    for (int q = 0; q < count; q++)
        at[q] = 0;
    for (int len = len0; len > 1;) {
        int half = len / 2;
        for (int q = 0; q < count; q++)
            at[q] += cum[at[q] + half] < t[q] ? half : 0;
        len -= half;
    }
    for (int q = 0; q < count; q++)
        out[q] = at[q] + (cum[at[q]] < t[q]);
}

// Up to this sample size a linear search for repeats beats a table.
static const int LINEAR_MAX = 32;

static inline bool in_sample(const int *sample, int k, int pos)
{
    for (int i = 0; i < k; i++)
        if (three_way(sample[i], pos) == 0)
            return true;
    return false;
}

// The positions of the current attempt, for larger samples: an open
// address table with a stamp per slot, so that a new attempt only moves
// the stamp on; or, when such a table would not be smaller than the
// population, a stamp per position.
struct seen {
    unsigned *slot;   // (position, stamp) pairs, or a stamp per position
    unsigned mask;
    int shift;
    bool direct;
    unsigned stamp;
};

static void seen_init(seen *t, void *space, int m, int size)
{
    int bits = 1;
    while ((1u << bits) < 2u * (unsigned) size)
        bits++;
    t->slot = (unsigned *) space;
    t->direct = (1u << bits) >= (unsigned) m / 2;
    size_t words = t->direct ? (size_t) m : (size_t) 2 << bits;
    memset(t->slot, 0, words * sizeof(unsigned));
    t->mask = (1u << bits) - 1;
    t->shift = 32 - bits;
    t->stamp = 0;
}

static void seen_clear(seen *t, int m)
{
    if (++t->stamp == 0) {  // wrapped: old stamps would look current
        size_t words = t->direct ? (size_t) m : (size_t) 2 * (t->mask + 1);
        memset(t->slot, 0, words * sizeof(unsigned));
        t->stamp = 1;
    }
}

// Adds pos; false when it was there already.
static inline bool seen_add(seen *t, int pos)
{
    if (t->direct) {
        if (t->slot[pos] == t->stamp)
            return false;
        t->slot[pos] = t->stamp;
        return true;
    }
    unsigned s = ((unsigned) pos * 2654435769u) >> t->shift;
    for (;; s = (s + 1) & t->mask) {
        unsigned *e = t->slot + 2 * (size_t) s;
        if (e[1] != t->stamp) {
            e[0] = (unsigned) pos;
            e[1] = t->stamp;
            return true;
        }
        if (e[0] == (unsigned) pos)
            return false;
    }
}

// Runs attempts on sorted positions until one succeeds; repeats in
// positions are repeats in units. Every attempt that succeeds would draw
// size deviates and every failed one stops short of that, after which the
// next attempt goes on with the following deviates: so deviates up to the
// end of the current attempt are drawn in any case, and are drawn ahead.
static void attempts(const ranking *r, int size, int *sample, void *space)
{
    const int m = r->m, L = size > 1 ? size : 1;
    double u[DEVIATES_AHEAD], t[DEVIATES_AHEAD];
    int pos[DEVIATES_AHEAD];
    int head = 0, have = 0;
    unsigned drawn = 0;

    seen table;
    bool linear = size <= LINEAR_MAX;
    if (!linear)
        seen_init(&table, space, m, size);

    for (;;) {
        if (!linear)
            seen_clear(&table, m);
        int k = 0;
        for (;;) {
            if (head == have) {
                int ahead = L - k < DEVIATES_AHEAD ? L - k : DEVIATES_AHEAD;
                for (int q = 0; q < ahead; q++) {
                    u[q] = unif_rand();
                    count_deviate(&drawn);
                }
                if (size > 1) {
                    for (int q = 0; q < ahead; q++)
                        t[q] = u[q] * r->W;
                    walks(r->cw, m, t, pos, ahead);
                }
                head = 0;
                have = ahead;
            }
            int j;
            if (k == 0) {
                j = walk(r->cp, m, u[head++]);
                if (size == 0)
                    return;
            } else {
                j = pos[head++];
                if (linear && in_sample(sample, k, j))
                    break;
            }
            if (!linear && !seen_add(&table, j))
                break;
            sample[k++] = j;
            if (k >= size)
                return;
        }
    }
}

struct draw_job {
    const weights *w;
    int size;
    int *sample;
    layout a;
    scratch mem;
    scratch extra;  // the ordering's counters when the block has none
};

static SEXP draw_body(void *data)
{
    draw_job *job = (draw_job *) data;
    ranking r;
    rank_units(job->w, job->size, &job->a, &r);
    attempts(&r, job->size, job->sample, job->a.tunit);
    units_of_positions(&r, job->w->n, job->sample, job->size, &job->a);
    return R_NilValue;
}

static void draw_cleanup(void *data, Rboolean jump)
{
    (void) jump;
    draw_job *job = (draw_job *) data;
    scratch_close(&job->extra);
    scratch_close(&job->mem);
}

static inline size_t round64(size_t bytes)
{
    return (bytes + 63) & ~(size_t) 63;
}

// The scratch block: during the ranking the units (or their indices
// beside the keys), two regions of 8 bytes and one of 4 bytes per positive
// value, which the running sums and the repeat check then reuse, room for
// the indices of one bucket of up to SPARE values, and the ordering's
// counters; after the attempts, for settling ties, the units and from the
// first 8-byte region on up to 8 (n + 1) bytes of words, the sorted tied
// positions and where their ties start. Pages never written cost nothing.
static const size_t SPARE = (size_t) 1 << 17;

// The block's size; with base, also where each region starts in it.
static size_t lay_out_scratch(layout *a, char *base, int n, int positive, int size)
{
    size_t m = (size_t) positive, spare_len = m < SPARE ? m : SPARE,
           counters_len = order_counter_bytes(positive);
    size_t unit = 0, key = round64(4 * m), tkey = key + round64(8 * m),
           tunit = tkey + round64(8 * m), spare = tunit + round64(4 * m),
           counters = spare + round64(4 * spare_len), end = counters + round64(counters_len);
    size_t words = key, list = words + round64(8 * ((size_t) n + 1)),
           end2 = list + 8 * (size_t) size;
    if (base) {
        a->unit = (unsigned *) (void *) (base + unit);
        a->key = (uint64_t *) (void *) (base + key);
        a->tkey = (uint64_t *) (void *) (base + tkey);
        a->tunit = (unsigned *) (void *) (base + tunit);
        a->spare = (unsigned *) (void *) (base + spare);
        a->spare_len = (int) spare_len;
        a->counters = base + counters;
        a->counters_len = counters_len;
        a->words = base + words;
        a->list = (int *) (void *) (base + list);
    }
    return end > end2 ? end : end2;
}

// Every array of the draw, the ordering's counters included, is in the
// scratch block, and its frames hold only scalars and arrays of a few
// dozen entries: a few KiB of C stack do, wherever R calls it from, so
// there is no stack check.
void rejective_draw(const weights *w, int size, int *sample)
{
    draw_job job;
    job.w = w;
    job.size = size;
    job.sample = sample;
    SEXP cont = PROTECT(R_MakeUnwindCont());
    size_t bytes = lay_out_scratch(&job.a, NULL, w->n, w->positive, size);
    char *base = (char *) scratch_open(&job.mem, bytes);
    lay_out_scratch(&job.a, base, w->n, w->positive, size);
    scratch_none(&job.extra);
    job.a.extra = &job.extra;
    R_UnwindProtect(draw_body, &job, draw_cleanup, &job, cont);
    UNPROTECT(1);
}
