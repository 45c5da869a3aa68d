// The weighted draw's fast ordering: the positive values in non-increasing
// order, fused with the scaling and the running sums.
//
// Public: rank_units and order_counter_bytes (tovrek.h). Everything else
// here is internal. order-plain.cpp defines the same two with std::sort and
// a scalar pass, and replaces this file when built with
// -DTOVREK_PLAIN_ORDER; the two must give the same ranking (the same units
// at untied positions, the same running sums, the same TIED marks).
//
// What must hold. A distinct value has the same position in every
// descending order, so any sort puts it where Rf_revsort would; only among
// tied scaled values does Rf_revsort's own order matter, and ties.cpp
// settles that after the draw, for the tied positions it takes. Division by
// the sum keeps the order of the values (it rounds monotonically), so the
// caller's values are sorted as they are; it can make distinct values
// equal, so ties are marked among the scaled values (fuse.h).
//
// The sort is a most-significant-digit radix sort in the manner of the
// American flag sort (McIlroy, Bostic and McIlroy, "Engineering radix sort",
// Computing Systems 6, 1993) and of data.table's forder.c, radix_r: the keys
// are the values' bits, counted into buckets by their leading bits, the
// counts turned into starts, the words spread; each bucket then goes by its
// size class:
//   - at most INSERT_MAX words: insertion sort;
//   - more: another pass over about as many buckets as words, on the bits
//     below, while the bucket is in the cache;
//   - more within a bucket of such a pass (MAX_DEPTH): std::sort, so that
//     clustered values cannot take the sort through one pass per few bits.
// A spread leaves words out of order only within their bucket, and one
// insertion pass over the run finishes it (finish_spread).
//
// Keys: a positive double's bits, or an int itself, grow with the value.
// The sort works on top - key, top being the largest value's key, so that
// ascending words are descending values. When the key bits below the first
// pass's bucket and the unit's index fit in 64 bits, each value travels as
// one word holding both; otherwise as a key beside an index, and each
// bucket packs its keys above its smallest with an index into the bucket,
// which fits unless the bucket is both large and wide; then it is spread
// again by its leading bits (sort_pairs).
//
// Memory: all arrays, counters included, are in the scratch block laid out
// by rejective.cpp; the counters come from its counter region as a stack
// (take_counters), so a frame here holds only scalars and a few dozen
// words. The region always has room for the first pass's counters
// (order_counter_bytes); a later pass that finds none sorts its words by
// comparisons, or splits its keys beside indices in two.
#ifndef TOVREK_PLAIN_ORDER

#include "fuse.h"
#include <algorithm>
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

static inline uint64_t bits_of(double x)
{
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

static inline uint64_t key_of(double x) { return bits_of(x); }
static inline uint64_t key_of(int x) { return (uint64_t) (uint32_t) x; }

// Size classes: a run of at most INSERT_MAX words is sorted by insertion.
static const int INSERT_MAX = 16;
// The first pass over more than FINE_MAX values: at most 2^TOP_BITS
// buckets, so that their write positions stay in the L1 cache, or up to
// 2^WIDE_BITS when that many let each value travel as one word.
static const int TOP_BITS = 10;
static const int WIDE_BITS = 13;
// Up to FINE_MAX values (their positions fit 16-bit counters) go over
// about as many buckets as values in a single pass, at most 2^FINE_BITS,
// from 2^(FINE_BITS - 2) values on over twice as many: the keys crowd into
// a few of them.
static const int FINE_MAX = 1 << 14;
static const int FINE_BITS = 15;
// A bucket's own pass: at most 2^SUB_BITS buckets, or 2^BIG_BITS for a
// bucket of the first pass holding more than 2^(SUB_BITS - 1) words.
static const int SUB_BITS = 14;
static const int BIG_BITS = 16;
// Passes below the first: a bucket of a pass at this depth that is too
// full for an insertion sort is sorted by comparisons.
static const int MAX_DEPTH = 2;

// The counter region: the largest chain of counters alive at once is the
// first pass's (4 sets of 2^WIDE_BITS), one bucket's (2^BIG_BITS) and one
// within it (2^SUB_BITS), with a few sets of 2^TOP_BITS between them for
// keys beside indices; up to FINE_MAX values, the first pass's (at most 4 m
// 16-bit counters) and two levels within it (at most 2 s 32-bit counters
// for a bucket of s words), 8 m bytes each and 64-byte rounding.
static const size_t COUNTER_ROOM = (size_t) 512 << 10;

static size_t counter_room(int m)
{
    size_t want = 24 * (size_t) m + 1024;
    return want < COUNTER_ROOM ? want : COUNTER_ROOM;
}

// Up to FINE_MAX values the scratch block reserves no counters, so that it
// is no larger than its arrays: the C library serves a larger block more
// slowly, more often from fresh pages, and a small draw's short ordering
// does not hide that. The single pass counts in tunit and spare, unused
// until the attempts, and the passes within crowded buckets take the rest
// of them; only when that is too little is a counter region of the full
// size opened, as a block of its own (take_counters).
size_t order_counter_bytes(int m)
{
    return m <= FINE_MAX ? 0 : counter_room(m);
}

// Writes far ahead of the reading position are fetched this many values
// ahead, so that their cache misses overlap.
static const int FETCH_DISTANCE = 32;

static inline int ceil_log2(uint64_t x)
{
    return x <= 1 ? 0 : bit_length(x - 1);
}

// The work of one call: where things are, and what the running sums carry
// from one run to the next.
struct ordering {
    const double *real;
    const int *integer;
    uint64_t top;               // key of the largest value
    unsigned *unit;             // the ranked units, in the end
    uint64_t *key, *tkey;       // cp and cw in the end
    unsigned *spare;            // room for a bucket's indices
    int spare_len;
    char *counters;             // the counter stack: room bytes, used in use
    size_t room, used;
    scratch *extra;             // where a full region can go, if it may
    int m;                      // positive values
    double sum, largest, size;  // the scaling, and size as a double
    bool prescaled;
    fuse_sums sums;             // k counts all positions done
    bool avx;                   // the processor has AVX
    bool tied, done;            // done: a value scaled to 0
};

// Zeroed counters for that many buckets, with the entries up to the next
// multiple of 8 (which starts_of reads); NULL when the region is full. The
// caller gives them back by restoring o->used.
template <class C>
static inline size_t counter_size(uint32_t buckets)
{
    return (size_t) ((buckets + 7) & ~7u) * sizeof(C);
}

// When the region is full and a region of the full size can still be
// opened (o->extra), the stack moves there for good. Counters taken before
// stay where they are; their takers, restoring o->used later, restore an
// offset below room, behind which nothing taken after the move is alive
// by then (counters are given back in the reverse order of taking).
template <class C>
static C *take_counters(ordering *o, uint32_t buckets)
{
    size_t bytes = (counter_size<C>(buckets) + 63) & ~(size_t) 63;
    if (bytes > o->room - o->used && o->extra) {
        o->room = counter_room(o->m);
        o->counters = (char *) scratch_open(o->extra, o->room);
        o->used = 0;
        o->extra = NULL;
    }
    if (bytes > o->room - o->used)
        return NULL;
    C *c = (C *) (void *) (o->counters + o->used);
    o->used += bytes;
    memset(c, 0, counter_size<C>(buckets));
    return c;
}

// Sorts w[0..s) by the key above the low bits in low.
static void insertion_sort(uint64_t *w, int s, uint64_t low)
{
    for (int i = 1; i < s; i++) {
        uint64_t x = w[i], key = x | low;
        int j = i - 1;
        while (j >= 0 && w[j] > key) {
            w[j + 1] = w[j];
            j--;
        }
        w[j + 1] = x;
    }
}

// Sorts words that a spread left out of order only within buckets of at
// most INSERT_MAX (the larger ones being sorted already): each goes among
// the last two placed without a branch on the data, and only one that
// belongs further back takes the plain insertion. Words compare whole, so
// equal keys end in the order of their low bits, which is as good as any.
static void finish_spread(uint64_t *w, int s)
{
    if (s < 3) {
        insertion_sort(w, s, 0);
        return;
    }
    uint64_t a = w[0] < w[1] ? w[0] : w[1], b = w[0] < w[1] ? w[1] : w[0], last = 0;
    int e = 0;  // w[0..e) are placed for good, last the largest of them
    for (int i = 2; i < s; i++) {
        uint64_t x = w[i];
        if (x < last) {
            int j = e - 1;
            while (j >= 0 && w[j] > x) {
                w[j + 1] = w[j];
                j--;
            }
            w[j + 1] = x;
            e++;
            continue;
        }
        uint64_t o = a < x ? a : x, m = b < x ? b : x;
        a = a < m ? m : a;
        b = b < x ? x : b;
        w[e++] = o;
        last = o;
    }
    w[e] = a;
    w[e + 1] = b;
}

// Turns the counts of buckets into where each starts, from start on; true
// when some bucket holds more than INSERT_MAX words. starts_of takes 32-bit
// counters, starts_of16 16-bit ones; their SSE2 forms take four or eight
// at a time, reading and writing the entries up to the next multiple of
// 8, which are 0.
template <class C>
static bool plain_starts_of(C *next, uint32_t buckets, uint32_t start)
{
    uint32_t total = start, most = 0;
    for (uint32_t b = 0; b < buckets; b++) {
        uint32_t c = next[b];
        most = c > most ? c : most;
        next[b] = (C) total;
        total += c;
    }
    return most > (uint32_t) INSERT_MAX;
}

static bool starts_of(uint32_t *next, uint32_t buckets, uint32_t start)
{
#ifdef __SSE2__
    __m128i carry = _mm_set1_epi32((int) start), big = _mm_setzero_si128();
    const __m128i limit = _mm_set1_epi32(INSERT_MAX);
    for (uint32_t b = 0; b < buckets; b += 4) {
        __m128i v = _mm_loadu_si128((const __m128i *) (void *) (next + b));
        big = _mm_or_si128(big, _mm_cmpgt_epi32(v, limit));
        __m128i s = _mm_add_epi32(v, _mm_slli_si128(v, 4));
        s = _mm_add_epi32(s, _mm_slli_si128(s, 8));
        _mm_storeu_si128((__m128i *) (void *) (next + b),
                         _mm_sub_epi32(_mm_add_epi32(carry, s), v));
        carry = _mm_add_epi32(carry, _mm_shuffle_epi32(s, 0xff));
    }
    return _mm_movemask_epi8(big) != 0;
#else
    return plain_starts_of(next, buckets, start);
#endif
}

static bool starts_of16(uint16_t *next, uint32_t buckets)
{
#ifdef __SSE2__
    __m128i carry = _mm_setzero_si128(), big = _mm_setzero_si128();
    const __m128i limit = _mm_set1_epi16(INSERT_MAX);
    for (uint32_t b = 0; b < buckets; b += 8) {
        __m128i v = _mm_loadu_si128((const __m128i *) (void *) (next + b));
        big = _mm_or_si128(big, _mm_cmpgt_epi16(v, limit));
        __m128i s = _mm_add_epi16(v, _mm_slli_si128(v, 2));
        s = _mm_add_epi16(s, _mm_slli_si128(s, 4));
        s = _mm_add_epi16(s, _mm_slli_si128(s, 8));
        _mm_storeu_si128((__m128i *) (void *) (next + b),
                         _mm_sub_epi16(_mm_add_epi16(carry, s), v));
        carry = _mm_add_epi16(carry, _mm_shuffle_epi32(_mm_shufflehi_epi16(s, 0xff), 0xff));
    }
    return _mm_movemask_epi8(big) != 0;
#else
    return plain_starts_of(next, buckets, 0);
#endif
}

// How many low key bits a run of s words with keys spanning range leaves
// below the bucket number: about s buckets, at most 2^most. More buckets
// than words cost more in counters than finish_spread saves.
static inline int bucket_shift(uint64_t range, int s, int most)
{
    int bits = ceil_log2((uint64_t) s);
    bits = bits > most ? most : bits;
    int range_bits = bit_length(range);
    return range_bits > bits ? range_bits - bits : 0;
}

static uint64_t *sort_words(ordering *o, uint64_t *w, uint64_t *t, int s, int ub, int depth);

// The rest of a pass once next[] holds how many words go to each bucket,
// bucket (w - lo) >> shift: the words are spread into t, each bucket too
// full for insertion is sorted on its own (w, free once spread, is its
// scratch), and finish_spread does the rest. Returns t.
static uint64_t *spread_words(ordering *o, uint64_t *w, uint64_t *t, int s, int ub, uint64_t lo,
                              int shift, uint32_t buckets, uint32_t *next, int depth)
{
    // t is written in no order: fetch it first.
    for (int i = 0; i < s; i += 8)
        prefetch_write(t + i);
    bool big = starts_of(next, buckets, 0);
    // In batches, first where each word goes and then the words, so that
    // no counter is read just behind a store whose address came from one.
    const int SPREAD_BATCH = 32;
    uint32_t to[SPREAD_BATCH];
    for (int i = 0; i < s; i += SPREAD_BATCH) {
        int len = s - i < SPREAD_BATCH ? s - i : SPREAD_BATCH;
        for (int j = 0; j < len; j++)
            to[j] = next[(w[i + j] - lo) >> shift]++;
        for (int j = 0; j < len; j++)
            t[to[j]] = w[i + j];
    }
    // next[b] is now where bucket b ends.
    if (big) {
        uint32_t from = 0;
        for (uint32_t b = 0; b < buckets; b++) {
            int size = (int) (next[b] - from);
            if (size > INSERT_MAX && depth >= MAX_DEPTH) {
                std::sort(t + from, t + from + size);
            } else if (size > INSERT_MAX) {
                uint64_t *r = sort_words(o, t + from, w + from, size, ub, depth + 1);
                if (r != t + from)
                    memcpy(t + from, r, (size_t) size * sizeof(uint64_t));
            }
            from = next[b];
        }
    }
    finish_spread(t, s);
    return t;
}

// One pass at the given depth over s > INSERT_MAX words whose keys above
// the low ub bits lie in lo >> ub .. (lo >> ub) + range: spread over about
// s buckets (more for a large bucket of the first pass). Returns where the
// sorted words are, w or t.
static uint64_t *radix_pass(ordering *o, uint64_t *w, uint64_t *t, int s, int ub, uint64_t lo,
                            uint64_t range, int depth)
{
    int most = depth == 1 && s > 1 << (SUB_BITS - 1) ? BIG_BITS : SUB_BITS;
    int shift = bucket_shift(range, s, most);
    uint32_t buckets = (uint32_t) (range >> shift) + 1;
    shift += ub;
    size_t mark = o->used;
    uint32_t *next = take_counters<uint32_t>(o, buckets);
    if (!next) {
        std::sort(w, w + s);
        return w;
    }
    for (int i = 0; i < s; i++)
        next[(w[i] - lo) >> shift]++;
    uint64_t *sorted;
    if (next[(w[0] - lo) >> shift] == (uint32_t) s) {
        // One bucket holds them all (a range known only as a bound): the
        // pass by their own smallest and largest instead.
        o->used = mark;
        if (depth >= MAX_DEPTH) {
            std::sort(w, w + s);
            return w;
        }
        return sort_words(o, w, t, s, ub, depth + 1);
    }
    sorted = spread_words(o, w, t, s, ub, lo, shift, buckets, next, depth);
    o->used = mark;
    return sorted;
}

// Sorts w[0..s) by the key above their low ub bits, with t (as large) as
// scratch, and returns where the sorted words are.
static uint64_t *sort_words(ordering *o, uint64_t *w, uint64_t *t, int s, int ub, int depth)
{
    if (s <= INSERT_MAX) {
        insertion_sort(w, s, ((uint64_t) 1 << ub) - 1);
        return w;
    }
    uint64_t lo = w[0] >> ub, hi = lo;
    for (int i = 1; i < s; i++) {
        uint64_t k = w[i] >> ub;
        lo = k < lo ? k : lo;
        hi = k > hi ? k : hi;
    }
    if (lo == hi)
        return w;
    return radix_pass(o, w, t, s, ub, lo << ub, hi - lo, depth);
}

// A bucket of the first pass, whose keys above the low ub bits are known
// to lie in 0..range: spread by that range, without a pass for their
// smallest and largest.
static uint64_t *sort_bucket(ordering *o, uint64_t *w, uint64_t *t, int s, int ub, uint64_t range)
{
    if (range == 0)  // one key per bucket
        return w;
    if (s <= INSERT_MAX) {
        insertion_sort(w, s, ((uint64_t) 1 << ub) - 1);
        return w;
    }
    return radix_pass(o, w, t, s, ub, 0, range, 1);
}

// Takes the sorted words of one run, which starts at position from: key
// base + (w >> ub), and unit index w & low, or index[w & low] when given;
// ranks them and extends the running sums (fuse.h), writing units, cp over
// key and cw over tkey.
static void fuse_run(ordering *o, const uint64_t *w, int count, int from, uint64_t base, int ub,
                     const unsigned *index)
{
    fuse_target f;
    f.top = o->top;
    f.base = base;
    f.ub = ub;
    f.low = ((uint64_t) 1 << ub) - 1;
    f.index = index;
    f.unit = o->unit + from;
    f.cp = (double *) (void *) (o->key + from);
    f.cw = (double *) (void *) (o->tkey + from);
    f.sum = o->sum;
    f.largest = o->largest;
    f.size = o->size;
    fuse_sums r = o->sums;
    r.any = 0;
    r.k = 0;
    bool go;
    if (o->integer)
        go = index ? fuse_words<true, false, true>(f, r, w, count, o->avx)
                   : fuse_words<true, false, false>(f, r, w, count, o->avx);
    else if (o->prescaled)
        go = index ? fuse_words<false, true, true>(f, r, w, count, o->avx)
                   : fuse_words<false, true, false>(f, r, w, count, o->avx);
    else
        go = index ? fuse_words<false, false, true>(f, r, w, count, o->avx)
                   : fuse_words<false, false, false>(f, r, w, count, o->avx);
    o->done = !go;
    o->tied = o->tied || r.any != 0;
    r.k += o->sums.k;
    o->sums = r;
}

// A bucket of keys beside indices, at position from in k and i, whose keys
// above the smallest, lo, fit in 64 bits beside an index of lb bits into
// the bucket: packed into words in tk, counted as they are packed, sorted
// and fused.
static void sort_packed(ordering *o, int from, int s, uint64_t *k, unsigned *i, uint64_t *tk,
                        unsigned *ti, uint64_t lo, uint64_t hi, int lb)
{
    // The fused pass writes units over the unit array in another order
    // than it reads the indices: it reads a copy then.
    const unsigned *index = i + from;
    if (i == o->unit) {
        unsigned *copy = s <= o->spare_len ? o->spare : ti + from;
        memcpy(copy, i + from, (size_t) s * sizeof(unsigned));
        index = copy;
    }
    uint64_t *w = tk + from;
    const uint64_t *key = k + from;
    uint64_t *sorted = w;
    size_t mark = o->used;
    int shift = bucket_shift(hi - lo, s, BIG_BITS);
    uint32_t buckets = (uint32_t) ((hi - lo) >> shift) + 1;
    uint32_t *next = s <= INSERT_MAX || lo == hi ? NULL : take_counters<uint32_t>(o, buckets);
    if (next) {
        for (int j = 0; j < s; j++) {
            uint64_t d = key[j] - lo;
            w[j] = d << lb | (uint64_t) j;
            next[d >> shift]++;
        }
        sorted = spread_words(o, w, k + from, s, lb, 0, shift + lb, buckets, next, 1);
    } else {
        for (int j = 0; j < s; j++)
            w[j] = (key[j] - lo) << lb | (uint64_t) j;
        if (s <= INSERT_MAX)
            insertion_sort(w, s, ((uint64_t) 1 << lb) - 1);
        else if (lo != hi)
            std::sort(w, w + s);
    }
    o->used = mark;
    fuse_run(o, sorted, s, from, lo, lb, index);
}

// A bucket of keys beside indices, at position from in k and i, with tk
// and ti free beside them: packed and sorted as words when that fits, or
// else spread again by its leading bits. Each pass takes at least one bit
// off the range, so the nesting ends; with counters of up to 2^TOP_BITS
// buckets it is a few levels deep at most, and with no room left for
// those, two buckets do.
static void sort_pairs(ordering *o, int from, int s, uint64_t *k, unsigned *i, uint64_t *tk,
                       unsigned *ti)
{
    if (s == 0 || o->done)
        return;
    uint64_t lo = k[from], hi = lo;
    for (int j = from + 1; j < from + s; j++) {
        lo = k[j] < lo ? k[j] : lo;
        hi = k[j] > hi ? k[j] : hi;
    }
    int range_bits = bit_length(hi - lo), lb = bit_length((uint64_t) (s - 1));
    if (range_bits + lb <= 64) {
        sort_packed(o, from, s, k, i, tk, ti, lo, hi, lb);
        return;
    }
    int bits = ceil_log2((uint64_t) s) - 1;
    bits = bits < 1 ? 1 : (bits > TOP_BITS ? TOP_BITS : bits);
    size_t mark = o->used;
    uint32_t two[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t *next = take_counters<uint32_t>(o, (uint32_t) ((hi - lo) >> (range_bits - bits)) + 1);
    if (!next) {
        bits = 1;
        next = two;
    }
    int shift = range_bits - bits;
    uint32_t buckets = (uint32_t) ((hi - lo) >> shift) + 1;
    for (int j = from; j < from + s; j++)
        next[(k[j] - lo) >> shift]++;
    starts_of(next, buckets, (uint32_t) from);
    for (int j = from; j < from + s; j++) {
        uint32_t d = next[(k[j] - lo) >> shift]++;
        tk[d] = k[j];
        ti[d] = i[j];
    }
    uint32_t start = (uint32_t) from;
    for (uint32_t b = 0; b < buckets; b++) {
        sort_pairs(o, (int) start, (int) (next[b] - start), tk, ti, k, i);
        start = next[b];
    }
    o->used = mark;
}

// Counts the positive values into their buckets.
template <class T, class C>
static void count_values(const T *src, int n, uint64_t top, int shift, C *next)
{
    for (int i = 0; i < n; i++)
        if (src[i] > 0)
            next[(top - key_of(src[i])) >> shift]++;
}

// The same out of the cache: without branches, and in four chains of
// increments whose misses overlap, the values' in turn in four sets of
// counters stride apart.
template <class T>
static void count_apart(const T *src, int n, uint64_t top, int shift, uint32_t *next,
                        uint32_t stride)
{
    uint32_t *c1 = next + stride, *c2 = c1 + stride, *c3 = c2 + stride;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        T a = src[i], b = src[i + 1], c = src[i + 2], d = src[i + 3];
        uint64_t ka = a > 0 ? top - key_of(a) : 0, kb = b > 0 ? top - key_of(b) : 0,
                 kc = c > 0 ? top - key_of(c) : 0, kd = d > 0 ? top - key_of(d) : 0;
        next[ka >> shift] += a > 0;
        c1[kb >> shift] += b > 0;
        c2[kc >> shift] += c > 0;
        c3[kd >> shift] += d > 0;
    }
    for (; i < n; i++)
        if (src[i] > 0)
            next[(top - key_of(src[i])) >> shift]++;
}

// Spreads the values as one word each, the key's bits below the bucket's
// above the index; in the cache.
template <class T, class C>
static void spread_near(const T *src, int n, uint64_t top, int shift, int ub, uint64_t below,
                        C *next, uint64_t *out)
{
    for (int i = 0; i < n; i++) {
        if (src[i] > 0) {
            uint64_t s = top - key_of(src[i]);
            out[next[s >> shift]++] = (s & below) << ub | (uint64_t) i;
        }
    }
}

// The same out of it. Where a batch goes is worked out and fetched while
// the batch before is written: each write is fetched where it really goes,
// and no counter is read behind a pending store whose place came from a
// counter.
template <class T>
static void spread_far(const T *src, int n, uint64_t top, int shift, int ub, uint64_t below,
                       uint32_t *next, uint64_t *out)
{
    const int FAR_BATCH = 64;
    uint32_t to[2][FAR_BATCH];
    uint64_t word[2][FAR_BATCH];
    int len[2] = {0, 0}, cur = 0;
    for (int start = 0; start < n; start += FAR_BATCH) {
        int end = n - start < FAR_BATCH ? n : start + FAR_BATCH, c = 0;
        uint32_t *tc = to[cur];
        uint64_t *wc = word[cur];
        for (int i = start; i < end; i++) {
            if (src[i] > 0) {
                uint64_t s = top - key_of(src[i]);
                uint32_t d = next[s >> shift]++;
                prefetch_write(out + d);
                tc[c] = d;
                wc[c] = (s & below) << ub | (uint64_t) i;
                c++;
            }
        }
        len[cur] = c;
        cur ^= 1;
        for (int j = 0; j < len[cur]; j++)
            out[to[cur][j]] = word[cur][j];
    }
    cur ^= 1;
    for (int j = 0; j < len[cur]; j++)
        out[to[cur][j]] = word[cur][j];
}

// Spreads them as keys beside indices, fetching where the value
// FETCH_DISTANCE on will go (its bucket's next place now, near enough).
template <class T>
static void spread_pairs(const T *src, int n, uint64_t top, int shift, uint32_t *next,
                         uint64_t *key, unsigned *index)
{
    for (int i = 0; i < n; i++) {
        if (i + FETCH_DISTANCE < n) {
            T v = src[i + FETCH_DISTANCE];
            uint64_t k = v > 0 ? top - key_of(v) : 0;  // any bucket does for the rest
            uint32_t d = next[k >> shift];
            prefetch_write(key + d);
            prefetch_write(index + d);
        }
        if (src[i] > 0) {
            uint64_t s = top - key_of(src[i]);
            uint32_t d = next[s >> shift]++;
            key[d] = s;
            index[d] = (unsigned) i;
        }
    }
}

// The words of the single pass, spread over buckets whose ends are in
// next: each run of 2^per buckets, whose keys share the bits from group
// up, is sorted and fused at once. A bucket too full for finish_spread
// (big tells whether there is one) is sorted on its own first, with its
// room in tkey as scratch.
static void sort_runs(ordering *o, const layout *a, const uint16_t *next, uint32_t buckets,
                      bool big, int per, int group, int ub)
{
    uint32_t from = 0;
    for (uint64_t b = 0; b < buckets && !o->done;) {
        uint64_t g = per >= 64 ? 0 : b >> per;
        uint64_t e = per >= 64 ? buckets : (g + 1) << per;
        e = e < buckets ? e : buckets;
        uint32_t end = next[e - 1];
        if (big) {
            uint32_t at = from;
            for (uint64_t c = b; c < e; c++) {
                int size = (int) (next[c] - at);
                if (size > INSERT_MAX) {
                    uint64_t *r = sort_words(o, a->key + at, a->tkey + at, size, ub, 1);
                    if (r != a->key + at)
                        memcpy(a->key + at, r, (size_t) size * sizeof(uint64_t));
                }
                at = next[c];
            }
        }
        int count = (int) (end - from);
        if (count > 0) {
            finish_spread(a->key + from, count);
            fuse_run(o, a->key + from, count, (int) from, per >= 64 ? 0 : g << group, ub, NULL);
        }
        from = end;
        b = e;
    }
}

// Up to FINE_MAX values, whose words stay in the cache: a single pass over
// many more buckets than values, which are then mostly too small to sort
// on their own; the buckets whose keys share the bits above what fits
// beside the index are sorted and fused as one run.
static void rank_fine(ordering *o, const weights *w, const layout *a, uint64_t range, int shift,
                      int ub)
{
    int range_bits = bit_length(range);
    uint32_t buckets = (uint32_t) (range >> shift) + 1;
    // At most 2^FINE_BITS 16-bit counters, fewer than 4 m below 2^13 values:
    // the 8 m bytes of tunit and spare hold them, and the counter stack
    // starts after them.
    size_t bytes = (counter_size<uint16_t>(buckets) + 63) & ~(size_t) 63;
    size_t free_bytes = (size_t) ((char *) a->spare - (char *) a->tunit) + 4 * (size_t) a->spare_len;
    uint16_t *next;
    if (o->room == 0 && bytes <= free_bytes) {
        next = (uint16_t *) (void *) a->tunit;
        memset(next, 0, counter_size<uint16_t>(buckets));
        o->counters = (char *) a->tunit + bytes;
        o->room = free_bytes - bytes;
    } else {
        next = take_counters<uint16_t>(o, buckets);  // order_counter_bytes has room
    }
    if (w->real)
        count_values(w->real, w->n, o->top, shift, next);
    else
        count_values(w->integer, w->n, o->top, shift, next);
    bool big = starts_of16(next, buckets);
    int group = 64 - ub;
    // group < 64 unless ub is 0; then every key is below it
    uint64_t below = group >= range_bits ? ~(uint64_t) 0 : ((uint64_t) 1 << group) - 1;
    if (w->real)
        spread_near(w->real, w->n, o->top, shift, ub, below, next, a->key);
    else
        spread_near(w->integer, w->n, o->top, shift, ub, below, next, a->key);
    int per = group >= range_bits ? 64 : group - shift;
    sort_runs(o, a, next, buckets, big, per, group, ub);
}

// More values: one pass over at most 2^WIDE_BITS buckets, each then sorted
// in the cache and fused.
static void rank_wide(ordering *o, const weights *w, const layout *a, uint64_t range, int shift,
                      int ub, bool words)
{
    uint32_t buckets = (uint32_t) (range >> shift) + 1;
    // Four sets of counters for the count, on separate cache lines.
    uint32_t stride = (buckets + 15) & ~15u;
    uint32_t *next = take_counters<uint32_t>(o, 4 * stride);  // order_counter_bytes has room
    if (w->real)
        count_apart(w->real, w->n, o->top, shift, next, stride);
    else
        count_apart(w->integer, w->n, o->top, shift, next, stride);
    for (uint32_t b = 0; b < buckets; b++)
        next[b] += next[b + stride] + next[b + 2 * stride] + next[b + 3 * stride];
    starts_of(next, buckets, 0);
    const uint64_t below = ((uint64_t) 1 << shift) - 1;  // shift < 64 here
    if (words) {
        if (w->real)
            spread_far(w->real, w->n, o->top, shift, ub, below, next, a->key);
        else
            spread_far(w->integer, w->n, o->top, shift, ub, below, next, a->key);
    } else {
        if (w->real)
            spread_pairs(w->real, w->n, o->top, shift, next, a->key, a->unit);
        else
            spread_pairs(w->integer, w->n, o->top, shift, next, a->key, a->unit);
    }
    // A bucket that fits sorts in the same room each time, which stays in
    // the cache: the start of tunit, unused until the attempts. Its own
    // room in tkey, where its sums go, is then first written in order.
    const int WARM = 1 << 13;
    int warm_len = w->positive / 2 < WARM ? w->positive / 2 : WARM;
    uint64_t *warm = (uint64_t *) (void *) a->tunit;
    uint32_t from = 0;
    for (uint32_t b = 0; b < buckets && !o->done; b++) {
        int count = (int) (next[b] - from);
        if (words) {
            uint64_t *t = count <= warm_len ? warm : a->tkey + from;
            uint64_t *sorted = sort_bucket(o, a->key + from, t, count, ub, below);
            fuse_run(o, sorted, count, (int) from, (uint64_t) b << shift, ub, NULL);
        } else {
            sort_pairs(o, (int) from, count, a->key, a->unit, a->tkey, a->tunit);
        }
        from = next[b];
    }
}

void rank_units(const weights *w, int size, const layout *a, ranking *r)
{
    int m = w->positive;
    ordering o;
    o.real = w->real;
    o.integer = w->integer;
    uint64_t range;
    if (w->real) {
        o.top = key_of(w->largest);
        range = o.top - key_of(w->smallest);
    } else {
        o.top = key_of((int) w->largest);
        range = o.top - key_of((int) w->smallest);
    }
    o.unit = a->unit;
    o.key = a->key;
    o.tkey = a->tkey;
    o.spare = a->spare;
    o.spare_len = a->spare_len;
    o.counters = (char *) a->counters;
    o.room = a->counters_len;
    o.used = 0;
    o.extra = o.room == 0 ? a->extra : NULL;
    o.m = m;
    o.sum = w->sum;
    o.largest = w->largest;
    o.size = (double) size;
    o.prescaled = w->prescaled;
    o.sums.c = 0.0;
    o.sums.W = 0.0;
    o.sums.prev = -1.0;  // no scaled value is negative
    o.sums.any = 0;
    o.sums.k = 0;
#ifdef TOVREK_AVX
    o.avx = __builtin_cpu_supports("avx");
#else
    o.avx = false;
#endif
    o.tied = false;
    o.done = false;

    int range_bits = bit_length(range), ub = bit_length((uint64_t) (w->n - 1));
    int bits = 0, shift = 0;
    int group = 64 - ub;
    bool fine = m <= FINE_MAX;
    if (fine) {
        bits = ceil_log2((uint64_t) m);
        bits += bits > FINE_BITS - 2;
        bits = bits > FINE_BITS ? FINE_BITS : bits;
        shift = range_bits > bits ? range_bits - bits : 0;
        fine = group >= shift;
    }
    if (fine) {
        rank_fine(&o, w, a, range, shift, ub);
    } else {
        bits = ceil_log2((uint64_t) m) - 1;
        bits = bits < 0 ? 0 : (bits > TOP_BITS ? TOP_BITS : bits);
        // One word per value when the key bits below the bucket's and the
        // index fit in 64; a few more buckets than the L1 cache holds cost
        // less than keys beside indices.
        int need = range_bits + ub - 64;
        if (need > bits && need <= WIDE_BITS && need <= ceil_log2((uint64_t) m))
            bits = need;
        shift = range_bits > bits ? range_bits - bits : 0;
        rank_wide(&o, w, a, range, shift, ub, need <= bits);
    }

    r->unit = a->unit;
    r->cp = (double *) (void *) a->key;
    r->cw = (double *) (void *) a->tkey;
    r->m = o.sums.k;
    r->W = o.sums.W;
    r->tied = o.tied;
}

#endif
