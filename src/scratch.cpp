// The weighted draw's scratch: one block per call, from the system rather
// than R's heap, so that it can be given back the moment the call ends.
//
// A large R_alloc block is a fresh mapping every call, faulted in 4 KiB at a
// time, and its pages are scattered over so many TLB entries that the
// sort's writes miss them. Blocks from two huge pages up are aligned to one
// and advised for transparent huge pages where the system offers them.
// Up to HEAP_MAX they come from malloc, which, once a block of that size
// has been freed, keeps it and hands the same warm pages back call after
// call instead of a mapping the kernel must clear; larger ones it would
// map afresh anyway, and are mapped here directly. Small ones come from
// malloc as they are.
#include "tovrek.h"
#include <stdlib.h>
#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define TOVREK_MMAP 1
#endif

enum { FROM_R = 0, FROM_MALLOC = 1, FROM_MMAP = 2, NOTHING = 3 };

static const size_t ALIGN = 64;
#ifdef TOVREK_MMAP
static const size_t HUGE_PAGE = (size_t) 2 << 20;
// From two huge pages up a mapping of its own pays.
static const size_t MAP_MIN = 2 * HUGE_PAGE;
// Below the largest size glibc's malloc keeps in its heap (32 MiB).
static const size_t HEAP_MAX = (size_t) 30 << 20;

// data is aligned to a huge page, and bytes a whole number of them.
static void advise_huge(void *data, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    madvise(data, bytes, MADV_HUGEPAGE);  // advice only: no check
#endif
}
#endif

static inline void *align_up(void *p, size_t to)
{
    uintptr_t a = (uintptr_t) p;
    return (void *) ((a + to - 1) & ~(uintptr_t) (to - 1));
}

void scratch_none(scratch *s)
{
    s->how = NOTHING;
    s->base = NULL;
    s->data = NULL;
    s->bytes = 0;
}

void *scratch_open(scratch *s, size_t bytes)
{
    scratch_none(s);
#ifdef TOVREK_MMAP
    if (bytes >= MAP_MIN && bytes < HEAP_MAX) {
        void *p = malloc(bytes + HUGE_PAGE);
        if (p) {
            s->base = p;
            s->how = FROM_MALLOC;
            s->data = align_up(p, HUGE_PAGE);
            // The block's own huge pages only: its tail shares one with
            // whatever malloc puts after it.
            advise_huge(s->data, bytes & ~(HUGE_PAGE - 1));
            return s->data;
        }
    }
    if (bytes >= MAP_MIN) {
        size_t whole = (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        size_t len = whole + HUGE_PAGE;
        void *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            s->base = p;
            s->bytes = len;
            s->how = FROM_MMAP;
            s->data = align_up(p, HUGE_PAGE);
            advise_huge(s->data, whole);
            return s->data;
        }
    }
#endif
    void *p = malloc(bytes + ALIGN);
    if (p) {
        s->base = p;
        s->how = FROM_MALLOC;
    } else {
        // R's own error when this fails too; R's heap releases it.
        p = R_alloc(bytes + ALIGN, 1);
        s->how = FROM_R;
    }
    s->data = align_up(p, ALIGN);
    return s->data;
}

void scratch_close(scratch *s)
{
#ifdef TOVREK_MMAP
    if (s->how == FROM_MMAP)
        munmap(s->base, s->bytes);
#endif
    if (s->how == FROM_MALLOC)
        free(s->base);
    s->how = NOTHING;
}
