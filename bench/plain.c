/* Benchmark-only helpers, compiled by bench/bench.R with R CMD SHLIB and
 * never part of the package: the plain Sampford draw (a linear walk over
 * all n cumulative sums per unit, repeats found with lsearch) and R's heap
 * sort alone. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>
#include <search.h>

/* Draws a weighted sample without replacement by rejection, and times the sort it depends on
   separately. The first unit is drawn by the scaled probabilities and the others by the weights w,
   both through walk, and a repeat restarts the whole attempt. */
static int compare(const void *a, const void *b)
{
    int x = *(const int *) a, y = *(const int *) b;
    return x > y ? 1 : (x < y ? -1 : 0);
}

static int walk(const double *a, int n, double t)
{
    if (n == 1)
        return 0;
    double c = a[0];
    int j = 0;
    while (c < t) {
        j++;
        /* Stopping at the last index keeps a rounded-down total from running past the array. With
           a = {0.5, 0.3, 0.2}, t = 0.6 gives 1. */
        if (j == n - 1)
            break;
        c += a[j];
    }
    return j;
}

SEXP plain_sampford(SEXP prob, SEXP size_)
{
    int n = Rf_length(prob), size = Rf_asInteger(size_);
    SEXP result = PROTECT(Rf_allocVector(INTSXP, size));
    int *sample = INTEGER(result);
    double *p = (double *) R_alloc(n, sizeof(double));
    double *w = (double *) R_alloc(n, sizeof(double));
    int *perm = (int *) R_alloc(n, sizeof(int));
    double sum = 0.0;
    for (int i = 0; i < n; i++)
        sum += (p[i] = REAL(prob)[i]);
    for (int i = 0; i < n; i++)
        p[i] = p[i] / sum;
    for (int k = 0; k < n; k++)
        perm[k] = k + 1;
    /* Sorts p descending and carries perm along, so perm[j] still names the 1-based unit. */
    revsort(p, perm, n);
    double W = 0.0;
    for (int k = 0; k < n; k++) {
        /* Positive and finite while p * size < 1: p = 0.2 with size 2 gives 0.2 / 0.6. */
        w[k] = p[k] / (1.0 - p[k] * size);
        W = W + w[k];
    }
    GetRNGstate();
    for (;;) {
        int j = walk(p, n, unif_rand());
        if (size >= 1)
            sample[0] = perm[j];
        size_t k = 1;
        int ok = 1;
        while ((int) k < size) {
            j = walk(w, n, unif_rand() * W);
            size_t c = k;
            /* A new unit is appended and raises c; a repeat leaves c equal to k. */
            lsearch(&perm[j], sample, &c, sizeof(int), compare);
            if (c == k) {
                ok = 0;
                break;
            }
            k = c;
        }
        if (ok)
            break;
    }
    PutRNGstate();
    UNPROTECT(1);
    return result;
}

SEXP revsort_only(SEXP x)
{
    int n = Rf_length(x);
    double *a = (double *) R_alloc(n, sizeof(double));
    int *ib = (int *) R_alloc(n, sizeof(int));
    for (int i = 0; i < n; i++) {
        /* revsort works in place, so it gets a copy and x stays unchanged. */
        a[i] = REAL(x)[i];
        ib[i] = i + 1;
    }
    revsort(a, ib, n);
    return R_NilValue;
}
