// The .External entry point: argument conversion, checks, scaling and the
// random-number bracket around the two samplers.
#include "tovrek.h"
#include <cmath>
#include <float.h>
#include <limits.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

static void check_sizes(int n, int size)
{
    if (n == NA_INTEGER || n < 1)
        Rf_error("invalid first argument");
    if (size == NA_INTEGER || size < 0)
        Rf_error("invalid second argument");
    if (size > n)
        Rf_error("can't take a sample larger than the population\n with Sampford sampling");
}

// Raises the error for a bad value; the finiteness test comes before the
// sign test.
static void refuse_value(double v)
{
    if (!std::isfinite(v))  // inline, unlike R_FINITE
        Rf_error("NA in probability vector");
    if (v < 0)
        Rf_error("non-positive probability");
}

// Reads and checks the probabilities where they are: double, integer and
// logical vectors directly, other types through R's own coercion, with its
// messages and warnings. The draw reads the same storage later; nothing is
// copied. Returns the number of protections taken.
static int read_weights(SEXP prob, int n, weights *w)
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

    w->n = n;
    w->prescaled = false;
    w->real = NULL;
    w->integer = NULL;
    // One pass that only sums, counts and notes whether anything is wrong;
    // a second one, only then, finds the first bad value for the message.
    bool bad = false;
    if (type == REALSXP) {
        const double *src = REAL_RO(prob);
        double sum = 0.0, largest = 0.0, smallest = R_PosInf;
        int positive = 0;
        int i = 0;
#ifdef __SSE2__
        // The sum is one chain of additions in order, which bounds the
        // pass; the rest goes beside it two values at a time, each lane
        // keeping what the scalar loop keeps.
        const __m128d zero = _mm_setzero_pd(), top = _mm_set1_pd(DBL_MAX),
                      inf = _mm_set1_pd(R_PosInf);
        __m128d ok = _mm_castsi128_pd(_mm_set1_epi32(-1)), big = zero, small = inf;
        __m128i count = _mm_setzero_si128();
        for (; i + 2 <= n; i += 2) {
            __m128d v = _mm_loadu_pd(src + i);
            sum += src[i];
            sum += src[i + 1];
            ok = _mm_and_pd(ok, _mm_and_pd(_mm_cmpge_pd(v, zero), _mm_cmple_pd(v, top)));
            __m128d pos = _mm_cmpgt_pd(v, zero);
            count = _mm_sub_epi64(count, _mm_castpd_si128(pos));
            big = _mm_max_pd(v, big);  // v > big ? v : big
            small = _mm_min_pd(_mm_or_pd(_mm_and_pd(pos, v), _mm_andnot_pd(pos, inf)), small);
        }
        bad = _mm_movemask_pd(ok) != 3;
        double lanes[2];
        _mm_storeu_pd(lanes, big);
        largest = lanes[0] > lanes[1] ? lanes[0] : lanes[1];
        _mm_storeu_pd(lanes, small);
        smallest = lanes[0] < lanes[1] ? lanes[0] : lanes[1];
        int64_t counts[2];
        _mm_storeu_si128((__m128i *) (void *) counts, count);
        positive = (int) (counts[0] + counts[1]);
#endif
        for (; i < n; i++) {
            double v = src[i];
            bad |= !(v >= 0 && v <= DBL_MAX);  // NA, NaN, infinite or negative
            sum += v;
            positive += v > 0;
            largest = v > largest ? v : largest;
            smallest = v > 0 && v < smallest ? v : smallest;
        }
        if (bad)
            for (int i = 0; i < n; i++)
                refuse_value(src[i]);
        w->sum = sum;
        w->positive = positive;
        w->largest = largest;
        w->smallest = smallest;
        w->real = src;
    } else {
        const int *src = type == INTSXP ? INTEGER_RO(prob) : LOGICAL_RO(prob);
        double sum = 0.0;
        int positive = 0, largest = 0, smallest = INT_MAX;
        for (int i = 0; i < n; i++) {
            int x = src[i];
            bad |= x < 0;  // NA is the most negative integer
            sum += (double) x;
            positive += x > 0;
            largest = x > largest ? x : largest;
            smallest = x > 0 && x < smallest ? x : smallest;
        }
        if (bad)
            for (int i = 0; i < n; i++) {
                if (src[i] == NA_INTEGER)
                    Rf_error("NA in probability vector");
                refuse_value((double) src[i]);
            }
        w->sum = sum;
        w->positive = positive;
        w->largest = (double) largest;
        w->smallest = (double) smallest;
        w->integer = src;
    }
    return nprot;
}

// Finite values whose sum overflows: they are brought to at most 1 first,
// which keeps them proportional, and their new sum is the divisor.
static void rescale_overflow(weights *w)
{
    double sum = 0.0;
    if (w->real) {
        for (int i = 0; i < w->n; i++)
            sum += w->real[i] / w->largest;
    }
    w->prescaled = true;
    w->sum = sum;
}

// The number of values whose scaled value is above 0.
static int count_drawable(const weights *w)
{
    int count = 0;
    for (int i = 0; i < w->n; i++) {
        double x = w->real ? w->real[i] : (double) w->integer[i];
        count += scaled(w, x) > 0;
    }
    return count;
}

// Checks that every size * p_i stays below 1 after the scaling. Division
// and multiplication round monotonically, so the largest value decides,
// and the smallest positive one tells whether any value scales to 0.
static void check_scaling(weights *w, int size)
{
    // With exactly size positive values the size * p_i average 1, so some
    // unit is certain; rounding can hide that (49 equal values, size 49)
    // and the draw would never end.
    if (size >= 1 && w->positive == size)
        Rf_error("probabilities do not fulfil hypotheses");
    if (w->sum == R_PosInf)
        rescale_overflow(w);
    if (scaled(w, w->largest) * (double) size >= 1.0)
        Rf_error("probabilities do not fulfil hypotheses");
    // A tiny value can become 0 in the division (1 beside 5e-324): count
    // again, or size units would have to come from size positive ones.
    if (size >= 1 && !(scaled(w, w->smallest) > 0) && count_drawable(w) <= size)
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
        weights w;
        nprot += read_weights(prob, n, &w);
        if (w.positive < size || w.positive == 0)
            Rf_error("insufficient positive probabilities");
        check_scaling(&w, size);
        rejective_draw(&w, size, INTEGER(result));
    }

    PutRNGstate();
    UNPROTECT(nprot);
    return result;
}
