// The .External entry point: argument conversion, checks, scaling and the
// random-number bracket around the two samplers.
#include "tovrek.h"
#include <cmath>

static void check_sizes(int n, int size)
{
    if (n == NA_INTEGER || n < 1)
        Rf_error("invalid first argument");
    if (size == NA_INTEGER || size < 0)
        Rf_error("invalid second argument");
    if (size > n)
        Rf_error("can't take a sample larger than the population\n with Sampford sampling");
}

// One probability read, checked and counted; the finiteness test comes
// before the sign test.
static inline void take_value(double v, double *dst, int *npos, double *sum)
{
    if (!std::isfinite(v))  // inline, unlike R_FINITE
        Rf_error("NA in probability vector");
    if (v < 0)
        Rf_error("non-positive probability");
    if (v > 0)
        ++*npos;
    *sum += v;
    *dst = v;
}

static inline void take_integer(int x, double *dst, int *npos, double *sum)
{
    if (x == NA_INTEGER)
        Rf_error("NA in probability vector");
    take_value((double) x, dst, npos, sum);
}

// Copies the probabilities into p while checking them, reading double,
// integer and logical vectors directly so that no coerced copy is made.
// Other types go through R's own coercion, with its messages and warnings.
// Returns the number of protections taken.
static int copy_probabilities(SEXP prob, int n, double **p, int *npos,
                              double *sum)
{
    int nprot = 0;
    int type = TYPEOF(prob);
    if (type != REALSXP && type != INTSXP && type != LGLSXP) {
        prob = PROTECT(Rf_coerceVector(prob, REALSXP));
        nprot++;
        type = REALSXP;
    }
    if (Rf_length(prob) != n)
        Rf_error("incorrect number of probabilities");

    double *dst = (double *) R_alloc((size_t) n, sizeof(double));
    *npos = 0;
    *sum = 0.0;
    if (type == REALSXP) {
        const double *src = REAL_RO(prob);
        for (int i = 0; i < n; i++)
            take_value(src[i], dst + i, npos, sum);
    } else {
        const int *src = type == INTSXP ? INTEGER_RO(prob) : LOGICAL_RO(prob);
        for (int i = 0; i < n; i++)
            take_integer(src[i], dst + i, npos, sum);
    }
    *p = dst;
    return nprot;
}

// Finite values whose sum overflows: bring them to at most 1 first, which
// keeps them proportional, and return their new sum.
static double rescale_overflow(double *p, int n)
{
    double largest = 0.0;
    for (int i = 0; i < n; i++)
        if (p[i] > largest)
            largest = p[i];
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        p[i] /= largest;
        sum += p[i];
    }
    return sum;
}

// Scales p to sum to 1 and checks that every size * p_i stays below 1.
static void scale_probabilities(double *p, int n, int size, int npos,
                                double sum)
{
    // With exactly size positive values the size * p_i average 1, so some
    // unit is certain; rounding can hide that (49 equal values, size 49)
    // and the draw would never end.
    if (size >= 1 && npos == size)
        Rf_error("probabilities do not fulfil hypotheses");
    if (sum == R_PosInf)
        sum = rescale_overflow(p, n);
    double s = (double) size;
    int scaled_pos = 0;
    for (int i = 0; i < n; i++) {
        p[i] = p[i] / sum;
        if (p[i] * s >= 1.0)
            Rf_error("probabilities do not fulfil hypotheses");
        scaled_pos += p[i] > 0;
    }
    // A tiny value can become 0 in the division (1 beside 5e-324): count
    // again, or size units would have to come from size positive ones.
    if (size >= 1 && scaled_pos <= size)
        Rf_error("probabilities do not fulfil hypotheses");
}

SEXP tovdraw(SEXP args)
{
    args = CDR(args);
    int n = Rf_asInteger(CAR(args));
    args = CDR(args);
    int size = Rf_asInteger(CAR(args));
    args = CDR(args);
    SEXP prob = CAR(args);

    check_sizes(n, size);

    GetRNGstate();
    SEXP result = PROTECT(Rf_allocVector(INTSXP, size));
    int nprot = 1;

    if (Rf_isNull(prob)) {
        uniform_draw(n, size, INTEGER(result));
    } else {
        double *p, sum;
        int npos;
        nprot += copy_probabilities(prob, n, &p, &npos, &sum);
        if (npos < size || npos == 0)
            Rf_error("insufficient positive probabilities");
        int *perm = (int *) R_alloc((size_t) n, sizeof(int));
        scale_probabilities(p, n, size, npos, sum);
        rejective_draw(n, p, perm, size, INTEGER(result));
    }

    PutRNGstate();
    UNPROTECT(nprot);
    return result;
}
