// Which unit stands at a sampled position when Rf_revsort orders the scaled
// values: the draw's own sort agrees with it except among tied values.
//
// Rf_revsort is a heap sort whose moves depend only on how the values
// compare, so it is replayed here on words that carry, in place of each
// value, its rank among the distinct values: the same comparisons, in a
// third of the memory of a double and an index when the words fit in 32
// bits, as they mostly do. Ties that hold a sampled position also need to
// know which unit is which; their members carry their index within the tie
// in the low bits, which the comparisons mask off. Which unit of any other
// tie ends where is never asked.
#include "tovrek.h"
#include <algorithm>
#include <string.h>

// Rf_revsort's heap sort of h[1..n] into non-increasing order, comparing
// the words with their low bits masked off, stopped once positions stop..n
// are final (they fill from n down). A sift moves the smaller child up all
// the way to a leaf and then moves back down the words that the sifted one
// is not above: the smaller children do not decrease along the path, so it
// comes to rest where Rf_revsort's own sift stops it, and every word ends
// where Rf_revsort would put its value.

// The descent is a chain of dependent loads; the words LOOK levels below i
// are fetched ahead. Near the leaves those lie beyond the heap, mostly
// beyond the block, where a fetch only walks the page tables: the last word
// of the heap is fetched there instead.
template <class Word, int LOOK>
static inline void fetch_below(const Word *h, size_t i, size_t ir)
{
    const size_t line = 64 / sizeof(Word);
    size_t below = i << LOOK;
    // Clamped in a statement before the loop, so that every fetch has a
    // plain address inside the heap.
    below = below < ir ? below : ir;
    for (size_t z = 0; z < ((size_t) 1 << LOOK); z += line)
        prefetch(h + below + z);
}

// One step down from i in h[1..ir], which has two children there.
template <class Word>
static inline size_t smaller_child(const Word *h, size_t i, Word mask)
{
    size_t j = 2 * i;
    return j + (h[j] > (h[j + 1] | mask));
}

// Moves the smaller children up from i to a leaf of h[1..ir]; the leaf.
template <class Word, int LOOK>
static inline size_t descend(Word *h, size_t i, size_t ir, Word mask)
{
    for (size_t j = 2 * i; j <= ir; j = 2 * i) {
        fetch_below<Word, LOOK>(h, i, ir);
        if (j < ir)
            j += h[j] > (h[j + 1] | mask);
        h[i] = h[j];
        i = j;
    }
    return i;
}

// Puts ra on the path from the leaf i up to l; where it rests.
template <class Word>
static inline size_t climb(Word *h, size_t i, size_t l, Word ra, Word mask)
{
    while (i > l && !(ra > (h[i >> 1] | mask))) {
        h[i] = h[i >> 1];
        i >>= 1;
    }
    h[i] = ra;
    return i;
}

static inline int level_of(size_t i)
{
    return bit_length((uint64_t) i) - 1;
}

// The heap sort's first phase: h[1..n] made a heap.
template <class Word, int LOOK>
static void build_heap(Word *h, size_t n, Word mask)
{
    for (size_t l = n / 2; l >= 1; l--) {
        Word ra = h[l];
        climb(h, descend<Word, LOOK>(h, l, n, mask), l, ra, mask);
    }
}

// One extraction's start: the root to position ir, the word there taken
// out as ra to be sifted, and the heap one shorter. False when the
// positions wanted are final, or the sort is done.
template <class Word>
static inline bool extract(Word *h, size_t &ir, size_t stop, Word &ra)
{
    ra = h[ir];
    h[ir] = h[1];
    if (ir <= stop)
        return false;
    if (--ir == 1) {
        h[1] = ra;
        return false;
    }
    return true;
}

template <class Word, int LOOK>
static void replay(Word *h, size_t n, Word mask, size_t stop)
{
    if (n <= 1)
        return;
    build_heap<Word, LOOK>(h, n, mask);
    Word ra;
    for (size_t ir = n; extract(h, ir, stop, ra);)
        climb(h, descend<Word, LOOK>(h, 1, ir, mask), 1, ra, mask);
}

// The same for heaps far out of the cache. There the lowest DEEP levels of
// a path wait on memory, and each extraction waits for the one before; so
// while one goes down its lowest levels, the next one walks its upper
// levels, only reading, and fetches the words below them. That walk is
// right unless it read a word that the first one changes afterwards: on
// the first one's path from its lowest levels down, or from where its
// sifted word comes to rest. It reads that path only down to where the
// two paths part, so it is right when they part above both; otherwise it
// is walked again.
//
// DEEP is 5 (replay_ties): this replay takes over at 8 MiB of words, where
// the levels above the lowest five hold a 32nd of the heap, 256 KiB, which
// stays in the 1 MiB L2 cache that units_of_positions assumes; the five
// below are those that wait. Against 3, 4, 6, 7 and 8 levels (tools/ab.R,
// case ties7: 10^7 values, a 40 MB heap, builds side by side): 3 is 3-5%
// slower, 4 and 6 within 1.5%, 7 and 8 some 4% faster, with runs 13% apart
// on a shared machine.
template <class Word, int LOOK, int DEEP>
static void replay_far(Word *h, size_t n, Word mask, size_t stop)
{
    if (n <= 1)
        return;
    build_heap<Word, LOOK>(h, n, mask);
    const size_t line = 64 / sizeof(Word);
    size_t s = 0;       // the path's node at level ks, its upper part
    int ks = 0;
    bool walked = false;
    Word ra;
    for (size_t ir = n; extract(h, ir, stop, ra);) {
        // The levels above top are full in h[1..ir], and those above
        // kn + DEEP in the next heap, h[1..ir-1].
        int top = level_of(ir), kn = level_of(ir - 1) - DEEP;
        if (kn < DEEP) {    // the heap is small by now
            climb(h, descend<Word, LOOK>(h, 1, ir, mask), 1, ra, mask);
            walked = false;
            continue;
        }
        if (!walked) {      // not walked before, or not right
            s = 1;
            for (int k = 0; k < kn; k++) {
                fetch_below<Word, LOOK>(h, s, ir);
                s = smaller_child(h, s, mask);
            }
            ks = kn;
        }
        // The moves of the upper levels, from the top.
        for (int k = ks; k > 0; k--)
            h[s >> k] = h[s >> (k - 1)];
        // Below s, sure steps with two children each (DEEP - 1 or DEEP of
        // them, no more than kn), taken beside the last steps of the next
        // one's walk; then perhaps one more.
        int sure = top - 1 - ks;
        size_t next = 1, i = s;
        int agree = 0;      // levels where the next path is still this one's
        bool along = true;
        for (int k = 0; k < kn; k++) {
            fetch_below<Word, LOOK>(h, next, ir);
            next = smaller_child(h, next, mask);
            along = along && next == s >> (ks - k - 1);
            agree += along;
            if (k >= kn - sure) {
                size_t j = smaller_child(h, i, mask);
                h[i] = h[j];
                i = j;
            }
        }
        size_t j = 2 * i;
        if (j <= ir) {
            if (j < ir)
                j += h[j] > (h[j + 1] | mask);
            h[i] = h[j];
            i = j;
        }
        // The next one's lowest levels, below its walk.
        for (int m = 1; m <= DEEP; m++) {
            size_t below = next << m, end = below + ((size_t) 1 << m);
            for (size_t z = below; z < end && z <= ir; z += line)
                prefetch(h + z);
        }
        int rest = level_of(climb(h, i, 1, ra, mask));
        walked = agree + 1 < (rest < ks ? rest : ks);
        s = next;
        ks = kn;
    }
}

// The ties of the drawable positions in order: visit(start, end, index)
// for each value held by two or more units, index being that of the first
// sorted position in list that falls in it, or -1.
template <class Visit>
static void each_tie(const ranking *r, const int *list, int count, Visit visit)
{
    int next = 0;
    for (int s = 0; s < r->m;) {
        int e = s + 1;
        while (e < r->m && (r->unit[e] & TIED))
            e++;
        if (e - s > 1) {
            while (next < count && list[next] < s)
                next++;
            visit(s, e, next < count && list[next] < e ? next : -1);
        }
        s = e;
    }
}

// The words: each drawable unit's value as its rank among the distinct
// values (largest highest, the units that scale to 0 at 0), and within a
// tie that holds a sampled position its index there. For those ties start
// keeps where they begin, one entry per sorted position in list.
template <class Word, int LOOK, bool FAR>
static void replay_ties(const ranking *r, int n, int *sample, int size, int b, int values,
                   Word *h, const int *list, const int *start, int count)
{
    const Word mask = (Word) (((Word) 1 << b) - 1);
    memset(h, 0, ((size_t) n + 1) * sizeof(Word));
    Word rank = (Word) values;
    for (int k = 0; k < r->m;) {
        // The words are written in no order: fetch them ahead.
        if (k + 32 < r->m)
            prefetch_write(h + (r->unit[k + 32] & ~TIED));
        int e = k + 1;
        while (e < r->m && (r->unit[e] & TIED))
            e++;
        Word code = (Word) (rank-- << b);
        if (e - k == 1) {
            h[r->unit[k]] = code;
        } else {
            // sampled: list holds a position in k..e-1
            const int *q = std::lower_bound(list, list + count, k);
            bool sampled = q < list + count && *q < e;
            for (int j = k; j < e; j++)
                h[r->unit[j] & ~TIED] = sampled ? (Word) (code | (Word) (j - k)) : code;
        }
        k = e;
    }

    if (FAR)
        replay_far<Word, LOOK, 5>(h, (size_t) n, mask, (size_t) list[0] + 1);
    else
        replay<Word, LOOK>(h, (size_t) n, mask, (size_t) list[0] + 1);

    for (int i = 0; i < size; i++) {
        int j = sample[i];
        if (is_tied(r, j)) {
            int q = (int) (std::lower_bound(list, list + count, j) - list);
            Word word = h[j + 1];
            sample[i] = (int) (r->unit[start[q] + (int) (word & mask)] & ~TIED);
        } else {
            sample[i] = (int) (r->unit[j] & ~TIED);
        }
    }
}

void units_of_positions(const ranking *r, int n, int *sample, int size, const layout *a)
{
    int count = 0;
    if (r->tied)
        for (int i = 0; i < size; i++)
            if (is_tied(r, sample[i]))
                a->list[count++] = sample[i];
    if (count == 0) {
        for (int i = 0; i < size; i++)
            sample[i] = (int) (r->unit[sample[i]] & ~TIED);
        return;
    }
    std::sort(a->list, a->list + count);

    int *start = a->list + size;
    int longest = 0;
    each_tie(r, a->list, count, [&](int s, int e, int q) {
        if (q < 0)
            return;
        if (e - s > longest)
            longest = e - s;
        for (; q < count && a->list[q] < e; q++)
            start[q] = s;
    });
    int values = 0;
    for (int k = 0; k < r->m; k++)
        values += !(r->unit[k] & TIED);
    int b = bit_length((uint64_t) (longest - 1));
    // The look ahead gains a level once the words leave the L2 cache, and
    // out of the L3 the extractions overlap.
    const size_t L2 = (size_t) 1 << 20, L3 = (size_t) 8 << 20;
    if (bit_length((uint64_t) values) + b <= 32) {
        uint32_t *h = (uint32_t *) a->words;
        size_t bytes = ((size_t) n + 1) * sizeof *h;
        if (bytes < L2)
            replay_ties<uint32_t, 4, false>(r, n, sample, size, b, values, h, a->list, start, count);
        else if (bytes < L3)
            replay_ties<uint32_t, 5, false>(r, n, sample, size, b, values, h, a->list, start, count);
        else
            replay_ties<uint32_t, 5, true>(r, n, sample, size, b, values, h, a->list, start, count);
    } else {
        uint64_t *h = (uint64_t *) a->words;
        size_t bytes = ((size_t) n + 1) * sizeof *h;
        if (bytes < L2)
            replay_ties<uint64_t, 3, false>(r, n, sample, size, b, values, h, a->list, start, count);
        else if (bytes < L3)
            replay_ties<uint64_t, 4, false>(r, n, sample, size, b, values, h, a->list, start, count);
        else
            replay_ties<uint64_t, 4, true>(r, n, sample, size, b, values, h, a->list, start, count);
    }
}
