// The weighted draw's ordering: the positive values in non-increasing
// order, fused with the scaling and the running sums.
//
// A distinct value has the same position in every descending order, so any
// sort puts it where Rf_revsort would; only among tied scaled values does
// Rf_revsort's own order matter, and the draw settles that only when it
// takes a tied unit (ties.cpp). Division by the sum keeps the order of the
// values, since it rounds monotonically, so the caller's values are sorted
// as they are; but it can make distinct values equal, so ties are looked
// for among the scaled values.
//
// One pass spreads the values over buckets by their leading bits; each
// bucket is then sorted while it is in the cache and at once scaled and
// summed into the running sums, which take its place.
#include "tovrek.h"
#include <algorithm>
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define TOVREK_AVX 1
#endif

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

// Sort keys grow with the value: a positive double's bits, or the integer
// itself. The sort works on top - key, so that ascending order is
// descending value and the largest value comes first.
//
// One pass spreads the values over buckets by the leading bits of that
// difference. When the bits below those and the unit's index fit in 64
// bits, each value travels as one word holding both; otherwise as a key
// and an index side by side, and each bucket packs its keys with an index
// into the bucket instead, which always fits unless the bucket is huge
// and wide (then it is spread again). Either way the bucket is sorted as
// words, in the cache.
static inline uint64_t key_of(double x) { return bits_of(x); }
static inline uint64_t key_of(int x) { return (uint64_t) (uint32_t) x; }

static const int INSERT_MAX = 16;
// At most 2^TOP_BITS buckets in the first pass, whose write positions stay
// in the cache; fewer make the same counters wait for each other. At most
// 2^SUB_BITS in a bucket, about as many as it has words, or 2^BIG_BITS in
// the buckets of the first pass (tens of thousands of words each from ten
// million on). Their counters are on the stack, the large ones once.
static const int TOP_BITS = 10;
// Up to 2^WIDE_BITS in the first pass when that many let each value
// travel as one word.
static const int WIDE_BITS = 13;
static const int SUB_BITS = 14;
// Up to FINE_MAX values, whose words stay in the cache, go over about as
// many buckets as values in a single pass, from 2^(FINE_BITS - 2) values
// on over twice as many: the keys crowd into a few of them.
static const int FINE_MAX = 1 << 14;
static const int FINE_BITS = 15;
static const int BIG_BITS = 16;

// Indices of a bucket copied onto the stack, up to this many.
static const int LOCAL = 1 << 14;

static inline int bit_length(uint64_t x)
{
    return x ? 64 - __builtin_clzll(x) : 0;
}

static inline int ceil_log2(uint64_t x)
{
    return x <= 1 ? 0 : bit_length(x - 1);
}

// Words compare by the key above their low bits.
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

// Sorts words that a spread left nearly in order: each goes among the last
// two placed without a branch, and only one that belongs further back takes
// the plain insertion, whose mispredicted exits cost more than the rest of
// the sort. Words compare whole: equal keys end in the order of their low
// bits, which is as good as any, for the ties are settled later.
static void settle(uint64_t *w, int s)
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

#ifndef __SSE2__
// starts_of one bucket at a time, for counters of either width.
template <typename Count>
static bool plain_starts_of(Count *next, uint32_t buckets, uint32_t start)
{
    uint32_t total = start, most = 0;
    for (uint32_t b = 0; b < buckets; b++) {
        uint32_t c = next[b];
        most = c > most ? c : most;
        next[b] = (Count) total;
        total += c;
    }
    return most > (uint32_t) INSERT_MAX;
}
#endif

// Turns the counts of buckets into where each starts, from start on, four
// at a time: only one addition per four buckets waits for the one before.
// The entries up to the next multiple of four are read and written too,
// and must be 0. True when some bucket holds more than INSERT_MAX words.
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

// The same for the single pass's 16-bit counters, eight at a time; the
// entries up to the next multiple of eight must be 0.
static bool starts_of(uint16_t *next, uint32_t buckets)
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

// The bytes of counters to clear for that many buckets.
template <class C>
static inline size_t counter_bytes(uint32_t buckets)
{
    return (size_t) ((buckets + 7) & ~7u) * sizeof(C);
}

static inline size_t counter_bytes(uint32_t buckets)
{
    return counter_bytes<uint32_t>(buckets);
}

// How many low key bits a run of s words with keys spanning range leaves
// below the bucket number, for about s buckets: with settle, twice as many
// cost more in counters than they save.
static inline int bucket_shift(uint64_t range, int s, int most)
{
    int bits = ceil_log2((uint64_t) s);
    bits = bits > most ? most : bits;
    int range_bits = bit_length(range);
    return range_bits > bits ? range_bits - bits : 0;
}

static uint64_t *sort_words(uint64_t *w, uint64_t *t, int s, int ub, bool last);

// The rest of sort_words once next[] holds how many words go to each
// bucket, bucket (w - lo) >> shift: the words are spread into t, the rare
// bucket too full for an insertion sort is sorted on its own, and one
// settling pass over all of them finishes the rest, for only words in the
// same bucket can still be out of order; w, free once spread, is their
// scratch. Returns t. When last, the caller's counters are the second set
// on the stack, and such a bucket is sorted by comparisons instead: values
// that cluster bucket within bucket would otherwise take a set of counters
// each, and a few dozen values could reach past ORDER_STACK.
static uint64_t *spread_counted(uint64_t *w, uint64_t *t, int s, int ub, uint64_t lo,
                                int shift, uint32_t buckets, uint32_t *next, bool last)
{
    // The scratch is written in no order: fetch it first.
    for (int i = 0; i < s; i += 8)
        prefetch_write(t + i);
    bool big = starts_of(next, buckets, 0);
    // In batches, first where each word goes and then the words: a counter
    // read just behind a store whose place came from a counter can wait
    // for it, and did, at twice the time.
    const int BATCH = 32;
    uint32_t to[BATCH];
    for (int i = 0; i < s; i += BATCH) {
        int len = s - i < BATCH ? s - i : BATCH;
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
            if (size > INSERT_MAX && last) {
                std::sort(t + from, t + from + size);
            } else if (size > INSERT_MAX) {
                uint64_t *r = sort_words(t + from, w + from, size, ub, true);
                if (r != t + from)
                    memcpy(t + from, r, (size_t) size * sizeof(uint64_t));
            }
            from = next[b];
        }
    }
    settle(t, s);
    return t;
}

// Sorts w[0..s) by the key above their low ub bits, with t (as large) as
// scratch, and returns where the sorted words are: the words are spread
// over about s buckets, at most 2^BITS, by the leading bits of their keys
// above the smallest. Equal keys stay in any order.
template <int BITS>
static uint64_t *sort_run(uint64_t *w, uint64_t *t, int s, int ub, bool last)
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
    int shift = bucket_shift(hi - lo, s, BITS);
    uint32_t buckets = (uint32_t) ((hi - lo) >> shift) + 1;
    shift += ub;
    lo <<= ub;
    uint32_t next[1 << BITS];
    memset(next, 0, counter_bytes(buckets));
    for (int i = 0; i < s; i++)
        next[(w[i] - lo) >> shift]++;
    return spread_counted(w, t, s, ub, lo, shift, buckets, next, last);
}

static uint64_t *sort_words(uint64_t *w, uint64_t *t, int s, int ub, bool last)
{
    return sort_run<SUB_BITS>(w, t, s, ub, last);
}

// The same with more buckets, for a large bucket of the first pass; its
// counters are on the stack only while it runs.
__attribute__((noinline))
static uint64_t *sort_big(uint64_t *w, uint64_t *t, int s, int ub)
{
    return sort_run<BIG_BITS>(w, t, s, ub, false);
}

static uint64_t *sort_bucket(uint64_t *w, uint64_t *t, int s, int ub)
{
    return s > 1 << (SUB_BITS - 1) ? sort_big(w, t, s, ub) : sort_words(w, t, s, ub, false);
}

// The same for a bucket of the first pass, whose keys above the low ub bits
// are known to lie in 0..range: spread by that range without a pass for the
// smallest and largest, unless all the words fall into one bucket (when
// they are equal, say); then sort_words finds their range after all.
template <int BITS>
static uint64_t *sort_span(uint64_t *w, uint64_t *t, int s, int ub, uint64_t range)
{
    int shift = bucket_shift(range, s, BITS);
    uint32_t buckets = (uint32_t) (range >> shift) + 1;
    shift += ub;
    uint32_t next[1 << BITS];
    memset(next, 0, counter_bytes(buckets));
    for (int i = 0; i < s; i++)
        next[w[i] >> shift]++;
    if (next[w[0] >> shift] == (uint32_t) s)
        return sort_words(w, t, s, ub, true);
    return spread_counted(w, t, s, ub, 0, shift, buckets, next, false);
}

__attribute__((noinline))
static uint64_t *sort_span_big(uint64_t *w, uint64_t *t, int s, int ub, uint64_t range)
{
    return sort_span<BIG_BITS>(w, t, s, ub, range);
}

static uint64_t *sort_first(uint64_t *w, uint64_t *t, int s, int ub, uint64_t range)
{
    if (range == 0)  // one key per bucket
        return w;
    if (s <= INSERT_MAX) {
        insertion_sort(w, s, ((uint64_t) 1 << ub) - 1);
        return w;
    }
    return s > 1 << (SUB_BITS - 1) ? sort_span_big(w, t, s, ub, range)
                                   : sort_span<SUB_BITS>(w, t, s, ub, range);
}

// The work of one call: where things are, and what the running sums carry
// from one bucket to the next.
struct ordering {
    const double *real;
    const int *integer;
    uint64_t top;               // key of the largest value
    unsigned *unit;             // the ranked units, in the end
    uint64_t *key, *tkey;       // cp and cw in the end
    unsigned *spare;            // room for a bucket's indices
    int spare_len;
    double sum, largest, size;  // the scaling, and size as a double
    bool prescaled;
    double c, W, prev;          // the two sums; the last scaled value
    bool avx;                   // the processor divides four at a time
    int k;                      // positions done
    bool tied, done;
};

// Takes the sorted words of one run, which starts at position from: key
// (top - key of the value) base + (w >> ub), and unit index w & low.
// Scales the values and extends the running sums, the same doubles added
// in the same order as a left-to-right walk would add them; writes units,
// cp over key and cw over tkey. Stops at the first value that scales to 0;
// that and the rest are never drawn. The divisions of a batch do not
// depend on each other and go two at a time; only the sums are serial.
// For runs in the cache where the processor lacks AVX; fuse below does the
// same out of it, and with fuse_held in it.
template <bool INTEGER, bool PRESCALED>
static void fuse_batch(ordering *o, const uint64_t *w, int count, int from, uint64_t base,
                       int ub)
{
    const int BATCH = 64;
    const uint64_t low = ((uint64_t) 1 << ub) - 1;
    double p[BATCH], q[BATCH];
    const double sum = o->sum, largest = o->largest, s = o->size;
    double c = o->c, W = o->W, prev = o->prev;
    unsigned any = 0;
    unsigned *unit = o->unit + from;
    char *cp = (char *) (o->key + from), *cw = (char *) (o->tkey + from);
    int k = 0;
    for (int start = 0; start < count; start += BATCH) {
        int len = count - start < BATCH ? count - start : BATCH;
        const uint64_t *word = w + start;
        for (int i = 0; i < len; i++) {
            uint64_t raw = o->top - (base + (word[i] >> ub));
            p[i] = INTEGER ? (double) (int) raw : double_of(raw);
        }
        int i = 0;
#ifdef __SSE2__
        const __m128d vsum = _mm_set1_pd(sum), vlargest = _mm_set1_pd(largest),
                      vs = _mm_set1_pd(s), one = _mm_set1_pd(1.0);
        for (; i + 2 <= len; i += 2) {
            __m128d x = _mm_loadu_pd(p + i);
            if (PRESCALED)
                x = _mm_div_pd(x, vlargest);
            x = _mm_div_pd(x, vsum);
            _mm_storeu_pd(p + i, x);
            _mm_storeu_pd(q + i, _mm_div_pd(x, _mm_sub_pd(one, _mm_mul_pd(x, vs))));
        }
#endif
        for (; i < len; i++) {
            double x = PRESCALED ? (p[i] / largest) / sum : p[i] / sum;
            p[i] = x;
            q[i] = x / (1.0 - x * s);
        }
        for (i = 0; i < len; i++, k++) {
            if (!(p[i] > 0)) {
                o->done = true;
                break;
            }
            unsigned tie = p[i] == prev ? TIED : 0u;
            any |= tie;
            unsigned u = (unsigned) (word[i] & low);
            unit[k] = (u + 1) | tie;
            prev = p[i];
            c = c + p[i];
            W = W + q[i];
            memcpy(cp + (size_t) k * sizeof(double), &c, sizeof c);
            memcpy(cw + (size_t) k * sizeof(double), &W, sizeof W);
        }
        if (o->done)
            break;
    }
    o->c = c;
    o->W = W;
    o->prev = prev;
    o->k += k;
    o->tied = o->tied || any != 0;
}

// The running sums as they grow while a bucket is fused.
struct sums {
    double c, W, prev;  // the two sums; the last scaled value
    unsigned any;       // some value tied the one before
    int k;              // positions done in the bucket
};

// Where a bucket's values and units go, and how they scale.
struct fusing {
    uint64_t top, base;
    int ub;
    uint64_t low;
    const unsigned *index;
    unsigned *unit;
    char *cp, *cw;
    double sum, largest, s;
};

template <bool INTEGER>
static inline __attribute__((always_inline)) double value_of(const fusing &f, uint64_t word)
{
    uint64_t raw = f.top - (f.base + (word >> f.ub));
    return INTEGER ? (double) (int) raw : double_of(raw);
}

// Places the word's unit at the next position, with scaled value p and
// weight q; false, and nothing placed, when p is 0.
template <bool INDIRECT>
static inline __attribute__((always_inline)) bool place(const fusing &f, sums &r, uint64_t word,
                                                        double p, double q)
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
    memcpy(f.cp + (size_t) r.k * sizeof(double), &r.c, sizeof r.c);
    memcpy(f.cw + (size_t) r.k * sizeof(double), &r.W, sizeof r.W);
    r.k++;
    return true;
}

// One value at a time; returns false at a value that scales to 0.
template <bool INTEGER, bool PRESCALED, bool INDIRECT>
static inline __attribute__((always_inline)) bool fuse_one(const fusing &f, sums &r,
                                                           uint64_t word)
{
    double x = value_of<INTEGER>(f, word);
    x = PRESCALED ? (x / f.largest) / f.sum : x / f.sum;
    return place<INDIRECT>(f, r, word, x, x / (1.0 - x * f.s));
}

// Groups of two or four: the divisions of a group do not depend on the
// sums, so they run while the sums of the group before are still adding
// up. Each rounds as the scalar one does. Returns false at a value that
// scales to 0, else leaves the last count % width words. The sums stay
// where the caller keeps them, not copied into registers: out of the cache
// the slower chain measured faster as a whole, the next bucket's spread
// then waiting less on memory.
#ifdef __SSE2__
template <bool INTEGER, bool PRESCALED, bool INDIRECT>
static bool fuse_sse2(const fusing &f, sums &r, const uint64_t *w, int count)
{
    const __m128d vsum = _mm_set1_pd(f.sum), vlargest = _mm_set1_pd(f.largest),
                  vs = _mm_set1_pd(f.s), one = _mm_set1_pd(1.0);
    for (int i = 0; i + 2 <= count; i += 2) {
        __m128d x = _mm_set_pd(value_of<INTEGER>(f, w[i + 1]), value_of<INTEGER>(f, w[i]));
        if (PRESCALED)
            x = _mm_div_pd(x, vlargest);
        x = _mm_div_pd(x, vsum);
        __m128d y = _mm_div_pd(x, _mm_sub_pd(one, _mm_mul_pd(x, vs)));
        double p[2], q[2];
        _mm_storeu_pd(p, x);
        _mm_storeu_pd(q, y);
        if (!place<INDIRECT>(f, r, w[i], p[0], q[0]) || !place<INDIRECT>(f, r, w[i + 1], p[1], q[1]))
            return false;
    }
    return true;
}
#endif

#ifdef TOVREK_AVX
template <bool INTEGER, bool PRESCALED, bool INDIRECT>
__attribute__((target("avx"))) static bool fuse_avx(const fusing &f, sums &r, const uint64_t *w,
                                                    int count)
{
    const __m256d vsum = _mm256_set1_pd(f.sum), vlargest = _mm256_set1_pd(f.largest),
                  vs = _mm256_set1_pd(f.s), one = _mm256_set1_pd(1.0);
    for (int i = 0; i + 4 <= count; i += 4) {
        __m256d x = _mm256_set_pd(value_of<INTEGER>(f, w[i + 3]), value_of<INTEGER>(f, w[i + 2]),
                                  value_of<INTEGER>(f, w[i + 1]), value_of<INTEGER>(f, w[i]));
        if (PRESCALED)
            x = _mm256_div_pd(x, vlargest);
        x = _mm256_div_pd(x, vsum);
        __m256d y = _mm256_div_pd(x, _mm256_sub_pd(one, _mm256_mul_pd(x, vs)));
        double p[4], q[4];
        _mm256_storeu_pd(p, x);
        _mm256_storeu_pd(q, y);
        for (int j = 0; j < 4; j++)
            if (!place<INDIRECT>(f, r, w[i + j], p[j], q[j]))
                return false;
    }
    return true;
}

// The same with the sums and the rest held in registers, as local copies
// that the stores through cp and cw cannot reach; for runs in the cache,
// where it takes a fifth less. Out of the cache the sorts of the buckets
// after it measured a fifth slower, more than it saves.
template <bool INTEGER, bool PRESCALED, bool INDIRECT>
__attribute__((target("avx"))) static bool fuse_held(const fusing &fr, sums &rr,
                                                     const uint64_t *w, int count)
{
    const fusing f = fr;
    sums r = rr;
    const __m256d vsum = _mm256_set1_pd(f.sum), vlargest = _mm256_set1_pd(f.largest),
                  vs = _mm256_set1_pd(f.s), one = _mm256_set1_pd(1.0);
    bool go = true;
    for (int i = 0; i + 4 <= count && go; i += 4) {
        __m256d x = _mm256_set_pd(value_of<INTEGER>(f, w[i + 3]), value_of<INTEGER>(f, w[i + 2]),
                                  value_of<INTEGER>(f, w[i + 1]), value_of<INTEGER>(f, w[i]));
        if (PRESCALED)
            x = _mm256_div_pd(x, vlargest);
        x = _mm256_div_pd(x, vsum);
        __m256d y = _mm256_div_pd(x, _mm256_sub_pd(one, _mm256_mul_pd(x, vs)));
        __m128d xl = _mm256_castpd256_pd128(x), xh = _mm256_extractf128_pd(x, 1);
        __m128d yl = _mm256_castpd256_pd128(y), yh = _mm256_extractf128_pd(y, 1);
        go = place<INDIRECT>(f, r, w[i], _mm_cvtsd_f64(xl), _mm_cvtsd_f64(yl)) &&
             place<INDIRECT>(f, r, w[i + 1], _mm_cvtsd_f64(_mm_unpackhi_pd(xl, xl)),
                             _mm_cvtsd_f64(_mm_unpackhi_pd(yl, yl))) &&
             place<INDIRECT>(f, r, w[i + 2], _mm_cvtsd_f64(xh), _mm_cvtsd_f64(yh)) &&
             place<INDIRECT>(f, r, w[i + 3], _mm_cvtsd_f64(_mm_unpackhi_pd(xh, xh)),
                             _mm_cvtsd_f64(_mm_unpackhi_pd(yh, yh)));
    }
    rr = r;
    return go;
}
#endif

// Takes the sorted words of one bucket, which starts at position from:
// key (top - key of the value) base + (w >> ub), and unit index w & low,
// or index[w & low] when given. Scales the values and extends the running
// sums, the same doubles added in the same order as a left-to-right walk
// would add them; writes units, cp over key and cw over tkey. Stops at the
// first value that scales to 0; that and the rest are never drawn. HELD
// for runs in the cache.
template <bool INTEGER, bool PRESCALED, bool INDIRECT, bool HELD = false>
static void fuse(ordering *o, const uint64_t *w, int count, int from, uint64_t base, int ub,
                 const unsigned *index)
{
    fusing f;
    f.top = o->top;
    f.base = base;
    f.ub = ub;
    f.low = ((uint64_t) 1 << ub) - 1;
    f.index = index;
    f.unit = o->unit + from;
    f.cp = (char *) (o->key + from);
    f.cw = (char *) (o->tkey + from);
    f.sum = o->sum;
    f.largest = o->largest;
    f.s = o->size;
    sums r;
    r.c = o->c;
    r.W = o->W;
    r.prev = o->prev;
    r.any = 0;
    r.k = 0;
    bool go = true;
    int width = 1;
#ifdef TOVREK_AVX
    if (o->avx) {
        go = HELD ? fuse_held<INTEGER, PRESCALED, INDIRECT>(f, r, w, count)
                  : fuse_avx<INTEGER, PRESCALED, INDIRECT>(f, r, w, count);
        width = 4;
    }
#endif
#ifdef __SSE2__
    if (width == 1) {
        go = fuse_sse2<INTEGER, PRESCALED, INDIRECT>(f, r, w, count);
        width = 2;
    }
#endif
    if (go)
        for (int i = count / width * width; i < count; i++)
            if (!(go = fuse_one<INTEGER, PRESCALED, INDIRECT>(f, r, w[i])))
                break;
    o->done = !go;
    o->c = r.c;
    o->W = r.W;
    o->prev = r.prev;
    o->k += r.k;
    o->tied = o->tied || r.any != 0;
}

static void fuse_run(ordering *o, const uint64_t *w, int count, int from, uint64_t base, int ub)
{
    if (o->avx) {
        if (o->integer)
            fuse<true, false, false, true>(o, w, count, from, base, ub, NULL);
        else if (o->prescaled)
            fuse<false, true, false, true>(o, w, count, from, base, ub, NULL);
        else
            fuse<false, false, false, true>(o, w, count, from, base, ub, NULL);
    } else if (o->integer)
        fuse_batch<true, false>(o, w, count, from, base, ub);
    else if (o->prescaled)
        fuse_batch<false, true>(o, w, count, from, base, ub);
    else
        fuse_batch<false, false>(o, w, count, from, base, ub);
}

template <bool INDIRECT>
static void fuse_any(ordering *o, const uint64_t *w, int count, int from, uint64_t base, int ub,
                     const unsigned *index)
{
    if (o->integer)
        fuse<true, false, INDIRECT>(o, w, count, from, base, ub, index);
    else if (o->prescaled)
        fuse<false, true, INDIRECT>(o, w, count, from, base, ub, index);
    else
        fuse<false, false, INDIRECT>(o, w, count, from, base, ub, index);
}

// A bucket of keys beside indices whose keys above the smallest, lo, fit
// in 64 bits beside an index into the bucket: packed into words, counted
// for the sort as they are packed, sorted and fused.
__attribute__((noinline))
static void sort_packed(ordering *o, int from, int s, uint64_t *k, unsigned *i, uint64_t *tk,
                        unsigned *ti, uint64_t lo, uint64_t hi, int lb)
{
    // The fused pass writes units over the indices it reads, in another
    // order: it reads a copy, on the stack or in the spare room when small
    // enough, for the pages of tunit are otherwise never written.
    unsigned local[LOCAL];
    const unsigned *index = i + from;
    if (i == o->unit) {
        unsigned *copy = s <= LOCAL ? local : (s <= o->spare_len ? o->spare : ti + from);
        memcpy(copy, i + from, (size_t) s * sizeof(unsigned));
        index = copy;
    }
    uint64_t *w = tk + from;
    const uint64_t *key = k + from;
    uint64_t *sorted = w;
    if (s <= INSERT_MAX || lo == hi) {
        for (int j = 0; j < s; j++)
            w[j] = (key[j] - lo) << lb | (uint64_t) j;
        if (s <= INSERT_MAX)
            insertion_sort(w, s, ((uint64_t) 1 << lb) - 1);
    } else {
        int shift = bucket_shift(hi - lo, s, BIG_BITS);
        uint32_t buckets = (uint32_t) ((hi - lo) >> shift) + 1;
        uint32_t next[1 << BIG_BITS];
        memset(next, 0, counter_bytes(buckets));
        for (int j = 0; j < s; j++) {
            uint64_t d = key[j] - lo;
            w[j] = d << lb | (uint64_t) j;
            next[d >> shift]++;
        }
        sorted = spread_counted(w, k + from, s, lb, 0, shift + lb, buckets, next, false);
    }
    fuse_any<true>(o, sorted, s, from, lo, lb, index);
}

// A bucket of keys beside indices, at position from in k and i, with tk
// and ti free beside them: packed with indices into the bucket and sorted
// as words, or when that does not fit spread again by the leading bits.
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
    int shift = range_bits - bits;
    uint32_t buckets = (uint32_t) ((hi - lo) >> shift) + 1;
    uint32_t next[1 << TOP_BITS];
    memset(next, 0, counter_bytes(buckets));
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
// increments whose misses overlap, the values' in turn in next and in the
// three sets after it, 2^WIDE_BITS apart.
template <class T>
static void count_apart(const T *src, int n, uint64_t top, int shift, uint32_t *next)
{
    uint32_t *c1 = next + (1 << WIDE_BITS), *c2 = c1 + (1 << WIDE_BITS),
             *c3 = c2 + (1 << WIDE_BITS);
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

// Out of the cache each write of a spread misses: where the value AHEAD
// places on will go is fetched first, so that the misses overlap.
static const int AHEAD = 32;

// That place, near enough: its bucket's next one now.
template <class T>
static inline uint32_t place_ahead(const T *src, int i, uint64_t top, int shift,
                                   const uint32_t *next)
{
    T v = src[i + AHEAD];
    uint64_t k = v > 0 ? top - key_of(v) : 0;  // any bucket will do for the rest
    return next[k >> shift];
}

// Spreads them as one word each: the key's bits below, above the index;
// in the cache.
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
    const int BATCH = 64;
    uint32_t to[2][BATCH];
    uint64_t word[2][BATCH];
    int len[2] = {0, 0}, cur = 0;
    for (int start = 0; start < n; start += BATCH) {
        int end = n - start < BATCH ? n : start + BATCH, c = 0;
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

// Spreads them as keys beside indices.
template <class T>
static void spread_pairs(const T *src, int n, uint64_t top, int shift, uint32_t *next,
                         uint64_t *key, unsigned *index)
{
    for (int i = 0; i < n; i++) {
        if (i + AHEAD < n) {
            uint32_t d = place_ahead(src, i, top, shift, next);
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
// up, is sorted and fused at once. A bucket too full for an insertion sort
// (big tells whether there is one) is sorted on its own first, with the
// run's room in tkey as scratch.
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
                    uint64_t *r = sort_bucket(a->key + at, a->tkey + at, size, ub);
                    if (r != a->key + at)
                        memcpy(a->key + at, r, (size_t) size * sizeof(uint64_t));
                }
                at = next[c];
            }
        }
        int count = (int) (end - from);
        if (count > 0) {
            settle(a->key + from, count);
            fuse_run(o, a->key + from, count, (int) from, per >= 64 ? 0 : g << group, ub);
        }
        from = end;
        b = e;
    }
}

// In the cache a single pass over many more buckets than values does it:
// they are then mostly too small to sort on their own, and the buckets
// whose keys share the bits above what fits beside the index are sorted
// and fused as one run. Up to FINE_MAX values, whose places fit in 16 bits:
// the counters take half the cache they would.
__attribute__((noinline))
static void rank_fine(ordering *o, const weights *w, const layout *a, uint64_t range, int shift,
                      int ub)
{
    int range_bits = bit_length(range);
    uint32_t buckets = (uint32_t) (range >> shift) + 1;
    uint16_t next[1 << FINE_BITS];
    memset(next, 0, counter_bytes<uint16_t>(buckets));
    if (w->real)
        count_values(w->real, w->n, o->top, shift, next);
    else
        count_values(w->integer, w->n, o->top, shift, next);
    bool big = starts_of(next, buckets);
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

// Otherwise one pass over at most 2^WIDE_BITS buckets, each then sorted in
// the cache and fused.
__attribute__((noinline))
static void rank_wide(ordering *o, const weights *w, const layout *a, uint64_t range, int shift,
                      int ub, bool words)
{
    uint32_t buckets = (uint32_t) (range >> shift) + 1;
    // The four sets of counters of the first count.
    const int SET = 1 << WIDE_BITS;
    uint32_t next[4 << WIDE_BITS];
    for (int k = 0; k < 4; k++)
        memset(next + k * SET, 0, counter_bytes(buckets));
    if (w->real)
        count_apart(w->real, w->n, o->top, shift, next);
    else
        count_apart(w->integer, w->n, o->top, shift, next);
    for (uint32_t b = 0; b < buckets; b++)
        next[b] += next[b + SET] + next[b + 2 * SET] + next[b + 3 * SET];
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
    // A bucket sorts in the same room each time, which stays in the cache,
    // when it fits: the start of tunit, unused until the attempts. Its own
    // room in tkey, where its sums go, is then first written in order.
    const int WARM = 1 << 13;
    int warm_len = w->positive / 2 < WARM ? w->positive / 2 : WARM;
    uint64_t *warm = (uint64_t *) (void *) a->tunit;
    uint32_t from = 0;
    for (uint32_t b = 0; b < buckets && !o->done; b++) {
        int count = (int) (next[b] - from);
        if (words) {
            uint64_t *t = count <= warm_len ? warm : a->tkey + from;
            uint64_t *sorted = sort_first(a->key + from, t, count, ub, below);
            fuse_any<false>(o, sorted, count, (int) from, (uint64_t) b << shift, ub, NULL);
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
    o.sum = w->sum;
    o.largest = w->largest;
    o.size = (double) size;
    o.prescaled = w->prescaled;
    o.c = 0.0;
    o.W = 0.0;
    o.prev = -1.0;  // no scaled value is negative
#ifdef TOVREK_AVX
    o.avx = __builtin_cpu_supports("avx");
#else
    o.avx = false;
#endif
    o.k = 0;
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
        // index fit in 64; a few more buckets than the cache likes cost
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
    r->m = o.k;
    r->W = o.W;
    r->tied = o.tied;
}
