// glmBias(X, d) from R: every check at this boundary, a private copy of X
// scaled column by column, and a factorisation that pivots every time, so
// that neither the verdict nor the result depends on earlier calls.
#include "qr_core.h"
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

// Copies column j of X, times the power of two 2^-e that brings its largest
// |x| into [0.5, 1): exact, and the factorisation can no longer overflow.
// b is scaled back by 2^-e. Returns false on NA, NaN or Inf.
static bool copyScaled(SEXP X, R_xlen_t n, int j, double *to, int *exponent)
{
    const R_xlen_t off = (R_xlen_t) j * n;
    double big = 0;
    if (TYPEOF(X) == REALSXP) {
        const double *from = REAL(X) + off;
        for (R_xlen_t i = 0; i < n; i++) {
            double a = std::fabs(from[i]);
            if (!(a <= DBL_MAX))  // NaN and Inf
                return false;
            if (a > big)
                big = a;
            to[i] = from[i];
        }
    } else {
        const int *from = INTEGER(X) + off;
        for (R_xlen_t i = 0; i < n; i++) {
            if (from[i] == NA_INTEGER)
                return false;
            double a = std::fabs((double) from[i]);
            if (a > big)
                big = a;
            to[i] = from[i];
        }
    }
    int e = 0;
    if (big > 0)
        std::frexp(big, &e);
    // Below 2^-1022, 2^-e is beyond the largest double: two factors then,
    // each representable; scaling up by the first leaves nothing subnormal,
    // so neither rounds.
    const int half = -e > DBL_MAX_EXP - 1 ? -e / 2 : 0;
    const double s1 = std::ldexp(1.0, half), s2 = std::ldexp(1.0, -e - half);
    if (half != 0)
        for (R_xlen_t i = 0; i < n; i++)
            to[i] *= s1;
    for (R_xlen_t i = 0; i < n; i++)
        to[i] *= s2;
    *exponent = -e;
    return true;
}

// The divisors, as double; NA and NaN are reported before zeros.
static const double *checkedDivisors(SEXP d, int n)
{
    if ((TYPEOF(d) != REALSXP && TYPEOF(d) != INTSXP) || XLENGTH(d) != n)
        Rf_error("'d' must be a numeric vector of length nrow(X) = %d", n);
    double *dd = (double *) R_alloc((size_t) n, sizeof(double));
    bool zero = false;
    for (int i = 0; i < n; i++) {
        double v = TYPEOF(d) == REALSXP ? REAL(d)[i]
                   : (INTEGER(d)[i] == NA_INTEGER ? NA_REAL : (double) INTEGER(d)[i]);
        if (ISNAN(v))
            Rf_error("'d' must not contain NA or NaN");
        zero = zero || v == 0;
        dd[i] = v;
    }
    if (zero)
        Rf_error("'d' must not contain zeros");
    return dd;
}

// Returns b named by the column names of X, or NULL when X is rank deficient
// at the relative tolerance tol: the caller words that error for its context.
extern "C" SEXP glmBiasChecked(SEXP X, SEXP d, SEXP tol)
{
    if (TYPEOF(X) != REALSXP && TYPEOF(X) != INTSXP)
        Rf_error("'X' must be a numeric matrix, not of type %s", Rf_type2char(TYPEOF(X)));
    SEXP dims = Rf_getAttrib(X, R_DimSymbol);
    if (TYPEOF(dims) != INTSXP || XLENGTH(dims) != 2)
        Rf_error("'X' must be a numeric matrix");
    const int n = INTEGER(dims)[0], p = INTEGER(dims)[1];
    if (p < 1)
        Rf_error("'X' must have at least one column");
    if (n < p)
        Rf_error("'X' must have at least as many rows as columns; it is %d x %d", n, p);
    if ((double) n * (double) p > (double) INT_MAX)
        Rf_error("'X' has %.0f elements; at most %d are supported", (double) n * p, INT_MAX);
    // dimensions forged onto a shorter vector (readRDS) must not be read past
    if (XLENGTH(X) != (R_xlen_t) n * p)
        Rf_error("'X' has %.0f elements where its dimensions promise %.0f", (double) XLENGTH(X),
                 (double) n * (double) p);
    const double *dd = checkedDivisors(d, n);
    if (TYPEOF(tol) != REALSXP || XLENGTH(tol) != 1 || !(REAL(tol)[0] >= 0 && REAL(tol)[0] < 1))
        Rf_error("'tol' must be one number in [0, 1)");

    double *Xc = (double *) R_alloc((size_t) n * p, sizeof(double));
    int *scale = (int *) R_alloc((size_t) p, sizeof(int));
    for (int j = 0; j < p; j++)
        if (!copyScaled(X, n, j, Xc + (R_xlen_t) j * n, scale + j))
            Rf_error("'X' must not contain NA, NaN or infinite values");

    // The module's workspace while p fits its fixed LAPACK workspace; beyond
    // that, blocks for this call with the workspace LAPACK asks for.
    tQRScratch s;
    int lw, rk, npp, inf;
    if (!workspaceFor(n, p, &s))
        s = transientScratch(n, p, &lw, &rk, &npp, &inf);
    std::memset(s.jpvt, 0, (size_t) p * sizeof(int));

    SEXP b = PROTECT(Rf_allocVector(REALSXP, p));
    double *bb = REAL(b);
    if (!leverageSolve(s, n, p, Xc, REAL(tol)[0],
                       [dd](int i, double h) { return h * (-0.5) / dd[i]; }, bb)) {
        UNPROTECT(1);
        return R_NilValue;
    }
    for (int j = 0; j < p; j++)
        bb[j] = std::ldexp(bb[j], scale[j]);

    SEXP dn = Rf_getAttrib(X, R_DimNamesSymbol);
    if (!Rf_isNull(dn) && !Rf_isNull(VECTOR_ELT(dn, 1)))
        Rf_setAttrib(b, R_NamesSymbol, VECTOR_ELT(dn, 1));
    UNPROTECT(1);
    return b;
}
