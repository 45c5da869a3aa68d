/* R's own heap sort, callable from the tests: the tie order the weighted
 * draw must reproduce, fast enough for large populations. */
#include <R.h>
#include <R_ext/Utils.h>

void heap_order(double *a, int *ib, int *n)
{
    for (int i = 0; i < *n; i++)
        ib[i] = i + 1;
    revsort(a, ib, *n);
}
