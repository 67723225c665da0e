// The expectations over negative binomial counts that the dispersion's
// adjusted score needs, summed over each mean's counts in one pass.
#include "brolvane.h"
#include <R_ext/Utils.h>
#include <cmath>

extern "C" BROLVANE_SELF SEXP negbinMoments(SEXP rows, SEXP tab, SEXP phi, SEXP third);

// rows: a matrix, one row per mean, of its weight m, its lowest and highest
// counts lo and hi, the terms a, b, c, e of the score s(y) = T1(y) - a y + b
// and of its derivative l2(y) = c y - T2(y) + e, the log-probability's
// coefficients ly and l0 (log p(y) = T0(y) - log y! + ly y - l0) and the
// ratio mu / (1 + mu phi). tab: a matrix of T0(y) - log y!, T1(y) and T2(y)
// for y = 0, 1, ..., at least the largest hi. Returns c(info, P, Q): the
// sums of m E[s^2], m E[s^3] and m E[l2 s] (the last two 0 without `third`).
// The probabilities go from p(lo) by the ratio p(y + 1) / p(y) = (1 + y phi)
// mu / ((y + 1) (1 + mu phi)).
SEXP negbinMoments(SEXP rows, SEXP tab, SEXP phi, SEXP third)
{
    if (TYPEOF(rows) != REALSXP || !Rf_isMatrix(rows) || Rf_ncols(rows) != 10)
        Rf_error("'rows' must be a double matrix of 10 columns");
    if (TYPEOF(tab) != REALSXP || !Rf_isMatrix(tab) || Rf_ncols(tab) != 3)
        Rf_error("'tab' must be a double matrix of 3 columns");
    if (TYPEOF(phi) != REALSXP || XLENGTH(phi) != 1 || !std::isfinite(REAL(phi)[0]) ||
        REAL(phi)[0] < 0)
        Rf_error("'phi' must be one non-negative number");
    if (TYPEOF(third) != LGLSXP || XLENGTH(third) != 1 || LOGICAL(third)[0] == NA_LOGICAL)
        Rf_error("'third' must be TRUE or FALSE");
    const R_xlen_t n = Rf_nrows(rows), top = Rf_nrows(tab);
    const double *r = REAL(rows), *t = REAL(tab), ph = REAL(phi)[0];
    const bool all = LOGICAL(third)[0];
    const double *m = r, *lo = r + n, *hi = r + 2 * n, *a = r + 3 * n, *b = r + 4 * n,
                 *c = r + 5 * n, *e = r + 6 * n, *ly = r + 7 * n, *l0 = r + 8 * n,
                 *ratio = r + 9 * n;
    const double *T0 = t, *T1 = t + top, *T2 = t + 2 * top;
    for (R_xlen_t i = 0; i < n; i++)
        if (!(lo[i] >= 0 && lo[i] <= hi[i] && hi[i] < (double) top))
            Rf_error("row %lld of 'rows' has counts outside 0 to %lld", (long long) i + 1,
                     (long long) top - 1);

    double info = 0, P = 0, Q = 0;
    R_xlen_t done = 0;
    for (R_xlen_t i = 0; i < n; i++) {
        const R_xlen_t k0 = (R_xlen_t) lo[i], k1 = (R_xlen_t) hi[i];
        double p = std::exp(T0[k0] + ly[i] * (double) k0 - l0[i]);
        double si = 0, pi3 = 0, qi = 0;
        for (R_xlen_t k = k0; k <= k1; k++) {
            const double y = (double) k;
            const double s = T1[k] - a[i] * y + b[i];
            const double ps = p * s;
            si += ps * s;
            if (all) {
                pi3 += ps * s * s;
                qi += ps * (c[i] * y - T2[k] + e[i]);
            }
            p *= (1 + y * ph) * ratio[i] / (y + 1);
        }
        info += m[i] * si;
        P += m[i] * pi3;
        Q += m[i] * qi;
        // no resources are held here: an interrupt may unwind
        done += k1 - k0 + 1;
        if (done > 50000000) {
            done = 0;
            R_CheckUserInterrupt();
        }
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
    REAL(out)[0] = info;
    REAL(out)[1] = P;
    REAL(out)[2] = Q;
    UNPROTECT(1);
    return out;
}
