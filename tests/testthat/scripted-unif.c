/* A user-supplied uniform generator that hands out a scripted list of
 * deviates, so that draws can be replayed deviate by deviate. */
#include <R.h>
#include <R_ext/Random.h>
#include <R_ext/Rdynload.h>

#define MAX_DEVIATES 10000

static double queue[MAX_DEVIATES];
static int queued = 0, used = 0;
static double current;

void set_deviates(double *u, int *n)
{
    if (*n > MAX_DEVIATES)
        Rf_error("too many scripted deviates");
    for (int i = 0; i < *n; i++)
        queue[i] = u[i];
    queued = *n;
    used = 0;
}

void deviates_used(int *k)
{
    *k = used;
}

double *user_unif_rand(void)
{
    if (used >= queued)
        Rf_error("scripted deviates exhausted");
    current = queue[used++];
    return &current;
}

/* Calls the package's exported comparator by its symbol. */
void call_compare_integers(int *a, int *b, int *out)
{
    typedef int (*comparator)(const void *, const void *);
    comparator f = (comparator) R_FindSymbol("compare_integers", "tovrek", NULL);
    if (!f)
        Rf_error("compare_integers not found");
    *out = f(a, b);
}
