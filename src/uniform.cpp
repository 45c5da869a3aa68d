// Simple random sampling without replacement by a partial Fisher-Yates
// shuffle of the pool 0..n-1: the unit at a uniform position j of the m
// live ones is taken and the last live position moves into its place.
#include "tovrek.h"
#include <R_ext/Random.h>
#include <Rversion.h>
#include <stdint.h>

// R's own index draw, as sample() makes it: under the default sample.kind
// "Rejection" an exact uniform index from the generator's bits (one or
// more deviates); under "Rounding" floor(m * u) from one deviate, which
// favours some positions by up to m / 2^32 once m is large (a third of the
// positions get 3/4 of their share at m = 3 * 2^29).
static inline int draw_position(int m)
{
#if R_VERSION >= R_Version(3, 6, 0)
    return (int) R_unif_index((double) m);
#else
    return (int) ((double) m * unif_rand());  // R's only index draw then
#endif
}

// The pool as a plain array: best when size is a fair share of n. The
// positions depend only on the deviates, so a batch of them is drawn
// first and their pool entries fetched ahead: on a large pool each lookup
// is otherwise a cache miss.
static void dense_draw(int n, int size, int *result)
{
    const int DRAWS_AHEAD = 64;
    int pos[DRAWS_AHEAD];
    int *pool = (int *) R_alloc((size_t) n, sizeof(int));
    for (int k = 0; k < n; k++)
        pool[k] = k;
    unsigned drawn = 0;
    for (int i = 0, m = n; i < size;) {
        int batch = size - i < DRAWS_AHEAD ? size - i : DRAWS_AHEAD;
        for (int k = 0; k < batch; k++) {
            pos[k] = draw_position(m - k);
            count_deviate(&drawn);
            prefetch(pool + pos[k]);
        }
        for (int k = 0; k < batch; k++, i++, m--) {
            int j = pos[k];
            result[i] = pool[j] + 1;
            pool[j] = pool[m - 1];
        }
    }
}

// The pool differs from the identity in at most size positions, so only
// those are kept, in an open-addressing table: memory O(size) for any n.
struct displaced {
    int *key;      // pool position, or -1 for an empty slot
    int *value;    // unit (0-based) standing at that position
    uint32_t mask;
    int shift;
};

static inline uint32_t slot_of(const displaced *t, int key)
{
    return ((uint32_t) key * 2654435769u) >> t->shift;
}

// The slot holding key, or the empty slot where it would go.
static inline uint32_t find_slot(const displaced *t, int key)
{
    uint32_t s = slot_of(t, key);
    while (t->key[s] != -1 && t->key[s] != key)
        s = (s + 1) & t->mask;
    return s;
}

static inline int pool_at(const displaced *t, int pos)
{
    uint32_t s = find_slot(t, pos);
    return t->key[s] == -1 ? pos : t->value[s];
}

static void sparse_draw(int n, int size, int *result)
{
    // At least twice as many slots as entries keeps probes short.
    int bits = 4;
    while ((1u << bits) < 2u * (uint32_t) size)
        bits++;
    uint32_t slots = 1u << bits;
    displaced t;
    t.key = (int *) R_alloc(slots, sizeof(int));
    t.value = (int *) R_alloc(slots, sizeof(int));
    t.mask = slots - 1;
    t.shift = 32 - bits;
    for (uint32_t s = 0; s < slots; s++)
        t.key[s] = -1;

    unsigned drawn = 0;
    for (int i = 0, m = n; i < size; i++, m--) {
        int j = draw_position(m);
        count_deviate(&drawn);
        // One probe for j serves both the read and the update: looking up
        // m - 1 does not move anything.
        uint32_t s = find_slot(&t, j);
        result[i] = (t.key[s] == -1 ? j : t.value[s]) + 1;
        t.value[s] = pool_at(&t, m - 1);
        t.key[s] = j;
    }
}

void uniform_draw(int n, int size, int *result)
{
    // Filling a dense pool costs about as much per unit as a table update
    // costs per draw divided by this ratio.
    if (size < n / 16)
        sparse_draw(n, size, result);
    else
        dense_draw(n, size, result);
}
